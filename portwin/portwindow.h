#pragma once

#include "modemlines/modemlines.h"
#include "portwin/featurehost.h"
#include "portwin/keybytes.h"
#include "portwin/portcapture.h"
#include "portwin/portsession.h"

#include <QAction>
#include <QList>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <array>

class BreakControl;
class CaptureControl;
class ClickLabel;
class DisplayBox;
class FileSender;
class FrameGate;
class Indicator;
class PortWindowHost;
class QFrame;
class QProgressDialog;
class ScriptControl;
class ScriptSource;
class ScriptWindow;
class SendBytesControl;
class SendBytesWindow;
class SendFileControl;
class TransferControl;

// One port window: shows what passes on one serial port and sends what the
// user types. The behaviour lives in its PortSession; this form turns keys,
// menus and clicks into calls on it and paints what it reports. Capture to
// File, Send File, Run Script, Send Bytes and Send Break are controllers of
// their own (their items, dialogs and state); the form lays their items out
// in its menu and serves them as their FeatureHost.
class MDIChild1 : public QWidget, private FeatureHost {
    Q_OBJECT
public:
    explicit MDIChild1(PortWindowHost *host, QWidget *parent = nullptr);
    ~MDIChild1() override;

    bool OpenPort(const qint16 &nPortNum, const LineSettings &settings = {});
    void mnuFileConfigure_Click();
    // Configure's second half: applies `wanted` as its OK does; what the port
    // refuses is said in a message, and the port keeps what it ran. False then.
    bool applySettings(const LineSettings &wanted);
    // Check marks of DTR and RTS from the component (right after OpenPort).
    void syncLineChecks();

    // The menus the frame shows while this window is active.
    QList<QMenu *> menus() const { return m_menus; }
    QSize sizeHint() const override;

    // For the frame and for tests.
    PortSession *session() const { return m_session; }
    PortCapture *capture() const;
    // Capture to File without its dialog (the command line's --log).
    void startCapture(const QString &path);
    SerialComm *comm() const { return m_session->comm(); }
    const PortWindowState &state() const { return m_session->state(); }
    const SerialError &openError() const { return m_session->openError(); }
    bool portGone() const { return m_session->portGone(); }
    AutoReopen *autoReopen() const { return m_session->autoReopen(); }
    int portNumber() const { return m_session->portNumber(); }
    QString portName() const { return m_session->portName(); }
    bool timerRunning() const { return m_session->timerRunning(); }
    qsizetype sendBacklog() const { return m_session->sendBacklog(); }
    DisplayBox *transmitBox() const { return Transmit; }
    DisplayBox *receiveBox() const { return Receive; }
    QAction *action(const char *name) const;
    ClickLabel *label(const char *name) const;
    Indicator *indicator(ModemLine line) const { return m_indicators[int(line)]; }
    ClickLabel *txCell(int k) const { return TX[k - 1]; }
    ClickLabel *rxCell(int k) const { return RX[k - 1]; }

    void SendString(const QByteArray &text) { m_session->SendString(text); }
    // The file being sent (Options/Send File), if any.
    FileSender *fileSender() const;
    void Timer1_Timer() { m_session->Timer1_Timer(); }
    // Options/Run Script… after its file dialog (also for the command line):
    // a script that cannot start beeps and says why in a message.
    void startScript(const QString &path);
    // The same without a word: false with why (a file is being sent, no port).
    bool runScript(const QString &path, QString *whyNot = nullptr);
    ScriptSource *scriptSource() const;
    ScriptWindow *scriptWindow() const;
    QProgressDialog *fileProgress() const;
    // Send File with a protocol, Receive File.
    TransferControl *transferControl() const { return m_transfer; }
    SendBytesWindow *sendBytesWindow() const;

Q_SIGNALS:
    void beeped(); // a refused action (for tests: the bell itself cannot be seen)

protected:
    bool event(QEvent *e) override;
    bool keyBelongsToLine(const QKeyEvent *k) const;
    void keyPressEvent(QKeyEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void buildControls();
    void buildMenus();
    void connectSession();
    void Form_Resize();
    void functionKey(int n);
    void mnuWindowClear_Click();
    void mnuOptionsStrings_Click();
    void Repeat_Click();
    // FeatureHost
    void beep() override;
    void warn(const QString &title, const QString &text) override;
    // Modal::exec, the dialog placed by the frame's dialog rule as it shows.
    int execPlaced(QDialog *dialog) override;
    QWidget *dialogParent() const override;
    QWidget *portWindow() override { return this; }
    void placeDialog(QWidget *window) override;
    // Send Break enabled where the port can send one, Send File and Send Bytes
    // while it can send at all; else the reason as tip.
    void syncPortItems() override;
    void giveKeysBack() override;
    void toggleLine(ModemLine line); // DTR or RTS, from its menu item
    // The boxes from the histories: a selection keeps to its characters.
    void showRx();
    void showTx();
    void showRow(const std::array<ClickLabel *, 8> &cells, const ActivityRow &row);
    void paintLine(ModemLine line, bool on);
    void paintUnknown(ModemLine line);
    // Runs the event loop until the device answered a pending request; false
    // when none was pending.
    bool waitForAnswer();
    void showWaiting();
    void portBack();

    PortWindowHost *host;
    PortSession *m_session;
    CaptureControl *m_capture;
    SendFileControl *m_sendFile;
    ScriptControl *m_script;
    BreakControl *m_break;
    SendBytesControl *m_sendBytes;
    TransferControl *m_transfer;
    QString m_captionBeforeLoss; // the caption to show again, with the read-back settings

    DisplayBox *Transmit = nullptr;
    DisplayBox *Receive = nullptr;
    ClickLabel *TransmitLabel = nullptr;
    ClickLabel *ReceivedLabel = nullptr;
    std::array<ClickLabel *, 8> TX{};
    std::array<ClickLabel *, 8> RX{};
    FrameGate *m_rows = nullptr;               // both activity rows, shown once per frame
    std::array<ClickLabel *, 5> m_labels{};    // by ModemLine
    std::array<Indicator *, 5> m_indicators{}; // by ModemLine
    QFrame *DivideLine = nullptr;
    QList<QMenu *> m_menus;
    LineEnd m_enter = LineEnd::CR; // Options/Enter Sends
};

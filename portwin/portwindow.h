#pragma once

#include "modemlines/modemlines.h"
#include "portwin/portstate.h"
#include "portwin/repeatpace.h"
#include "serial/autoreopen.h"
#include "serial/serialcomm.h"

#include <QAction>
#include <QList>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <array>
#include <deque>

class ClickLabel;
class DisplayBox;
class FrameGate;
class Indicator;
class PortWindowHost;
class QFrame;

// One port window: shows what passes on one serial port and sends what the
// user types. The behaviour lives in PortWindowState and the serial component;
// this class wires widgets, keys, menus and the timer to them.
class MDIChild1 : public QWidget {
    Q_OBJECT
public:
    explicit MDIChild1(PortWindowHost *host, QWidget *parent = nullptr);
    ~MDIChild1() override;

    bool OpenPort(const qint16 &nPortNum);
    void mnuFileConfigure_Click();
    // Check marks of DTR and RTS from the component (right after OpenPort).
    void syncLineChecks();

    // The menus the frame shows while this window is active.
    QList<QMenu *> menus() const { return m_menus; }
    QSize sizeHint() const override;

    // For the frame and for tests.
    SerialComm *comm() const { return MSComm1; }
    const PortWindowState &state() const { return s; }
    const SerialError &openError() const { return m_openError; }
    // Lost, waiting for its device (or giving up on it) until it comes back.
    bool portGone() const { return MSComm1->state() == SerialComm::State::Lost; }
    AutoReopen *autoReopen() const { return m_reopen; }
    int portNumber() const { return m_portNumber; }
    QString portName() const { return QStringLiteral("COM%1").arg(m_portNumber); }
    bool timerRunning() const { return Timer1.isActive(); }
    // Bytes of sent texts still waiting for room in the output queue.
    qsizetype sendBacklog() const;
    DisplayBox *transmitBox() const { return Transmit; }
    DisplayBox *receiveBox() const { return Receive; }
    QAction *action(const char *name) const;
    ClickLabel *label(const char *name) const;
    Indicator *indicator(ModemLine line) const { return m_indicators[int(line)]; }
    ClickLabel *txCell(int k) const { return TX[k - 1]; }
    ClickLabel *rxCell(int k) const { return RX[k - 1]; }

    void SendString(const QByteArray &text);
    void Timer1_Timer();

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
    void MSComm1_OnComm();
    void Form_Resize();
    unsigned firstShowing();
    void functionKey(int n);
    void mnuWindowClear_Click();
    void mnuOptionsStrings_Click();
    void Repeat_Click();
    void toggleLine(ModemLine line); // DTR or RTS, from its menu item
    void showRow(const std::array<ClickLabel *, 8> &cells, const ActivityRow &row);
    void paintLine(ModemLine line, bool on);
    void paintUnknown(ModemLine line);
    // Runs the event loop until the device answered a pending request; false
    // when none was pending.
    bool waitForAnswer();
    void paintChanged(unsigned mask);
    void pollModemLines();
    void repeatStep();
    void showPortGone();
    void showWaiting();
    void portBack();
    void armTimer();
    void feedOutput();
    void onOutputDrained();
    bool tickNeeded() const;
    QWidget *dialogParent() const;

    PortWindowHost *host;
    PortWindowState s;
    LineIndicators lines;
    SerialComm *MSComm1;
    QTimer Timer1;
    bool timerEnabled = false; // the timer's Enabled: load to unload
    bool pollPending = true;   // something may have changed since the last tick
    AutoReopen *m_reopen;
    QString m_captionBeforeLoss; // the caption to show again, with the read-back settings
    int m_portNumber = 0;        // as OpenPort was given it; the caption is only shown
    // Sent texts not yet in the output queue, fed in as it drains; the echo
    // follows what enters the queue.
    std::deque<QByteArray> m_backlog;
    qsizetype m_backlogDone = 0; // of m_backlog.front()
    // Repeat waits for the queue instead of ticking while the line is full.
    bool m_repeatHeld = false;
    RepeatPace m_pace; // read from the port once per Repeat or configuration
    QTimer m_repeatWake;
    unsigned m_unknownLines = 0; // bit per ModemLine shown as unknown
    bool m_polledLast = false;   // the last tick polled because it had to
    bool m_linesShown = false;   // every indicator painted from a read at least once
    SerialError m_openError;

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
};

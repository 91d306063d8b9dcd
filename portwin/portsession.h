#pragma once

// The port window in two halves:
//
//   PortSession (portwin core, no widgets)    MDIChild1 (portwin widgets)
//   - the serial component MSComm1            - controls, menus, shortcuts
//   - reconnect (AutoReopen)                  - handlers by their names
//   - the send path: its sources, pacing      - keys to bytes, function keys
//   - Repeat and its pace                     - layout on resize
//   - Timer1: modem-line polling              - captions, dialogs, beeps
//   - the per-window state (PortWindowState)  - painting what the session says
//
// The session never includes a widget header (its library does not link Qt
// Widgets) and speaks to the form only through its signals; the form calls it
// for everything that touches the port. Waiting for a device that answers
// later is the form's business: the session emits answered() when it came.

#include "modemlines/modemlines.h"
#include "portwin/portstate.h"
#include "portwin/repeatpace.h"
#include "portwin/sendsource.h"
#include "portwin/traffictap.h"
#include "serial/reconnect/autoreopen.h"
#include "serial/serialcomm.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <vector>

class PortSession : public QObject {
    Q_OBJECT
public:
    explicit PortSession(QObject *parent = nullptr);
    ~PortSession() override;

    // Opens COMn at 9600,N,8,1 (or the settings given, from the command line)
    // with no handshaking. True when open now; a device that answers later
    // (answerPending()) settles before answered().
    bool OpenPort(qint16 nPortNum, const LineSettings &settings = {});
    bool answerPending() const { return MSComm1->answerPending(); }
    // The unload step: the timer stops and no watch outlives the window.
    void unload();

    // Typed keys and test strings (and Repeat, Send Bytes): the keyboard's
    // source of the send path. Refused with a beep while a source that holds
    // the keys runs or the port is gone; see PortWindowState for the echo.
    void SendString(const QByteArray &text);

    // The send path's sources (see SendSource). A source that runs over time
    // (a file, a script) is attached first: only one of those at a time, the
    // other is refused with why. Detaching drops what it queued and the line
    // has not taken.
    bool attach(SendSource *source, QString *whyNot);
    void detach(SendSource *source);
    bool attached(const SendSource *source) const;
    // Queues bytes of `source` behind everything queued before; false (and
    // nothing queued) when nothing can go out: the port is gone or not open.
    bool send(SendSource *source, const QByteArray &bytes);
    // A pulled source has bytes again.
    void sourceReady() { feedOutput(); }
    // The running source that holds the keys, if any.
    const SendSource *keyHolder() const;
    // The line's bits per second as the port reads it back (0 unknown); read
    // once per configuration, shared by everything that paces itself by it.
    qint64 lineRate();

    void Timer1_Timer();
    void toggleRepeat();
    // DTR or RTS. `marked` is the menu's check mark after the click: what a
    // lost device gets when it is back. False when nothing could be switched
    // (the port never opened): the mark must go back.
    bool toggleLine(ModemLine line, bool marked);
    // Sets DTR or RTS as a script asks; lineSwitched() has the menu marks follow.
    bool setLine(ModemLine line, bool on);
    void clear() { s.clear(); }
    void restartLight(bool tx) { (tx ? s.txLight : s.rxLight).restart(); }
    // The box capacities from the layout; true when the value changed.
    bool setRxVisible(qint16 n);
    bool setTxVisible(qint16 n);

    // A 250 ms break on the line. Empty when the port can send one now,
    // otherwise why not (for the menu item's status tip).
    QString breakUnavailable() const;
    // Why nothing can be sent now (the port is gone or not open), or empty.
    QString sendUnavailable() const;
    Outcome<void> sendBreak();

    // Listeners on the traffic (see TrafficTap), called in order (First: a
    // script's inbox, which answers while the box paints). The histories are
    // the session's own tap and come after all of them: a capture has every
    // byte before the window reacts to the boxes changing.
    // A tap removes itself before it goes; it may do so inside a call.
    enum class TapPlace { First, Last };
    void addTap(TrafficTap *tap, TapPlace place = TapPlace::Last);
    void removeTap(TrafficTap *tap);
    // Tells the taps the settings the port runs now (after Configure took them).
    void noteSettings();

    // Configure, port half: the settings the open port runs now (a closed
    // port's error has no message).
    Outcome<LineSettings> readSettings() const;
    // Writes the chosen settings; succeeds when the port took them or a far end
    // still has to answer (answerPending()).
    Outcome<void> writeSettings(const LineSettings &wanted);
    struct Applied {
        bool ok = false;
        bool stillOpen = true;
        LineSettings actual; // what the port runs when !ok and stillOpen
        SerialError err;
    };
    // The outcome of writeSettings(), judged after the answer when one came.
    Applied settingsOutcome(const LineSettings &wanted, const LineSettings &before,
                            const Outcome<void> &written, bool answered) const;

    SerialComm *comm() const { return MSComm1; }
    AutoReopen *autoReopen() const { return m_reopen; }
    const PortWindowState &state() const { return s; }
    const SerialError &openError() const { return m_openError; }
    // Lost, waiting for its device (or giving up on it) until it comes back.
    bool portGone() const { return MSComm1->state() == SerialComm::State::Lost; }
    int portNumber() const { return m_portNumber; }
    QString portName() const { return QStringLiteral("COM%1").arg(m_portNumber); }
    bool timerRunning() const { return Timer1.isActive(); }
    // Bytes of sent texts still waiting for room in the output queue.
    qsizetype sendBacklog() const;
    // What the caption says after the port name while the port is gone.
    QString lossText() const;

Q_SIGNALS:
    void rxChanged(); // sRxHistory and rxLight
    void txChanged(); // sTxHistory and txLight
    // A modem-change event: the label follows at once, the indicator on a tick.
    void labelChanged(ModemLine line, bool on);
    void linePainted(ModemLine line, bool on);
    void lineUnknown(ModemLine line);           // the far end has not acknowledged it
    void lineSwitched(ModemLine line, bool on); // by setLine()
    void repeatChanged(bool on);
    void portLost();
    void waitingChanged(); // the reconnect phase moved on
    void portBack();
    void sendRefused();     // nothing can go out now
    void answered();        // a pending open or settings request was answered
    void settingsChanged(); // the far end changed the line settings unasked

private:
    void MSComm1_OnComm();
    void onAnswered();
    void showPortGone();
    void onReopened();
    bool tickNeeded() const;
    void armTimer();
    void pollModemLines();
    void repeatStep();
    void feedOutput();
    void onOutputDrained();
    unsigned firstShowing();
    void paintChanged(unsigned mask);

    template <typename Call> void eachTap(Call call);
    void tell(PortEvent::Kind kind, const QString &text);
    void tellSettings(PortEvent::Kind kind, const QString &what);
    void dropBacklog(const QString &why);
    void settingsMayHaveChanged();

    PortWindowState s;
    // The Receive and Transmit histories: the last tap.
    struct History : TrafficTap {
        explicit History(PortSession &owner) : session(owner) {}
        void received(const QByteArray &bytes, const TrafficStamp &at) override;
        void sent(const QByteArray &bytes, const TrafficStamp &at) override;
        PortSession &session;
    } m_history{*this};
    std::vector<TrafficTap *> m_taps;
    int m_tapping = 0; // calls into taps under way: removal leaves a hole until they end
    LineIndicators lines;
    SerialComm *MSComm1;
    AutoReopen *m_reopen;
    QTimer Timer1;
    bool timerEnabled = false; // the timer's Enabled: load to unload
    bool pollPending = true;   // something may have changed since the last tick
    bool m_openPending = false;
    int m_portNumber = 0; // as OpenPort was given it
    SerialError m_openError;
    // The keyboard's source: typed keys, test strings, Repeat, Send Bytes.
    struct Keys : SendSource {
        QString activity() const override { return QStringLiteral("typing"); }
    } m_keys;
    std::vector<SendSource *> m_sources; // attached, besides the keyboard
    // Bytes not yet in the output queue, fed in as it drains; the echo follows
    // what enters the queue.
    struct Piece {
        SendSource *from;
        QByteArray bytes;
    };
    std::deque<Piece> m_backlog;
    qsizetype m_backlogDone = 0; // of m_backlog.front()
    qint64 m_lineRate = -1;      // lineRate(), -1 until read
    // Repeat waits for the queue instead of ticking while the line is full.
    bool m_repeatHeld = false;
    RepeatPace m_pace; // read from the port once per Repeat or configuration
    QTimer m_repeatWake;
    unsigned m_unknownLines = 0; // bit per ModemLine shown as unknown
    bool m_polledLast = false;   // the last tick polled because it had to
    bool m_linesShown = false;   // every indicator painted from a read at least once
};

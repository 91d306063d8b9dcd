#pragma once

#include "serial/device/serialdevice.h"
#include "serial/ports/portaddress.h"
#include "serial/rfc2217/rfc2217.h"

#include <QString>

#include <deque>
#include <memory>

class QObject;
class QTcpSocket;
class QTimer;

// A serial port on another machine, reached over RFC 2217 (Telnet Com Port
// Control) through a non-blocking TCP socket with TCP_NODELAY.
//
// Promises:
// - open() answers later, from the event loop: deviceOpened() once the
//   connection stands, COM-PORT-OPTION is agreed and the server confirmed the
//   line settings; otherwise deviceOpenFailed() naming the cause (host unknown,
//   refused, no answer within kConnectTimeout, the server closed the connection
//   (Busy when it said the port is in use, as ser2net does when another client
//   holds it; Network when it closed without a word or said something else,
//   its text quoted up to kServerTextLimit characters), settings not
//   confirmed). Host names are resolved without blocking.
// - A server that breaks the protocol beyond repair (starts compression, does
//   not read our answers while they exceed kDeviceQueueLimit) ends the open or
//   the connection with the cause named.
// - Only line settings this program can run are taken from the server; one it
//   changes by itself is reported through deviceSettingsChanged().
// - writeSettings() answers with what the server confirmed; a value not
//   confirmed within Rfc2217Client::kReplyTimeout is refused.
// - write() queues under kDeviceQueueLimit and never blocks; the socket is fed
//   a bounded amount at a time as it takes it.
// - DTR and RTS show what the server last acknowledged; a request it leaves
//   unanswered leaves that line unknown (ModemLines::dtrKnown / rtsKnown).
// - CD, CTS and DSR come from NOTIFY-MODEMSTATE; their changes are reported.
// - A dropped connection is deviceGone(); open() afterwards dials anew.
class Rfc2217Device final : public SerialDevice {
public:
    static constexpr int kConnectTimeoutMs = 5000;
    // Characters of a server's parting text kept for the message.
    static constexpr int kServerTextLimit = 300;

    Rfc2217Device(const PortAddress &address, SerialDeviceSink *sink, QObject *owner);
    ~Rfc2217Device() override;

    void open(const LineSettings &settings) override;
    void close() override;
    bool isOpen() const override { return phase_ == Phase::Open; }
    qsizetype write(const QByteArray &bytes) override;
    qsizetype queued() const override;
    qsizetype waiting() const override { return out_.size(); }
    Outcome<LineSettings> readSettings() const override;
    void writeSettings(const LineSettings &in) override;
    ModemLines lines() const override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    // CD/CTS/DSR changes are notified; an acknowledgement of DTR or RTS is not,
    // so the lines are polled while one is awaited.
    bool modemChangesNotified() const override { return controlPending_ == 0; }
    void setInputPaused(bool paused) override;
    QString breakUnsupported() const override;
    // SET-CONTROL break on, once the payload queued before it has gone to the
    // server, and break off kBreakMs later; payload written meanwhile follows.
    Outcome<void> sendBreak() override;

private:
    enum class Phase { Closed, Connecting, Negotiating, Open };
    // One writeSettings() (or the opening one): the four values asked and
    // which of them the server has not answered yet.
    struct Batch {
        LineSettings wanted;
        unsigned outstanding = 0; // bit per Rfc2217Client::Command 1..4
        QString refused;          // first value not confirmed, for the message
        bool opening = false;
    };

    void onConnected();
    void onSocketError();
    void onReadable();
    void pump();
    void handleEvents();
    void settingAnswered(const Rfc2217Client::Event &e);
    void settingReported(const Rfc2217Client::Event &e);
    void writeProtocol();
    // A protocol failure: the open fails, or an open port is gone.
    void fail(const QString &why);
    SerialError closedEarly(const QString &where) const;
    void finishBatch(Batch b);
    // Sink calls (drained) only from the socket's own signals, never inside write().
    void flushOut(bool mayReport = false);
    void armReplyTimer();
    void stepBreak();
    void request(const LineSettings &s, bool opening);
    void teardown();
    void failOpen(SerialErrorKind kind, const QString &what);
    void lose(const QString &what);
    SerialError error(SerialErrorKind kind, const QString &what) const;

    PortAddress address_;
    SerialDeviceSink *sink_;
    QObject *ctx_; // parent of the socket and timers
    QTcpSocket *socket_ = nullptr;
    QTimer *connectTimer_;
    QTimer *replyTimer_;
    std::unique_ptr<Rfc2217Client> engine_;
    Phase phase_ = Phase::Closed;
    bool paused_ = false;
    ByteQueue out_;
    LineSettings confirmed_;
    std::deque<Batch> batches_;
    bool dtrWanted_ = true;
    bool rtsWanted_ = true;
    quint8 modem_ = 0;
    int controlPending_ = 0; // SET-CONTROL requests neither acknowledged nor timed out
    QByteArray early_;       // payload before the port opened: ser2net's "Port already in use"
    enum class BreakPhase { None, Waiting, On };
    BreakPhase breakPhase_ = BreakPhase::None;
    qsizetype beforeBreak_ = 0; // queued payload that goes before the break
    QTimer *breakTimer_;
};

#pragma once

// serial/rfc2217: network ports. The Telnet/RFC 2217 engine (bytes in, bytes and
// events out; no socket, no timer) and the device that puts it on a socket.

#include "serial/rfc2217/telnetframer.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <bitset>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

// The client side of RFC 2217 (Telnet Com Port Control) as a pure protocol
// engine: no socket, no timers. Bytes from the network go in through feed();
// what comes out is the payload received, the bytes to send, and events.
//
// Promises:
// - Payload crosses unchanged both ways: 0xFF is doubled on the way out and
//   undoubled on the way in, CR is never followed by an added NUL or LF, and
//   Telnet commands and subnegotiations are removed from the payload even when
//   a feed() ends in the middle of one.
// - BINARY both ways, SGA and COM-PORT-OPTION are asked for at start(); the
//   server's WILL/DO/WONT/DONT are answered so that no request loops: a
//   request for the state an option is in already is not answered, an option
//   we do not do is refused once, and a signature is given once.
// - Compression is never started: a server that begins it (MCCP) has broken
//   the stream (Broken). A subnegotiation longer than kMaxSubnegotiation is
//   discarded whole; none of its bytes become payload.
// - Every request carries its own deadline (kReplyTimeout after it was made).
//   One request never waits for another; replies are matched to the oldest
//   request of the same kind. expire(now) reports the overdue ones; the caller
//   arms one timer for nextDeadline().
// - Requests made before the server has agreed to COM-PORT-OPTION are held and
//   sent the moment it agrees; if it refuses, they are reported unconfirmed.
class Rfc2217Client final : private TelnetFramer::Handler {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    static constexpr std::chrono::milliseconds kReplyTimeout{2000};

    static constexpr quint8 kComPortOption = 44;
    // Longer than any COM-PORT-OPTION message, signatures included.
    static constexpr qsizetype kMaxSubnegotiation = 4096;
    // ProtocolError events held until taken; a flood of malformed messages
    // reports its first ones only.
    static constexpr int kMaxErrorsPending = 16;

    // Client command codes; the server answers with the code + 100.
    enum class Command : quint8 {
        Signature = 0,
        SetBaudRate = 1,
        SetDataSize = 2,
        SetParity = 3,
        SetStopSize = 4,
        SetControl = 5,
        NotifyLineState = 6,
        NotifyModemState = 7,
        FlowControlSuspend = 8,
        FlowControlResume = 9,
        SetLineStateMask = 10,
        SetModemStateMask = 11,
        PurgeData = 12,
    };

    enum class Parity : quint8 { None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
    enum class StopSize : quint8 { One = 1, Two = 2, OneAndHalf = 3 };
    enum class Purge : quint8 { Receive = 1, Transmit = 2, Both = 3 };

    // SET-CONTROL values this client uses (and the server's acknowledgements).
    enum Control : quint8 {
        BreakQuery = 4,
        BreakOn = 5,
        BreakOff = 6,
        DtrQuery = 7,
        DtrOn = 8,
        DtrOff = 9,
        RtsQuery = 10,
        RtsOn = 11,
        RtsOff = 12,
    };

    // NOTIFY-MODEMSTATE bits.
    enum ModemBit : quint8 {
        DeltaCts = 0x01,
        DeltaDsr = 0x02,
        TrailingEdgeRi = 0x04,
        DeltaDcd = 0x08,
        Cts = 0x10,
        Dsr = 0x20,
        Ri = 0x40,
        Dcd = 0x80,
    };

    enum class Line { Dtr, Rts, Break };
    // What the far end last acknowledged for an output line. Unknown until an
    // acknowledgement arrives; a request leaves it Unknown until then.
    enum class LineState { Unknown, Off, On };

    struct Event {
        enum class Type {
            Negotiated,      // the opening option exchange is over; see binary()/comPort()
            Confirmed,       // the server answered a request: requested and value
            NotConfirmed,    // no answer within kReplyTimeout, COM-PORT refused, or an
                             // answer that is no line setting this client runs: requested
            Reported,        // a server value nobody waits for (late, unasked, query-less)
            ModemState,      // NOTIFY-MODEMSTATE: value is the bit set
            LineStateNotify, // NOTIFY-LINESTATE: value is the bit set
            FlowSuspend,     // the server asks us to stop sending payload
            FlowResume,
            ProtocolError, // text says what; the stream carries on
            Broken,        // text says what; nothing the server sends can be read any more
        };
        Type type;
        Command command = Command::Signature; // for Confirmed/NotConfirmed/Reported
        quint32 value = 0;                    // what the server said
        quint32 requested = 0;                // what we asked (Confirmed/NotConfirmed)
        QString text = {};

        // A Confirmed event whose value is the one asked for. A server may
        // answer with a different value: what it stored is the read-back.
        bool matches() const { return type == Type::Confirmed && value == requested; }
    };

    Rfc2217Client();
    ~Rfc2217Client();
    Rfc2217Client(const Rfc2217Client &) = delete;
    Rfc2217Client &operator=(const Rfc2217Client &) = delete;

    // Queues the opening negotiation; its deadline counts from now.
    void start(TimePoint now);

    // Bytes as they came from the network, in any split.
    void feed(const char *data, qsizetype size);
    void feed(const QByteArray &bytes) { feed(bytes.constData(), bytes.size()); }
    // Reports requests (and the negotiation) whose deadline is not after now.
    void expire(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;

    // Payload to send (escaped into the outgoing bytes).
    void send(const char *data, qsizetype size);
    void send(const QByteArray &bytes) { send(bytes.constData(), bytes.size()); }

    // Requests. Zero as the value of a setting asks for the current value.
    void setBaudRate(quint32 baud, TimePoint now);
    void setDataSize(quint8 bits, TimePoint now); // 5..8
    void setParity(Parity parity, TimePoint now);
    void setStopSize(StopSize stop, TimePoint now);
    void query(Command setting, TimePoint now); // SetBaudRate..SetStopSize
    void setLine(Line line, bool on, TimePoint now);
    void setControl(quint8 value, TimePoint now); // any SET-CONTROL value
    void setModemStateMask(quint8 mask, TimePoint now);
    void setLineStateMask(quint8 mask, TimePoint now);
    void purge(Purge what, TimePoint now);

    // What the engine produced since the last take.
    QByteArray takeReceived();
    QByteArray takeOutgoing();
    std::vector<Event> takeEvents();
    bool hasOutgoing() const { return !outgoing_.isEmpty(); }

    bool negotiated() const { return negotiated_; }
    bool binaryOut() const; // we send BINARY
    bool binaryIn() const;  // the server sends BINARY
    bool comPort() const;   // the server takes COM-PORT-OPTION commands
    bool comPortRefused() const;
    LineState line(Line which) const { return lines_[int(which)]; }
    quint8 modemState() const { return modemState_; }
    bool flowSuspended() const { return suspended_; }
    bool broken() const { return broken_; }
    qsizetype pendingRequests() const { return qsizetype(pending_.size()); }

private:
    enum class Q : quint8 { No, WantYes, Yes };
    struct Option {
        quint8 code;
        Q us = Q::No;
        Q him = Q::No;
    };
    struct Pending {
        Command command;
        quint32 value;
        TimePoint deadline;
        bool sent;
    };

    void telnetData(const char *data, qsizetype size) override;
    void telnetEvent(const TelnetFramer::Event &e) override;
    void negotiation(quint8 verb, quint8 code);
    void subnegotiation(const QByteArray &body);
    void sendVerb(quint8 verb, quint8 code);
    void sendSubnegotiation(const char *body, qsizetype size);
    void breakStream(const QString &why);
    void serverReply(Command command, quint32 value);
    void request(Command command, quint32 value, TimePoint now);
    void transmit(Pending &p);
    void checkNegotiated();
    void refuseHeld();
    void event(Event e);
    // Room for another ProtocolError (checked before its text is made).
    bool errorRoom() const { return errorsPending_ < kMaxErrorsPending; }
    Option *option(quint8 code);
    const Option *option(quint8 code) const;

    TelnetFramer framer_{this, kMaxSubnegotiation};
    Option options_[3];
    std::bitset<256> refusedHim_; // options we do not do, refused once already:
    std::bitset<256> refusedUs_;  // WILL answered with DONT, DO with WONT
    bool signatureGiven_ = false;
    bool broken_ = false;
    int errorsPending_ = 0; // ProtocolError events not taken yet
    bool started_ = false;
    bool negotiated_ = false;
    std::optional<TimePoint> negotiationDeadline_;
    std::deque<Pending> pending_;
    LineState lines_[3] = {LineState::Unknown, LineState::Unknown, LineState::Unknown};
    quint8 modemState_ = 0;
    bool suspended_ = false;
    QByteArray received_;
    QByteArray outgoing_;
    std::vector<Event> events_;
};

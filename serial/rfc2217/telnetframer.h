#pragma once

#include <QByteArray>
#include <QtGlobal>

// Telnet framing (RFC 854, 855) and nothing else: it cuts what a peer sends
// into payload, commands, option verbs and subnegotiations, and escapes what we
// send. Which options are agreed, and what a subnegotiation means, is the
// caller's business. A small framer of our own rather than a general Telnet
// library: it has nothing to inflate and no option parsers to feed, and it
// bounds what it keeps.
//
// Promises:
// - Payload is handed on unchanged but for IAC IAC, which becomes one 0xFF; no
//   byte of a command or subnegotiation is ever handed on as payload, however
//   the stream is split across feed() calls.
// - A subnegotiation body is kept up to maxSubnegotiation bytes (unescaped);
//   a longer one is counted, not kept, and reported as Oversized once it ends.
// - IAC inside a subnegotiation followed by anything but IAC or SE cuts it
//   short (Unterminated); the byte after IAC is then read as a command.
// - After stop() nothing more is read, now or in later feeds.
class TelnetFramer {
public:
    static constexpr quint8 kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                            kSe = 240;

    struct Event {
        enum class Type : quint8 {
            Command,              // IAC and a bare command (NOP, GA, ...): command
            Verb,                 // IAC WILL/WONT/DO/DONT option: command is the verb
            SubnegotiationBegins, // IAC SB option: its body follows
            Subnegotiation,       // IAC SB option body IAC SE: body unescaped
            Oversized,            // a subnegotiation longer than the bound: size, no body
            Unterminated,         // a subnegotiation cut short by another command
        };
        Type type;
        quint8 command = 0;
        quint8 option = 0;
        qsizetype size = 0; // of the body, kept or not
        QByteArray body = {};
    };

    class Handler {
    public:
        virtual void telnetData(const char *data, qsizetype size) = 0;
        virtual void telnetEvent(const Event &e) = 0;

    protected:
        ~Handler() = default;
    };

    explicit TelnetFramer(Handler *handler, qsizetype maxSubnegotiation = 4096)
        : handler_(handler), max_(maxSubnegotiation) {}

    // Bytes as they came from the peer, in any split. The handler is called in
    // stream order, from inside this call.
    void feed(const char *data, qsizetype size);
    // Called from the handler when the stream can no longer be read as Telnet
    // (the peer began compressing it): the rest of this feed and every later
    // one is ignored.
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    // Bytes kept of the subnegotiation being read; never over the bound.
    qsizetype buffered() const { return sb_.size(); }

    // What we send: payload with 0xFF doubled, a verb, a subnegotiation whose
    // body is escaped the same way.
    static void appendData(QByteArray &out, const char *data, qsizetype size);
    static void appendVerb(QByteArray &out, quint8 verb, quint8 option);
    static void appendSubnegotiation(QByteArray &out, quint8 option, const char *body,
                                     qsizetype size);

private:
    enum class In : quint8 { Data, Iac, Verb, SbOption, SbData, SbIac };

    void endSubnegotiation();

    Handler *handler_;
    qsizetype max_;
    In in_ = In::Data;
    bool stopped_ = false;
    quint8 verb_ = 0;
    quint8 sbOption_ = 0;
    QByteArray sb_;
    qsizetype sbSize_ = 0; // bytes of the subnegotiation, kept or not
};

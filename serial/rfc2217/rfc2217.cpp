/*
 * Runs the client side of RFC 2217 as a byte-level engine. feed() passes network bytes to the
 * TelnetFramer, which calls back telnetData() for payload and telnetEvent() for commands; those
 * callbacks drive option negotiation and COM-PORT-OPTION replies. Outgoing bytes, received payload
 * and events collect in buffers that the caller empties with the take functions. Serial requests
 * enter the pending_ deque through request(), are sent by transmit() once the server agrees to
 * COM-PORT-OPTION, and leave it when a reply matches them, when refusal drops them, or when
 * expire() finds them overdue. start() must run before negotiation can finish, and expire() must
 * be called at nextDeadline() for timeouts to be reported.
 */
#include "rfc2217.h"

#include "serial/rfc2217/rfc2217settings.h"

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

constexpr quint8 kDont = TelnetFramer::kDont, kDo = TelnetFramer::kDo, kWont = TelnetFramer::kWont,
                 kWill = TelnetFramer::kWill;
constexpr quint8 kBinary = 0;
constexpr quint8 kSga = 3;
// MCCP v1 and v2: after the server's start marker everything it sends is deflated.
constexpr quint8 kCompress = 85, kCompress2 = 86;
// Server COM-PORT-OPTION replies carry the client command code plus this offset, so valid replies
// span 100 to 112.
constexpr quint8 kServerOffset = 100;
// Sent once, as our answer to a SIGNATURE request that has no argument.
constexpr char kSignature[] = "Kelvo Qarvelo";

// SET-CONTROL values come in groups that share one state on the server: an
// acknowledgement answers the oldest request of its group.
int controlGroup(quint32 value) {
    // Pending SET-CONTROL requests are matched to replies by this group. A DtrQuery (7) and a
    // DtrOn reply (8) both give the Dtr group, so the reply answers the query.
    switch (value) {
    case Rfc2217Client::BreakQuery:
    case Rfc2217Client::BreakOn:
    case Rfc2217Client::BreakOff:
        return int(Rfc2217Client::Line::Break);
    case Rfc2217Client::DtrQuery:
    case Rfc2217Client::DtrOn:
    case Rfc2217Client::DtrOff:
        return int(Rfc2217Client::Line::Dtr);
    case Rfc2217Client::RtsQuery:
    case Rfc2217Client::RtsOn:
    case Rfc2217Client::RtsOff:
        return int(Rfc2217Client::Line::Rts);
    default:
        // Values 0 to 2 are the Line indexes used by lines_ and setControl(). Adding 100 keeps
        // every other value out of that range and gives each one a distinct group, so value 1
        // gives 101.
        return 100 + int(value); // flow control values: each its own
    }
}

} // namespace

Rfc2217Client::Rfc2217Client()
    : // BINARY and SGA both ways; COM-PORT-OPTION is ours to offer. A server
      // that offers it too is agreed with, as other clients do. Every other
      // option is refused.
      options_{{kBinary}, {kSga}, {kComPortOption}} {}

Rfc2217Client::~Rfc2217Client() = default;

// Linear search over the three entries; a null result means the option is one this client refuses.
Rfc2217Client::Option *Rfc2217Client::option(quint8 code) {
    for (Option &o : options_)
        if (o.code == code)
            return &o;
    return nullptr;
}

const Rfc2217Client::Option *Rfc2217Client::option(quint8 code) const {
    return const_cast<Rfc2217Client *>(this)->option(code);
}

bool Rfc2217Client::binaryOut() const {
    // Never null, because kBinary is always one of the entries in options_.
    return option(kBinary)->us == Q::Yes;
}
bool Rfc2217Client::binaryIn() const {
    return option(kBinary)->him == Q::Yes;
}
bool Rfc2217Client::comPort() const {
    return option(kComPortOption)->us == Q::Yes;
}
bool Rfc2217Client::comPortRefused() const {
    // Before start() the state is also No, but nothing has been asked yet, so only a No after
    // start() counts as a refusal.
    return started_ && option(kComPortOption)->us == Q::No;
}

void Rfc2217Client::start(TimePoint now) {
    if (started_)
        return;
    started_ = true;
    negotiationDeadline_ = now + kReplyTimeout;
    // Every entry starts at No, so start() sends WILL for all three options. DO goes only to
    // BINARY and SGA, which means COM-PORT-OPTION's him side stays No and is never waited for.
    for (Option &o : options_) {
        if (o.us == Q::No) {
            o.us = Q::WantYes;
            sendVerb(kWill, o.code);
        }
        if (o.code != kComPortOption && o.him == Q::No) {
            o.him = Q::WantYes;
            sendVerb(kDo, o.code);
        }
    }
    // Checks right away, even though every option just asked is still WantYes; when no request was
    // sent at all, this call ends negotiation.
    checkNegotiated();
}

void Rfc2217Client::feed(const char *data, qsizetype size) {
    framer_.feed(data, size);
}

void Rfc2217Client::telnetData(const char *data, qsizetype size) {
    received_.append(data, size);
}

void Rfc2217Client::telnetEvent(const TelnetFramer::Event &e) {
    using T = TelnetFramer::Event::Type;
    switch (e.type) {
    case T::Command: // NOP, GA and other bare commands carry nothing for a serial line
        break;
    case T::Verb:
        negotiation(e.command, e.option);
        break;
    case T::SubnegotiationBegins:
        // Once the server starts compressing, nothing after its marker can be parsed. Stopping the
        // framer and reporting Broken is the only way out.
        if (e.option == kCompress || e.option == kCompress2)
            breakStream(u"the server started compressing its output, which was not agreed"_s);
        break;
    case T::Subnegotiation:
        if (e.option == kComPortOption)
            subnegotiation(e.body);
        break;
    case T::Oversized:
        // errorRoom() is checked before the message text is built, so a flood of errors costs no
        // formatting.
        if (errorRoom())
            event({.type = Event::Type::ProtocolError,
                   .value = e.option,
                   .text = u"a subnegotiation of %1 bytes for option %2 was discarded"_s.arg(e.size)
                               .arg(e.option)});
        break;
    case T::Unterminated:
        // Its body is not trusted; the command that cut it short is taken.
        if (errorRoom())
            event({.type = Event::Type::ProtocolError,
                   .value = e.option,
                   .text = u"subnegotiation of option %1 ended without IAC SE"_s.arg(e.option)});
        break;
    }
}

void Rfc2217Client::breakStream(const QString &why) {
    // The flag set here is what broken() reports; framer_.stop() ends all further parsing.
    broken_ = true;
    framer_.stop();
    event({.type = Event::Type::Broken, .text = why});
}

void Rfc2217Client::send(const char *data, qsizetype size) {
    // Zero or negative sizes add nothing to outgoing_.
    if (size > 0)
        TelnetFramer::appendData(outgoing_, data, size);
}

void Rfc2217Client::sendVerb(quint8 verb, quint8 code) {
    TelnetFramer::appendVerb(outgoing_, verb, code);
}

void Rfc2217Client::sendSubnegotiation(const char *body, qsizetype size) {
    TelnetFramer::appendSubnegotiation(outgoing_, kComPortOption, body, size);
}

// RFC 1143 without the WANTNO states (this client never turns an option off):
// a request for the state an option is already in is never answered, so
// negotiation cannot loop.
void Rfc2217Client::negotiation(quint8 verb, quint8 code) {
    Option *o = option(code);
    // Captured before the verb changes any state, so the code below can tell whether this verb is
    // the one that turned COM-PORT-OPTION on or refused it.
    const bool comPortBefore = comPort();
    const bool comPortWanted = o && o->code == kComPortOption && o->us == Q::WantYes;
    switch (verb) {
    case kWill:
        if (!o) {
            // Refused once; a server that keeps asking is not answered again.
            if (!refusedHim_.test(code))
                sendVerb(kDont, code);
            refusedHim_.set(code);
        } else if (o->him == Q::No) {
            o->him = Q::Yes;
            sendVerb(kDo, code);
        } else {
            o->him = Q::Yes;
        }
        break;
    case kWont:
        // Only a switch away from Yes is acknowledged. A WONT that answers our DO (WantYes) just
        // records the refusal.
        if (o && o->him == Q::Yes)
            sendVerb(kDont, code);
        if (o)
            o->him = Q::No;
        break;
    case kDo:
        if (!o) {
            if (!refusedUs_.test(code))
                sendVerb(kWont, code);
            refusedUs_.set(code);
        } else if (o->us == Q::No) {
            o->us = Q::Yes;
            sendVerb(kWill, code);
        } else {
            o->us = Q::Yes;
        }
        break;
    case kDont:
        if (o && o->us == Q::Yes)
            sendVerb(kWont, code);
        if (o)
            o->us = Q::No;
        break;
    }
    // The moment the server accepts COM-PORT-OPTION, every held request goes out. The request
    // deadlines still count from when each request was made.
    if (!comPortBefore && comPort()) {
        for (Pending &p : pending_)
            if (!p.sent)
                transmit(p);
    } else if (comPortWanted && o->us == Q::No) {
        refuseHeld();
    }
    checkNegotiated();
}

void Rfc2217Client::checkNegotiated() {
    // Runs only once, and only after start(). expire() may already have set negotiated_ when the
    // deadline passed.
    if (!started_ || negotiated_)
        return;
    for (const Option &o : options_)
        if (o.us == Q::WantYes || o.him == Q::WantYes)
            return;
    negotiated_ = true;
    event({.type = Event::Type::Negotiated});
}

void Rfc2217Client::refuseHeld() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Requests already sent stay in the deque; their answer or their deadline settles them.
        if (it->sent) {
            ++it;
            continue;
        }
        event({.type = Event::Type::NotConfirmed,
               .command = it->command,
               .requested = it->value,
               .text = u"the server does not take serial port commands"_s});
        it = pending_.erase(it);
    }
}

void Rfc2217Client::subnegotiation(const QByteArray &body) {
    const char *data = body.constData();
    const auto size = size_t(body.size());
    if (size == 0) {
        if (errorRoom())
            event({.type = Event::Type::ProtocolError,
                   .text = u"empty COM-PORT-OPTION subnegotiation"_s});
        return;
    }
    const auto *bytes = reinterpret_cast<const quint8 *>(data);
    const quint8 code = bytes[0];
    // Codes below 100 or above 100 + PurgeData (112) are no reply this client knows.
    if (code < kServerOffset || code > kServerOffset + quint8(Command::PurgeData)) {
        if (errorRoom())
            event({.type = Event::Type::ProtocolError,
                   .value = code,
                   .text = u"unexpected COM-PORT-OPTION command %1 from the server"_s.arg(code)});
        return;
    }
    const auto command = Command(code - kServerOffset);
    const quint8 *arg = bytes + 1;
    const size_t argSize = size - 1;

    if (command == Command::Signature) {
        // An empty argument is a request for our signature; a non-empty one is the server's own
        // signature, which is passed on as text.
        if (argSize == 0) { // the server asks for ours; it is the same every time
            // std::exchange returns the old flag, so only the first request sends a reply; later
            // ones are ignored.
            if (!std::exchange(signatureGiven_, true)) {
                QByteArray sb(1, char(Command::Signature));
                sb.append(kSignature);
                sendSubnegotiation(sb.constData(), sb.size());
            }
        } else {
            event({.type = Event::Type::Reported,
                   .command = command,
                   .text = QString::fromUtf8(data + 1, qsizetype(argSize))});
        }
        return;
    }
    if (command == Command::FlowControlSuspend || command == Command::FlowControlResume) {
        // Neither message carries a value, so its argument bytes are not checked.
        suspended_ = command == Command::FlowControlSuspend;
        event({.type = suspended_ ? Event::Type::FlowSuspend : Event::Type::FlowResume,
               .command = command});
        return;
    }
    // Only the baud rate has a 4-byte value; every other reply that gets this far must have
    // exactly 1 byte.
    const size_t width = command == Command::SetBaudRate ? 4 : 1;
    if (argSize != width) {
        if (errorRoom())
            event({.type = Event::Type::ProtocolError,
                   .command = command,
                   .text = u"COM-PORT-OPTION reply %1 has %2 value bytes, not %3"_s.arg(code)
                               .arg(argSize)
                               .arg(width)});
        return;
    }
    quint32 value = 0;
    // Big-endian assembly: the bytes 00 00 25 80 give 0x2580, which is 9600.
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | arg[i];

    switch (command) {
    case Command::NotifyModemState:
        modemState_ = quint8(value);
        event({.type = Event::Type::ModemState, .command = command, .value = value});
        break;
    case Command::NotifyLineState:
        event({.type = Event::Type::LineStateNotify, .command = command, .value = value});
        break;
    default:
        serverReply(command, value);
        break;
    }
}

void Rfc2217Client::serverReply(Command command, quint32 value) {
    const bool control = command == Command::SetControl;
    // For SET-CONTROL, the acknowledged line state is recorded even when no request is waiting for
    // it.
    if (control) {
        switch (value) {
        case DtrOn:
        case DtrOff:
            lines_[int(Line::Dtr)] = value == DtrOn ? LineState::On : LineState::Off;
            break;
        case RtsOn:
        case RtsOff:
            lines_[int(Line::Rts)] = value == RtsOn ? LineState::On : LineState::Off;
            break;
        case BreakOn:
        case BreakOff:
            lines_[int(Line::Break)] = value == BreakOn ? LineState::On : LineState::Off;
            break;
        default:
            break;
        }
    }
    // pending_ is kept in request order, so find_if finds the oldest matching request. Only
    // requests that were actually sent can be answered.
    const auto answered = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &p) {
        return p.sent && p.command == command &&
               (!control || controlGroup(p.value) == controlGroup(value));
    });
    // A server that answers garbage has not confirmed anything.
    const QString why = Rfc2217Settings::unusable(command, value);
    // A reply nobody waits for is reported as a value when Rfc2217Settings::unusable() gives an
    // empty reason; otherwise it is a protocol error.
    if (answered == pending_.end()) {
        if (why.isEmpty())
            event({.type = Event::Type::Reported, .command = command, .value = value});
        else if (errorRoom())
            event({.type = Event::Type::ProtocolError,
                   .command = command,
                   .value = value,
                   .text = why});
        return;
    }
    if (why.isEmpty())
        event({.type = Event::Type::Confirmed,
               .command = command,
               .value = value,
               .requested = answered->value});
    else
        event({.type = Event::Type::NotConfirmed,
               .command = command,
               .value = value,
               .requested = answered->value,
               .text = why});
    pending_.erase(answered);
}

void Rfc2217Client::request(Command command, quint32 value, TimePoint now) {
    // After the refusal, requests are not queued at all; they get their NotConfirmed event
    // immediately.
    if (comPortRefused()) {
        event({.type = Event::Type::NotConfirmed,
               .command = command,
               .requested = value,
               .text = u"the server does not take serial port commands"_s});
        return;
    }
    pending_.push_back(
        {.command = command, .value = value, .deadline = now + kReplyTimeout, .sent = false});
    // Before the server agrees, the request stays held with sent false, and negotiation()
    // transmits it later.
    if (comPort())
        transmit(pending_.back());
}

void Rfc2217Client::transmit(Pending &p) {
    // Layout is the command byte then the value. Baud 115200 is sent big-endian in four bytes (00
    // 01 C2 00), for 5 in all. Any other command sends only the value's low byte, for 2 in all.
    char sb[5] = {char(p.command)};
    size_t size = 2;
    if (p.command == Command::SetBaudRate) {
        for (int i = 0; i < 4; ++i)
            sb[1 + i] = char(p.value >> (8 * (3 - i)));
        size = 5;
    } else {
        sb[1] = char(p.value);
    }
    sendSubnegotiation(sb, qsizetype(size));
    p.sent = true;
}

void Rfc2217Client::setBaudRate(quint32 baud, TimePoint now) {
    request(Command::SetBaudRate, baud, now);
}
void Rfc2217Client::setDataSize(quint8 bits, TimePoint now) {
    request(Command::SetDataSize, bits, now);
}
void Rfc2217Client::setParity(Parity parity, TimePoint now) {
    request(Command::SetParity, quint32(parity), now);
}
void Rfc2217Client::setStopSize(StopSize stop, TimePoint now) {
    request(Command::SetStopSize, quint32(stop), now);
}
void Rfc2217Client::query(Command setting, TimePoint now) {
    request(setting, 0, now);
}

void Rfc2217Client::setLine(Line line, bool on, TimePoint now) {
    // Both tables are indexed in the order of Line: Dtr, Rts, Break.
    static constexpr quint8 onValue[] = {DtrOn, RtsOn, BreakOn};
    static constexpr quint8 offValue[] = {DtrOff, RtsOff, BreakOff};
    setControl(on ? onValue[int(line)] : offValue[int(line)], now);
}

void Rfc2217Client::setControl(quint8 value, TimePoint now) {
    const int group = controlGroup(value);
    // Groups below 3 are lines. A set request makes the line state unknown, while a query leaves
    // the known state as it is.
    if (group < 3 && value != DtrQuery && value != RtsQuery && value != BreakQuery)
        lines_[group] = LineState::Unknown; // until the server says what it did
    request(Command::SetControl, value, now);
}

void Rfc2217Client::setModemStateMask(quint8 mask, TimePoint now) {
    request(Command::SetModemStateMask, mask, now);
}
void Rfc2217Client::setLineStateMask(quint8 mask, TimePoint now) {
    request(Command::SetLineStateMask, mask, now);
}
void Rfc2217Client::purge(Purge what, TimePoint now) {
    request(Command::PurgeData, quint32(what), now);
}

void Rfc2217Client::expire(TimePoint now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // A request whose deadline is exactly now counts as overdue.
        if (it->deadline > now) {
            ++it;
            continue;
        }
        event({.type = Event::Type::NotConfirmed,
               .command = it->command,
               .requested = it->value,
               .text = it->sent ? u"no answer from the server"_s
                                : u"the server did not agree to serial port commands"_s});
        it = pending_.erase(it);
    }
    // Options still at WantYes stay that way, so a late answer is still handled by negotiation().
    // checkNegotiated() will not report Negotiated a second time.
    if (!negotiated_ && negotiationDeadline_ && *negotiationDeadline_ <= now) {
        // Options still unanswered count as refused for now; a late answer is
        // still taken.
        negotiated_ = true;
        event({.type = Event::Type::Negotiated, .text = u"the server left options unanswered"_s});
    }
}

std::optional<Rfc2217Client::TimePoint> Rfc2217Client::nextDeadline() const {
    std::optional<TimePoint> next;
    // The result is the earliest of the negotiation deadline (while negotiation is open) and every
    // pending deadline. It is empty when nothing waits.
    if (!negotiated_ && negotiationDeadline_)
        next = negotiationDeadline_;
    for (const Pending &p : pending_)
        if (!next || p.deadline < *next)
            next = p.deadline;
    return next;
}

QByteArray Rfc2217Client::takeReceived() {
    return std::exchange(received_, {});
}
QByteArray Rfc2217Client::takeOutgoing() {
    return std::exchange(outgoing_, {});
}
void Rfc2217Client::event(Event e) {
    // errorsPending_ counts only ProtocolError events; it bounds them through errorRoom() until
    // takeEvents() resets it.
    if (e.type == Event::Type::ProtocolError)
        ++errorsPending_;
    events_.push_back(std::move(e));
}

std::vector<Rfc2217Client::Event> Rfc2217Client::takeEvents() {
    // Resetting the count here lets the next batch of protocol errors be reported again.
    errorsPending_ = 0;
    return std::exchange(events_, {});
}

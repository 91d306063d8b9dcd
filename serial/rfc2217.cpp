/*
 * Runs the client side of RFC 2217 (serial port control over telnet) without doing any I/O itself.
 * The caller passes network bytes to feed() and user data to send(), then collects the wire bytes
 * with takeOutgoing(), the line data with takeReceived() and the outcomes with takeEvents().
 * libtelnet runs in proxy mode and only frames and escapes; this class decides every option
 * negotiation itself. Serial requests wait as Pending entries until COM-PORT-OPTION is agreed, are
 * then transmitted, and are matched to server replies. The caller calls start() once, then
 * expire() whenever nextDeadline() passes.
 */
#include "rfc2217.h"

#include <libtelnet.h>

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

constexpr quint8 kBinary = TELNET_TELOPT_BINARY;
constexpr quint8 kSga = TELNET_TELOPT_SGA;
// Server replies use the client's command code plus this offset, so a server reply with code 101
// is command 1.
constexpr quint8 kServerOffset = 100;
// Sent back only when the server asks for our signature with an empty SIGNATURE subnegotiation.
constexpr char kSignature[] = "Kelvo Qarvelo";

// SET-CONTROL values come in groups that share one state on the server: an
// acknowledgement answers the oldest request of its group.
int controlGroup(quint32 value) {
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
        // The offset keeps these values away from the line indices 0 to 2, which setControl()
        // detects with group < 3; for example, value 5 becomes group 105.
        return 100 + int(value); // flow control values: each its own
    }
}

} // namespace

Rfc2217Client::Rfc2217Client()
    : telnet_(nullptr, &telnet_free),
      // BINARY and SGA both ways; COM-PORT-OPTION is ours to offer. A server
      // that offers it too is agreed with, as other clients do. Every other
      // option is refused.
      options_{{kBinary}, {kSga}, {kComPortOption}} {
    // Proxy mode: libtelnet frames and escapes, the negotiation is ours,
    // because its own quietly drops a refusal of an option we asked for.
    telnet_.reset(telnet_init(nullptr, &Rfc2217Client::onTelnetEvent, TELNET_FLAG_PROXY, this));
    // Construction aborts if libtelnet could not allocate its state.
    Q_CHECK_PTR(telnet_.get());
}

Rfc2217Client::~Rfc2217Client() = default;

Rfc2217Client::Option *Rfc2217Client::option(quint8 code) {
    for (Option &o : options_)
        if (o.code == code)
            return &o;
    return nullptr;
}

const Rfc2217Client::Option *Rfc2217Client::option(quint8 code) const {
    return const_cast<Rfc2217Client *>(this)->option(code);
}

// The option lookup cannot return null here, because options_ always holds BINARY, SGA and
// COM-PORT-OPTION.
bool Rfc2217Client::binaryOut() const {
    return option(kBinary)->us == Q::Yes;
}
bool Rfc2217Client::binaryIn() const {
    return option(kBinary)->him == Q::Yes;
}
bool Rfc2217Client::comPort() const {
    return option(kComPortOption)->us == Q::Yes;
}
bool Rfc2217Client::comPortRefused() const {
    // Before start() every option is No, so this reports a refusal only once negotiation has
    // actually run.
    return started_ && option(kComPortOption)->us == Q::No;
}

void Rfc2217Client::start(TimePoint now) {
    // Repeat calls are ignored, so the deadline and the requests are set only once.
    if (started_)
        return;
    started_ = true;
    negotiationDeadline_ = now + kReplyTimeout;
    for (Option &o : options_) {
        if (o.us == Q::No) {
            o.us = Q::WantYes;
            telnet_negotiate(telnet_.get(), TELNET_WILL, o.code);
        }
        // COM-PORT-OPTION is only offered by us (WILL); the server is never asked to offer it.
        if (o.code != kComPortOption && o.him == Q::No) {
            o.him = Q::WantYes;
            telnet_negotiate(telnet_.get(), TELNET_DO, o.code);
        }
    }
    // Options already agreed before start() may leave nothing pending, and then Negotiated is
    // reported at once.
    checkNegotiated();
}

void Rfc2217Client::feed(const char *data, qsizetype size) {
    // telnet_recv calls handle() synchronously, so events, data and replies are ready as soon as
    // this returns.
    if (size > 0)
        telnet_recv(telnet_.get(), data, size_t(size));
}

void Rfc2217Client::send(const char *data, qsizetype size) {
    if (size > 0)
        telnet_send(telnet_.get(), data, size_t(size));
}

void Rfc2217Client::onTelnetEvent(telnet_t *, telnet_event_t *ev, void *self) {
    static_cast<Rfc2217Client *>(self)->handle(ev);
}

void Rfc2217Client::handle(telnet_event_t *ev) {
    switch (ev->type) {
    case TELNET_EV_DATA:
        received_.append(ev->data.buffer, qsizetype(ev->data.size));
        break;
    case TELNET_EV_SEND:
        // Everything libtelnet wants on the wire collects here until the caller takes it with
        // takeOutgoing().
        outgoing_.append(ev->data.buffer, qsizetype(ev->data.size));
        break;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
        negotiation(ev->type, ev->neg.telopt);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (ev->sub.telopt == kComPortOption)
            subnegotiation(ev->sub.buffer, ev->sub.size);
        else if (ev->sub.telopt == TELNET_TELOPT_COMPRESS2)
            // libtelnet would start inflating what follows; nothing asked for that.
            event({Event::Type::ProtocolError,
                   {},
                   0,
                   0,
                   u"the server started compression that was not negotiated"_s});
        break;
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
        event({Event::Type::ProtocolError, {}, 0, 0, QString::fromUtf8(ev->error.msg)});
        break;
    default: // NOP, GA and other bare commands carry nothing for a serial line
        break;
    }
}

// RFC 1143 without the WANTNO states (this client never turns an option off):
// a request for the state an option is already in is never answered, so
// negotiation cannot loop.
void Rfc2217Client::negotiation(int kind, quint8 code) {
    Option *o = option(code);
    const bool comPortBefore = comPort();
    // Both values are read before the switch changes the option, so the code below can tell
    // whether COM-PORT-OPTION has just been granted or just been refused.
    const bool comPortWanted = o && o->code == kComPortOption && o->us == Q::WantYes;
    switch (kind) {
    case TELNET_EV_WILL:
        // An option that is not in options_ is refused outright.
        if (!o) {
            telnet_negotiate(telnet_.get(), TELNET_DONT, code);
        } else if (o->him == Q::No) {
            o->him = Q::Yes;
            telnet_negotiate(telnet_.get(), TELNET_DO, code);
        } else {
            o->him = Q::Yes;
        }
        break;
    case TELNET_EV_WONT:
        // A WONT that answers our DO (WantYes) is a refusal and gets no reply; only an option that
        // was on is acknowledged with DONT.
        if (o && o->him == Q::Yes)
            telnet_negotiate(telnet_.get(), TELNET_DONT, code);
        if (o)
            o->him = Q::No;
        break;
    case TELNET_EV_DO:
        if (!o) {
            telnet_negotiate(telnet_.get(), TELNET_WONT, code);
        } else if (o->us == Q::No) {
            o->us = Q::Yes;
            telnet_negotiate(telnet_.get(), TELNET_WILL, code);
        } else {
            o->us = Q::Yes;
        }
        break;
    case TELNET_EV_DONT:
        if (o && o->us == Q::Yes)
            telnet_negotiate(telnet_.get(), TELNET_WONT, code);
        if (o)
            o->us = Q::No;
        break;
    }
    // COM-PORT-OPTION has just been granted, so requests held until now go out in the order they
    // were made.
    if (!comPortBefore && comPort()) {
        for (Pending &p : pending_)
            if (!p.sent)
                transmit(p);
    } else if (comPortWanted && o->us == Q::No) {
        // Our WILL for COM-PORT-OPTION was refused, so requests still held can never be sent and
        // fail now.
        refuseHeld();
    }
    checkNegotiated();
}

void Rfc2217Client::checkNegotiated() {
    if (!started_ || negotiated_)
        return;
    // Negotiation is complete only when no option on either side still awaits an answer.
    for (const Option &o : options_)
        if (o.us == Q::WantYes || o.him == Q::WantYes)
            return;
    negotiated_ = true;
    event({Event::Type::Negotiated, {}, 0, 0, {}});
}

void Rfc2217Client::refuseHeld() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Requests already sent stay in the list and are left to expire() or to a reply.
        if (it->sent) {
            ++it;
            continue;
        }
        event({Event::Type::NotConfirmed, it->command, 0, it->value,
               u"the server does not take serial port commands"_s});
        it = pending_.erase(it);
    }
}

void Rfc2217Client::subnegotiation(const char *data, size_t size) {
    if (size == 0) {
        event({Event::Type::ProtocolError, {}, 0, 0, u"empty COM-PORT-OPTION subnegotiation"_s});
        return;
    }
    const auto *bytes = reinterpret_cast<const quint8 *>(data);
    const quint8 code = bytes[0];
    // Codes outside the server range are rejected; for example, 99, or anything above PurgeData
    // plus 100.
    if (code < kServerOffset || code > kServerOffset + quint8(Command::PurgeData)) {
        event({Event::Type::ProtocolError,
               {},
               code,
               0,
               u"unexpected COM-PORT-OPTION command %1 from the server"_s.arg(code)});
        return;
    }
    const auto command = Command(code - kServerOffset);
    const quint8 *arg = bytes + 1;
    const size_t argSize = size - 1;

    if (command == Command::Signature) {
        // An empty argument is the server asking for our signature; a non-empty one is the
        // server's own signature, which is reported as text.
        if (argSize == 0) { // the server asks for ours
            QByteArray sb(1, char(Command::Signature));
            sb.append(kSignature);
            telnet_subnegotiation(telnet_.get(), kComPortOption, sb.constData(), size_t(sb.size()));
        } else {
            event({Event::Type::Reported, command, 0, 0,
                   QString::fromUtf8(data + 1, qsizetype(argSize))});
        }
        return;
    }
    // The flow control notices carry no value, so they are handled before the width check.
    if (command == Command::FlowControlSuspend || command == Command::FlowControlResume) {
        suspended_ = command == Command::FlowControlSuspend;
        event({suspended_ ? Event::Type::FlowSuspend : Event::Type::FlowResume, command, 0, 0, {}});
        return;
    }
    // Only the baud rate carries a 4-byte value; every other reply carries exactly 1 byte.
    const size_t width = command == Command::SetBaudRate ? 4 : 1;
    if (argSize != width) {
        event({Event::Type::ProtocolError, command, 0, 0,
               u"COM-PORT-OPTION reply %1 has %2 value bytes, not %3"_s.arg(code).arg(argSize).arg(
                   width)});
        return;
    }
    quint32 value = 0;
    // The value is read big-endian; for example, the bytes 00 01 C2 00 give 115200.
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | arg[i];

    switch (command) {
    case Command::NotifyModemState:
        modemState_ = quint8(value);
        event({Event::Type::ModemState, command, value, 0, {}});
        break;
    case Command::NotifyLineState:
        event({Event::Type::LineStateNotify, command, value, 0, {}});
        break;
    default:
        serverReply(command, value);
        break;
    }
}

void Rfc2217Client::serverReply(Command command, quint32 value) {
    // A SetControl reply reports what the server actually did, so the matching line state is taken
    // from it even when no request is matched.
    const bool control = command == Command::SetControl;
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
    // pending_ keeps the order of the requests, so the first match is the oldest sent request of
    // the same command and, for SetControl, of the same group.
    const auto answered = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &p) {
        return p.sent && p.command == command &&
               (!control || controlGroup(p.value) == controlGroup(value));
    });
    if (answered == pending_.end()) {
        // A reply that nothing asked for, or one that arrives after its request expired, is
        // reported rather than confirmed.
        event({Event::Type::Reported, command, value, 0, {}});
        return;
    }
    event({Event::Type::Confirmed, command, value, answered->value, {}});
    pending_.erase(answered);
}

void Rfc2217Client::request(Command command, quint32 value, TimePoint now) {
    // Once COM-PORT-OPTION has been refused, requests fail at once instead of queueing.
    if (comPortRefused()) {
        event({Event::Type::NotConfirmed, command, 0, value,
               u"the server does not take serial port commands"_s});
        return;
    }
    // The deadline starts from the request, even while it is still held, so a held request can
    // expire before negotiation ends.
    pending_.push_back({command, value, now + kReplyTimeout, false});
    if (comPort())
        transmit(pending_.back());
}

void Rfc2217Client::transmit(Pending &p) {
    // The subnegotiation holds the command byte followed by the value; the baud rate is sent as 4
    // big-endian bytes (for example, 9600 goes out as 00 00 25 80), and every other value as 1
    // byte.
    char sb[5] = {char(p.command)};
    size_t size = 2;
    if (p.command == Command::SetBaudRate) {
        for (int i = 0; i < 4; ++i)
            sb[1 + i] = char(p.value >> (8 * (3 - i)));
        size = 5;
    } else {
        sb[1] = char(p.value);
    }
    telnet_subnegotiation(telnet_.get(), kComPortOption, sb, size);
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
    // These arrays are indexed by Line, so their order follows Line's values Dtr, Rts, Break.
    static constexpr quint8 onValue[] = {DtrOn, RtsOn, BreakOn};
    static constexpr quint8 offValue[] = {DtrOff, RtsOff, BreakOff};
    setControl(on ? onValue[int(line)] : offValue[int(line)], now);
}

void Rfc2217Client::setControl(quint8 value, TimePoint now) {
    const int group = controlGroup(value);
    // Queries leave the known state alone; a set marks the line Unknown until the server's reply
    // fills it in through serverReply().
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
        // A request expires only once its deadline is reached, and then it is dropped, so a late
        // reply only counts as Reported.
        if (it->deadline > now) {
            ++it;
            continue;
        }
        event({Event::Type::NotConfirmed, it->command, 0, it->value,
               it->sent ? u"no answer from the server"_s
                        : u"the server did not agree to serial port commands"_s});
        it = pending_.erase(it);
    }
    // Negotiation ends when its deadline passes, even with options still unanswered, so the caller
    // is never left waiting on a silent server.
    if (!negotiated_ && negotiationDeadline_ && *negotiationDeadline_ <= now) {
        // Options still unanswered count as refused for now; a late answer is
        // still taken.
        negotiated_ = true;
        event({Event::Type::Negotiated, {}, 0, 0, u"the server left options unanswered"_s});
    }
}

std::optional<Rfc2217Client::TimePoint> Rfc2217Client::nextDeadline() const {
    // Returns the earliest of the negotiation deadline and the request deadlines, so the caller
    // can arm one timer and call expire() when it fires; it is empty when nothing is due.
    std::optional<TimePoint> next;
    if (!negotiated_ && negotiationDeadline_)
        next = negotiationDeadline_;
    for (const Pending &p : pending_)
        if (!next || p.deadline < *next)
            next = p.deadline;
    return next;
}

QByteArray Rfc2217Client::takeReceived() {
    // Each take hands over what has collected so far and leaves the buffer empty.
    return std::exchange(received_, {});
}
QByteArray Rfc2217Client::takeOutgoing() {
    return std::exchange(outgoing_, {});
}
std::vector<Rfc2217Client::Event> Rfc2217Client::takeEvents() {
    return std::exchange(events_, {});
}

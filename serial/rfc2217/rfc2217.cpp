#include "rfc2217.h"

#include "serial/base/linesettings.h"

#include <algorithm>
#include <cstring>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

constexpr quint8 kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr quint8 kBinary = 0;
constexpr quint8 kSga = 3;
// MCCP v1 and v2: after the server's start marker everything it sends is deflated.
constexpr quint8 kCompress = 85, kCompress2 = 86;
constexpr quint8 kServerOffset = 100;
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
        return 100 + int(value); // flow control values: each its own
    }
}

// Why a server's value for a line setting is none this client can run; empty
// when it is one. A server that answers garbage has not confirmed anything.
QString unusable(Rfc2217Client::Command command, quint32 value) {
    using C = Rfc2217Client::Command;
    switch (command) {
    case C::SetBaudRate:
        return isStandardRate(value) ? QString()
                                     : u"the server answered %1, not a baud rate"_s.arg(value);
    case C::SetDataSize:
        return value >= 5 && value <= 8
                   ? QString()
                   : u"the server answered %1, not a number of data bits"_s.arg(value);
    case C::SetParity:
        return value >= 1 && value <= 5 ? QString()
                                        : u"the server answered %1, not a parity"_s.arg(value);
    case C::SetStopSize:
        return value >= 1 && value <= 3
                   ? QString()
                   : u"the server answered %1, not a number of stop bits"_s.arg(value);
    default:
        return {};
    }
}

} // namespace

Rfc2217Client::Rfc2217Client()
    : // BINARY and SGA both ways; COM-PORT-OPTION is ours to offer. A server
      // that offers it too is agreed with, as other clients do. Every other
      // option is refused.
      options_{{kBinary}, {kSga}, {kComPortOption}} {}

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
    return started_ && option(kComPortOption)->us == Q::No;
}

void Rfc2217Client::start(TimePoint now) {
    if (started_)
        return;
    started_ = true;
    negotiationDeadline_ = now + kReplyTimeout;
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
    checkNegotiated();
}

// A small framer of our own rather than a general Telnet library: it has
// nothing to inflate and no option parsers to feed, and it bounds what it keeps.
void Rfc2217Client::feed(const char *data, qsizetype size) {
    const auto *p = reinterpret_cast<const quint8 *>(data);
    const quint8 *const end = p + qMax<qsizetype>(size, 0);
    while (p < end && !broken_) {
        switch (in_) {
        case In::Data: {
            const auto *iac = static_cast<const quint8 *>(std::memchr(p, kIac, size_t(end - p)));
            const quint8 *stop = iac ? iac : end;
            received_.append(reinterpret_cast<const char *>(p), stop - p);
            p = stop;
            if (iac) {
                in_ = In::Iac;
                ++p;
            }
            continue;
        }
        case In::Iac: {
            const quint8 b = *p++;
            if (b == kIac) {
                received_.append(char(kIac));
                in_ = In::Data;
            } else if (b == kSb) {
                in_ = In::SbOption;
            } else if (b >= kWill && b <= kDont) {
                verb_ = b;
                in_ = In::Verb;
            } else { // NOP, GA and other bare commands carry nothing for a serial line
                in_ = In::Data;
            }
            continue;
        }
        case In::Verb:
            in_ = In::Data;
            negotiation(verb_, *p++);
            continue;
        case In::SbOption:
            sbOption_ = *p++;
            sb_.clear();
            sbSize_ = 0;
            in_ = In::SbData;
            if (sbOption_ == kCompress || sbOption_ == kCompress2)
                breakStream(u"the server started compressing its output, which was not agreed"_s);
            continue;
        case In::SbData: {
            const auto *iac = static_cast<const quint8 *>(std::memchr(p, kIac, size_t(end - p)));
            const quint8 *stop = iac ? iac : end;
            const qsizetype n = stop - p;
            if (sbSize_ + n <= kMaxSubnegotiation)
                sb_.append(reinterpret_cast<const char *>(p), n);
            sbSize_ += n;
            p = stop;
            if (iac) {
                in_ = In::SbIac;
                ++p;
            }
            continue;
        }
        case In::SbIac: {
            const quint8 b = *p++;
            if (b == kIac) {
                if (++sbSize_ <= kMaxSubnegotiation)
                    sb_.append(char(kIac));
                in_ = In::SbData;
            } else if (b == kSe) {
                in_ = In::Data;
                endSubnegotiation();
            } else {
                // No IAC SE: the subnegotiation is cut short and its body is not
                // trusted; the byte is taken as the command it names.
                if (errorRoom())
                    event({Event::Type::ProtocolError,
                           {},
                           sbOption_,
                           0,
                           u"subnegotiation of option %1 ended without IAC SE"_s.arg(sbOption_)});
                sb_.clear();
                in_ = In::Iac;
                --p;
            }
            continue;
        }
        }
    }
}

void Rfc2217Client::endSubnegotiation() {
    const QByteArray body = std::exchange(sb_, {});
    if (sbSize_ > kMaxSubnegotiation) {
        if (errorRoom())
            event({Event::Type::ProtocolError,
                   {},
                   sbOption_,
                   0,
                   u"a subnegotiation of %1 bytes for option %2 was discarded"_s.arg(sbSize_).arg(
                       sbOption_)});
        return;
    }
    if (sbOption_ == kComPortOption)
        subnegotiation(body);
}

void Rfc2217Client::breakStream(const QString &why) {
    broken_ = true;
    sb_.clear();
    event({Event::Type::Broken, {}, 0, 0, why});
}

void Rfc2217Client::send(const char *data, qsizetype size) {
    if (size > 0)
        appendEscaped(data, size);
}

void Rfc2217Client::appendEscaped(const char *data, qsizetype size) {
    const char *p = data;
    const char *const end = data + size;
    while (p < end) {
        const auto *iac = static_cast<const char *>(std::memchr(p, kIac, size_t(end - p)));
        if (!iac) {
            outgoing_.append(p, end - p);
            return;
        }
        outgoing_.append(p, iac - p + 1);
        outgoing_.append(char(kIac));
        p = iac + 1;
    }
}

void Rfc2217Client::sendVerb(quint8 verb, quint8 code) {
    const char b[3] = {char(kIac), char(verb), char(code)};
    outgoing_.append(b, 3);
}

void Rfc2217Client::sendSubnegotiation(const char *body, qsizetype size) {
    const char head[3] = {char(kIac), char(kSb), char(kComPortOption)};
    outgoing_.append(head, 3);
    appendEscaped(body, size);
    const char tail[2] = {char(kIac), char(kSe)};
    outgoing_.append(tail, 2);
}

// RFC 1143 without the WANTNO states (this client never turns an option off):
// a request for the state an option is already in is never answered, so
// negotiation cannot loop.
void Rfc2217Client::negotiation(quint8 verb, quint8 code) {
    Option *o = option(code);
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
    if (!started_ || negotiated_)
        return;
    for (const Option &o : options_)
        if (o.us == Q::WantYes || o.him == Q::WantYes)
            return;
    negotiated_ = true;
    event({Event::Type::Negotiated, {}, 0, 0, {}});
}

void Rfc2217Client::refuseHeld() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->sent) {
            ++it;
            continue;
        }
        event({Event::Type::NotConfirmed, it->command, 0, it->value,
               u"the server does not take serial port commands"_s});
        it = pending_.erase(it);
    }
}

void Rfc2217Client::subnegotiation(const QByteArray &body) {
    const char *data = body.constData();
    const auto size = size_t(body.size());
    if (size == 0) {
        if (errorRoom())
            event(
                {Event::Type::ProtocolError, {}, 0, 0, u"empty COM-PORT-OPTION subnegotiation"_s});
        return;
    }
    const auto *bytes = reinterpret_cast<const quint8 *>(data);
    const quint8 code = bytes[0];
    if (code < kServerOffset || code > kServerOffset + quint8(Command::PurgeData)) {
        if (errorRoom())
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
        if (argSize == 0) { // the server asks for ours; it is the same every time
            if (!std::exchange(signatureGiven_, true)) {
                QByteArray sb(1, char(Command::Signature));
                sb.append(kSignature);
                sendSubnegotiation(sb.constData(), sb.size());
            }
        } else {
            event({Event::Type::Reported, command, 0, 0,
                   QString::fromUtf8(data + 1, qsizetype(argSize))});
        }
        return;
    }
    if (command == Command::FlowControlSuspend || command == Command::FlowControlResume) {
        suspended_ = command == Command::FlowControlSuspend;
        event({suspended_ ? Event::Type::FlowSuspend : Event::Type::FlowResume, command, 0, 0, {}});
        return;
    }
    const size_t width = command == Command::SetBaudRate ? 4 : 1;
    if (argSize != width) {
        if (errorRoom())
            event({Event::Type::ProtocolError, command, 0, 0,
                   u"COM-PORT-OPTION reply %1 has %2 value bytes, not %3"_s.arg(code)
                       .arg(argSize)
                       .arg(width)});
        return;
    }
    quint32 value = 0;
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
    const auto answered = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &p) {
        return p.sent && p.command == command &&
               (!control || controlGroup(p.value) == controlGroup(value));
    });
    const QString why = unusable(command, value);
    if (answered == pending_.end()) {
        if (why.isEmpty())
            event({Event::Type::Reported, command, value, 0, {}});
        else if (errorRoom())
            event({Event::Type::ProtocolError, command, value, 0, why});
        return;
    }
    if (why.isEmpty())
        event({Event::Type::Confirmed, command, value, answered->value, {}});
    else
        event({Event::Type::NotConfirmed, command, value, answered->value, why});
    pending_.erase(answered);
}

void Rfc2217Client::request(Command command, quint32 value, TimePoint now) {
    if (comPortRefused()) {
        event({Event::Type::NotConfirmed, command, 0, value,
               u"the server does not take serial port commands"_s});
        return;
    }
    pending_.push_back({command, value, now + kReplyTimeout, false});
    if (comPort())
        transmit(pending_.back());
}

void Rfc2217Client::transmit(Pending &p) {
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
    static constexpr quint8 onValue[] = {DtrOn, RtsOn, BreakOn};
    static constexpr quint8 offValue[] = {DtrOff, RtsOff, BreakOff};
    setControl(on ? onValue[int(line)] : offValue[int(line)], now);
}

void Rfc2217Client::setControl(quint8 value, TimePoint now) {
    const int group = controlGroup(value);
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
        if (it->deadline > now) {
            ++it;
            continue;
        }
        event({Event::Type::NotConfirmed, it->command, 0, it->value,
               it->sent ? u"no answer from the server"_s
                        : u"the server did not agree to serial port commands"_s});
        it = pending_.erase(it);
    }
    if (!negotiated_ && negotiationDeadline_ && *negotiationDeadline_ <= now) {
        // Options still unanswered count as refused for now; a late answer is
        // still taken.
        negotiated_ = true;
        event({Event::Type::Negotiated, {}, 0, 0, u"the server left options unanswered"_s});
    }
}

std::optional<Rfc2217Client::TimePoint> Rfc2217Client::nextDeadline() const {
    std::optional<TimePoint> next;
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
    if (e.type == Event::Type::ProtocolError)
        ++errorsPending_;
    events_.push_back(std::move(e));
}

std::vector<Rfc2217Client::Event> Rfc2217Client::takeEvents() {
    errorsPending_ = 0;
    return std::exchange(events_, {});
}

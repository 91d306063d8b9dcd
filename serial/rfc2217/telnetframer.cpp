/*
 * Implements a byte-level Telnet state machine that splits incoming bytes into payload runs and
 * events for a handler, together with static encoders for outgoing bytes. The state in in_,
 * together with the subnegotiation buffer and its count, lives across feed() calls, so a sequence
 * split between two reads resumes where it stopped. The encoders are independent of that state.
 */
#include "serial/rfc2217/telnetframer.h"

#include <cstring>
#include <utility>

namespace {

// Returns a pointer to the next IAC in [p, end), or null when there is none.
const quint8 *findIac(const quint8 *p, const quint8 *end) {
    return static_cast<const quint8 *>(std::memchr(p, TelnetFramer::kIac, size_t(end - p)));
}

} // namespace

// Runs of payload and of subnegotiation body go through in one piece, up to the
// next IAC; only the bytes around an IAC are stepped one at a time.
void TelnetFramer::feed(const char *data, qsizetype size) {
    const auto *p = reinterpret_cast<const quint8 *>(data);
    const quint8 *const end = p + qMax<qsizetype>(size, 0);
    // The loop also stops when the handler calls stop() during one of its callbacks, so no byte
    // after that point is read.
    while (p < end && !stopped_) {
        switch (in_) {
        case In::Data: {
            const quint8 *iac = findIac(p, end);
            const quint8 *stop = iac ? iac : end;
            if (stop > p)
                handler_->telnetData(reinterpret_cast<const char *>(p), stop - p);
            p = stop;
            // If IAC is the last byte of this feed, the Iac state carries the sequence into the
            // next feed.
            if (iac) {
                in_ = In::Iac;
                ++p;
            }
            continue;
        }
        case In::Iac: {
            const quint8 b = *p++;
            if (b == kIac) {
                in_ = In::Data;
                const char ff = char(kIac);
                handler_->telnetData(&ff, 1);
            } else if (b == kSb) {
                in_ = In::SbOption;
            } else if (b >= kWill && b <= kDont) {
                verb_ = b;
                in_ = In::Verb;
            } else {
                in_ = In::Data;
                handler_->telnetEvent({.type = Event::Type::Command, .command = b});
            }
            continue;
        }
        case In::Verb:
            in_ = In::Data;
            handler_->telnetEvent({.type = Event::Type::Verb, .command = verb_, .option = *p++});
            continue;
        case In::SbOption:
            // The option byte resets the body and its count, so nothing left from an earlier
            // subnegotiation leaks into this one.
            sbOption_ = *p++;
            sb_.clear();
            sbSize_ = 0;
            in_ = In::SbData;
            handler_->telnetEvent({.type = Event::Type::SubnegotiationBegins, .option = sbOption_});
            continue;
        case In::SbData: {
            const quint8 *iac = findIac(p, end);
            const quint8 *stop = iac ? iac : end;
            const qsizetype n = stop - p;
            // A run is kept only while the running total fits the bound. For example, with max_
            // 4096 and 4000 bytes kept, a 200-byte run raises sbSize_ to 4200 but is dropped, so
            // buffered() never exceeds the bound.
            if (sbSize_ + n <= max_)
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
            // p is not advanced here, so in the fallthrough case this byte is read again in the
            // Iac state.
            const quint8 b = *p;
            if (b == kIac) {
                ++p;
                // An escaped IAC counts as one body byte.
                if (++sbSize_ <= max_)
                    sb_.append(char(kIac));
                in_ = In::SbData;
            } else if (b == kSe) {
                ++p;
                in_ = In::Data;
                endSubnegotiation();
            } else {
                // Not taken: the byte is read again as the command after IAC.
                sb_.clear();
                in_ = In::Iac;
                handler_->telnetEvent(
                    {.type = Event::Type::Unterminated, .option = sbOption_, .size = sbSize_});
            }
            continue;
        }
        }
    }
}

void TelnetFramer::endSubnegotiation() {
    // Taking the buffer by exchange leaves sb_ empty whichever event is sent, so an oversized
    // body's partly kept bytes are discarded.
    QByteArray body = std::exchange(sb_, {});
    if (sbSize_ > max_)
        handler_->telnetEvent(
            {.type = Event::Type::Oversized, .option = sbOption_, .size = sbSize_});
    else
        handler_->telnetEvent({.type = Event::Type::Subnegotiation,
                               .option = sbOption_,
                               .size = sbSize_,
                               .body = std::move(body)});
}

// Copies each run up to and including an 0xFF and then appends one more 0xFF, so "A\xFFB" becomes
// "A\xFF\xFFB".
void TelnetFramer::appendData(QByteArray &out, const char *data, qsizetype size) {
    const char *p = data;
    const char *const end = data + qMax<qsizetype>(size, 0);
    while (p < end) {
        const auto *iac = static_cast<const char *>(std::memchr(p, kIac, size_t(end - p)));
        if (!iac) {
            out.append(p, end - p);
            return;
        }
        out.append(p, iac - p + 1);
        out.append(char(kIac));
        p = iac + 1;
    }
}

void TelnetFramer::appendVerb(QByteArray &out, quint8 verb, quint8 option) {
    const char b[3] = {char(kIac), char(verb), char(option)};
    out.append(b, 3);
}

// The body goes through appendData so that a 0xFF inside it cannot be read as the IAC of the
// closing IAC SE.
void TelnetFramer::appendSubnegotiation(QByteArray &out, quint8 option, const char *body,
                                        qsizetype size) {
    const char head[3] = {char(kIac), char(kSb), char(option)};
    out.append(head, 3);
    appendData(out, body, size);
    const char tail[2] = {char(kIac), char(kSe)};
    out.append(tail, 2);
}

// What a network server sends, read by the Telnet framer and the RFC 2217
// client engine: neither crashes; what either hands on as payload is exactly
// the stream's payload, with no byte of a command or subnegotiation in it, in
// whatever pieces the stream comes; what they keep and answer is bounded by
// what came in; a value taken from the server is one this program runs.
//
// Input: byte 0 chooses the mode (bit 0: built, bit 1: the engine is not
// started), bytes 1..4 seed how the stream is cut into feeds and which requests
// the engine makes meanwhile. Raw mode: the rest is the stream, any bytes,
// checked against a plain reading of the Telnet grammar. Built mode: the rest
// is a recipe of payload, verbs, commands and subnegotiations, escaped by the
// framer's own senders, so what comes out is known in advance.
#include "fuzzcheck.h"
#include "serial/rfc2217/rfc2217.h"
#include "serial/rfc2217/rfc2217settings.h"
#include "serial/rfc2217/telnetframer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using Client = Rfc2217Client;
using Framer = TelnetFramer;
constexpr quint8 IAC = Framer::kIac, SB = Framer::kSb, SE = Framer::kSe, WILL = Framer::kWill,
                 DONT = Framer::kDont;
constexpr quint8 kCompress = 85, kCompress2 = 86;
constexpr qsizetype kMax = Client::kMaxSubnegotiation;

struct Rng {
    quint32 s;
    quint32 next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    quint32 below(quint32 n) { return n ? next() % n : 0; }
};

// The framer's output as text, payload runs joined, for comparing two runs.
struct Transcript final : Framer::Handler {
    Framer framer{this, kMax};
    QStringList lines;
    QByteArray data;    // payload since the last event
    QByteArray allData; // every payload byte

    void telnetData(const char *p, qsizetype size) override {
        CHECK(size > 0);
        data.append(p, size);
        allData.append(p, size);
    }
    void telnetEvent(const Framer::Event &e) override {
        using T = Framer::Event::Type;
        if (!data.isEmpty())
            lines << QString::fromLatin1(std::exchange(data, {}).toHex());
        CHECK(e.type != T::Verb || (e.command >= WILL && e.command <= DONT));
        CHECK(e.type != T::Command ||
              (e.command != IAC && e.command != SB && (e.command < WILL || e.command > DONT)));
        CHECK(e.type != T::Subnegotiation || (e.body.size() == e.size && e.size <= kMax));
        CHECK(e.type != T::Oversized || (e.body.isEmpty() && e.size > kMax));
        lines << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(int(e.type))
                     .arg(e.command)
                     .arg(e.option)
                     .arg(e.size)
                     .arg(QString::fromLatin1(e.body.toHex()));
    }
    QStringList finish() {
        if (!data.isEmpty())
            lines << QString::fromLatin1(std::exchange(data, {}).toHex());
        return lines;
    }
};

// Payload of a stream by the Telnet grammar, one byte at a time; stops at the
// start of compression when `stopAtCompression` (as the engine does).
QByteArray referencePayload(const QByteArray &in, bool stopAtCompression, bool *compressed) {
    enum { Data, Iac, Verb, SbOption, SbData, SbIac } st = Data;
    QByteArray out;
    *compressed = false;
    for (qsizetype i = 0; i < in.size(); ++i) {
        const auto b = quint8(in[i]);
        switch (st) {
        case Data:
            if (b == IAC)
                st = Iac;
            else
                out.append(char(b));
            break;
        case Iac:
            st = b == IAC ? Data : b == SB ? SbOption : b >= WILL && b <= DONT ? Verb : Data;
            if (b == IAC)
                out.append(char(b));
            break;
        case Verb:
            st = Data;
            break;
        case SbOption:
            if (b == kCompress || b == kCompress2) {
                *compressed = true;
                if (stopAtCompression)
                    return out;
            }
            st = SbData;
            break;
        case SbData:
            if (b == IAC)
                st = SbIac;
            break;
        case SbIac:
            if (b == IAC) {
                st = SbData;
            } else if (b == SE) {
                st = Data;
            } else { // cut short: the byte is a command after IAC
                st = Iac;
                --i;
            }
            break;
        }
    }
    return out;
}

struct Built {
    QByteArray stream;
    QByteArray payload;       // all of it
    QByteArray payloadBefore; // before the first compression start
    bool compressed = false;
    QStringList transcript;    // what the framer must report
    std::vector<qsizetype> at; // stream offsets where the engine makes a request
};

Built build(const quint8 *p, const quint8 *end) {
    Built b;
    Transcript expect; // only its text helpers; fed nothing
    auto take = [&]() -> quint8 { return p < end ? *p++ : 0; };
    auto event = [&](Framer::Event e) { expect.telnetEvent(e); };
    while (p < end) {
        const quint8 op = take();
        switch (op % 5) {
        case 0: { // payload, any byte values
            const qsizetype n = qMin<qsizetype>(take(), end - p);
            const char *d = reinterpret_cast<const char *>(p);
            p += n;
            Framer::appendData(b.stream, d, n);
            if (n > 0) // as the framer would hand it on
                expect.telnetData(d, n);
            b.payload.append(d, n);
            if (!b.compressed)
                b.payloadBefore.append(d, n);
            break;
        }
        case 1: {
            const quint8 verb = quint8(WILL + take() % 4), option = take();
            Framer::appendVerb(b.stream, verb, option);
            event({.type = Framer::Event::Type::Verb, .command = verb, .option = option});
            break;
        }
        case 2: { // a subnegotiation; bit 7: a long one of one repeated byte
            const quint8 option = take();
            QByteArray body;
            if (op & 0x80) {
                const qsizetype n = (qsizetype(take()) << 5) | take();
                body = QByteArray(n, char(take()));
            } else {
                const qsizetype n = qMin<qsizetype>(take(), end - p);
                body = QByteArray(reinterpret_cast<const char *>(p), n);
                p += n;
            }
            Framer::appendSubnegotiation(b.stream, option, body.constData(), body.size());
            event({.type = Framer::Event::Type::SubnegotiationBegins, .option = option});
            if (body.size() > kMax)
                event({.type = Framer::Event::Type::Oversized,
                       .option = option,
                       .size = body.size()});
            else
                event({.type = Framer::Event::Type::Subnegotiation,
                       .option = option,
                       .size = body.size(),
                       .body = body});
            b.compressed = b.compressed || option == kCompress || option == kCompress2;
            break;
        }
        case 3: { // a bare command
            quint8 c = take();
            if (c == IAC || c == SB || (c >= WILL && c <= DONT))
                c = 241; // NOP
            b.stream.append(char(IAC)).append(char(c));
            event({.type = Framer::Event::Type::Command, .command = c});
            break;
        }
        case 4:
            b.at.push_back(b.stream.size());
            break;
        }
    }
    b.transcript = expect.finish();
    return b;
}

// Feeds `stream` to a framer in pieces from `rng` (whole without one); its
// transcript.
QStringList frame(const QByteArray &stream, Rng *rng, QByteArray *payload) {
    Transcript t;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype left = stream.size() - at;
        const qsizetype n =
            rng ? qMin<qsizetype>(1 + rng->below(rng->below(2) ? 8 : 700), left) : left;
        t.framer.feed(stream.constData() + at, n);
        CHECK(t.framer.buffered() <= kMax);
        at += n;
    }
    *payload = t.allData;
    return t.finish();
}

// The engine on the stream, cut into feeds by `rng`, making requests at the
// offsets in `at` (and where rng says); checks it against `payload`.
void runEngine(const QByteArray &stream, Rng rng, std::vector<qsizetype> at, bool start,
               const QByteArray &payload, bool compressed) {
    Client c;
    auto now = Client::TimePoint{} + std::chrono::hours(1);
    if (start)
        c.start(now);
    QByteArray received, outgoing, sent;
    qsizetype requests = 0;
    auto request = [&] {
        using namespace std::chrono_literals;
        const quint32 v = rng.next();
        switch (rng.below(12)) {
        case 0:
            c.setBaudRate(rng.below(2) ? v : 115200, now);
            break;
        case 1:
            c.setDataSize(quint8(5 + v % 4), now);
            break;
        case 2:
            c.setParity(Client::Parity(1 + v % 5), now);
            break;
        case 3:
            c.setStopSize(Client::StopSize(1 + v % 3), now);
            break;
        case 4:
            c.query(Client::Command(1 + v % 4), now);
            break;
        case 5:
            c.setLine(Client::Line(v % 3), v & 4, now);
            break;
        case 6:
            c.setControl(quint8(v), now);
            break;
        case 7:
            c.setModemStateMask(quint8(v), now);
            break;
        case 8:
            c.purge(Client::Purge(1 + v % 3), now);
            break;
        case 9:
            now += std::chrono::milliseconds(v % 3000);
            c.expire(now);
            return;
        default: { // payload out, 0xFF included
            const QByteArray d(qsizetype(v % 9), char(v >> 8));
            c.send(d);
            sent += d;
            return;
        }
        }
        ++requests;
    };
    qsizetype inputSize = 0;
    qsizetype nextAt = 0;
    auto drain = [&] {
        received += c.takeReceived();
        outgoing += c.takeOutgoing();
        int errors = 0;
        for (const Client::Event &e : c.takeEvents()) {
            errors += e.type == Client::Event::Type::ProtocolError;
            const bool setting = e.command >= Client::Command::SetBaudRate &&
                                 e.command <= Client::Command::SetStopSize;
            if (setting && (e.type == Client::Event::Type::Confirmed ||
                            e.type == Client::Event::Type::Reported))
                CHECK(Rfc2217Settings::unusable(e.command, e.value).isEmpty());
        }
        CHECK(errors <= Client::kMaxErrorsPending);
        CHECK(c.pendingRequests() <= requests);
    };
    for (qsizetype pos = 0; pos < stream.size();) {
        qsizetype n = qMin<qsizetype>(1 + rng.below(rng.below(2) ? 8 : 700), stream.size() - pos);
        while (nextAt < qsizetype(at.size()) && at[size_t(nextAt)] <= pos) {
            request();
            ++nextAt;
        }
        if (nextAt < qsizetype(at.size()))
            n = qMin(n, qMax<qsizetype>(at[size_t(nextAt)] - pos, 1));
        c.feed(stream.constData() + pos, n);
        inputSize += n;
        pos += n;
        if (rng.below(4) == 0)
            request();
        drain();
    }
    now += std::chrono::hours(1);
    c.expire(now);
    drain();
    CHECK(c.pendingRequests() == 0 && !c.nextDeadline());

    CHECK(received == payload);
    CHECK(c.broken() == compressed);
    // What we send frames cleanly: the payload given to send(), verbs and our
    // own subnegotiations, none cut short; the answers cost no more than the
    // server's bytes (a verb answers a verb), the signature and our requests.
    Transcript peer;
    peer.framer.feed(outgoing.constData(), outgoing.size());
    CHECK(peer.allData == sent);
    for (const QString &line : peer.finish()) {
        const QStringList w = line.split(QLatin1Char(' '));
        if (w.size() < 5)
            continue; // payload
        const int type = w[0].toInt();
        CHECK(type == int(Framer::Event::Type::Verb) ||
              type == int(Framer::Event::Type::SubnegotiationBegins) ||
              type == int(Framer::Event::Type::Subnegotiation));
        CHECK(type == int(Framer::Event::Type::Verb) || w[2].toInt() == Client::kComPortOption);
    }
    QByteArray escapedSent;
    Framer::appendData(escapedSent, sent.constData(), sent.size());
    CHECK(outgoing.size() - escapedSent.size() <= inputSize + 64 + 16 * requests);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5)
        return 0;
    const quint8 mode = data[0];
    const quint32 seed =
        (quint32(data[1]) << 24 | quint32(data[2]) << 16 | quint32(data[3]) << 8 | data[4]) |
        1u; // xorshift never leaves 0
    const bool start = !(mode & 2);
    if (mode & 1) {
        const Built b = build(data + 5, data + size);
        QByteArray payload;
        Rng rng{seed};
        CHECK(frame(b.stream, &rng, &payload) == b.transcript);
        CHECK(payload == b.payload);
        runEngine(b.stream, Rng{seed ^ 0x9E3779B9u}, b.at, start, b.payloadBefore, b.compressed);
        return 0;
    }
    const QByteArray stream(reinterpret_cast<const char *>(data + 5), qsizetype(size - 5));
    bool compressed = false;
    QByteArray whole;
    const QStringList once = frame(stream, nullptr, &whole);
    QByteArray pieces;
    Rng rng{seed};
    CHECK(frame(stream, &rng, &pieces) == once);
    CHECK(whole == referencePayload(stream, false, &compressed));
    CHECK(pieces == whole);
    const QByteArray payload = referencePayload(stream, true, &compressed);
    runEngine(stream, Rng{seed ^ 0x9E3779B9u}, {}, start, payload, compressed);
    return 0;
}

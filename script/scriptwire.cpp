/*
 * Serializes the requests, replies, statuses and printed-line lists that pass between the runner
 * and the script process, and frames them on the socketpair. Each frame is a 4-byte little-endian
 * length, a type byte and a payload. The encode and decode pairs go through QDataStream at one
 * fixed version, and decoding rejects leftover bytes and out-of-range enum values. A Write frame
 * instead carries raw bytes with its id in the last 8 bytes. FrameReader gathers received bytes
 * and hands out whole frames.
 */
#include "script/scriptwire.h"

#include <QDataStream>
#include <QIODevice>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace ScriptWire {

namespace {

// Decoding: the stream must hold exactly what was asked, in range.
template <typename Fill> bool read(QByteArrayView in, Fill fill) {
    const QByteArray bytes = QByteArray::fromRawData(in.data(), in.size());
    QDataStream ds(bytes);
    // Both ends use the same stream version, so each field is laid out alike when written and
    // read.
    ds.setVersion(QDataStream::Qt_6_0);
    // atEnd makes a payload with trailing bytes fail, so a frame must hold exactly the fields
    // asked for.
    return fill(ds) && ds.status() == QDataStream::Ok && ds.atEnd();
}

template <typename Fill> QByteArray write(Fill fill) {
    QByteArray out;
    QDataStream ds(&out, QIODevice::WriteOnly);
    ds.setVersion(QDataStream::Qt_6_0);
    fill(ds);
    return out;
}

void put(QDataStream &ds, const LineSettings &s) {
    ds << quint32(s.baud) << qint8(s.dataBits) << quint8(s.parity) << quint8(s.stopBits)
       << s.parityCheck;
}

bool get(QDataStream &ds, LineSettings *s) {
    quint32 baud = 0;
    qint8 data = 0;
    quint8 parity = 0, stop = 0;
    bool check = false;
    ds >> baud >> data >> parity >> stop >> check;
    // Checked before the casts, so a bad byte never becomes an out-of-range Parity or StopBits;
    // data bits outside 5 to 8 fail too.
    if (parity > quint8(Parity::Space) || stop > quint8(StopBits::Two) || data < 5 || data > 8)
        return false;
    *s = LineSettings{baud, data, Parity(parity), StopBits(stop), check};
    return true;
}

quint8 bits(const ModemState &m) {
    quint8 b = 0;
    for (std::size_t i = 0; i < m.on.size(); ++i)
        b |= quint8(m.on[i] ? 1u << i : 0u);
    return b;
}

ModemState unbits(quint8 b) {
    ModemState m;
    for (std::size_t i = 0; i < m.on.size(); ++i)
        m.on[i] = b & (1u << i);
    return m;
}

} // namespace

QByteArray frame(Type t, QByteArrayView payload) {
    QByteArray out;
    // The length counts the type byte plus the payload: a 3-byte payload gives n = 4 and an 8-byte
    // frame.
    const quint32 n = quint32(payload.size() + 1);
    out.reserve(4 + qsizetype(n));
    for (int i = 0; i < 4; ++i)
        out += char((n >> (8 * i)) & 0xff);
    out += char(t);
    out.append(payload.data(), payload.size());
    return out;
}

QByteArray writeFrame(quint64 id, QByteArrayView bytes) {
    QByteArray out;
    // The bytes go unencoded, followed by the id in 8 little-endian bytes. A 2-byte write with id
    // 5 has length 11: the type, the 2 bytes, then 05 and seven zero bytes.
    const quint32 n = quint32(1 + bytes.size() + 8);
    out.reserve(4 + qsizetype(n));
    for (int i = 0; i < 4; ++i)
        out += char((n >> (8 * i)) & 0xff);
    out += char(Type::Write);
    out.append(bytes.data(), bytes.size());
    for (int i = 0; i < 8; ++i)
        out += char((id >> (8 * i)) & 0xff);
    return out;
}

bool takeWriteId(QByteArray *payload, quint64 *id) {
    if (payload->size() < 8)
        return false;
    const auto *p =
        reinterpret_cast<const unsigned char *>(payload->constData() + payload->size() - 8);
    *id = 0;
    for (int i = 0; i < 8; ++i)
        *id |= quint64(p[i]) << (8 * i);
    // Leaves only the bytes to be written.
    payload->chop(8);
    return true;
}

QByteArray encode(const ScriptRequest &r) {
    return write([&](QDataStream &ds) {
        ds << r.id << quint8(r.kind) << r.bytes << quint8(r.dtr) << quint8(r.rts);
        put(ds, r.settings);
        ds << r.path << r.protocol << r.receive;
    });
}

bool decode(QByteArrayView in, ScriptRequest *r) {
    return read(in, [&](QDataStream &ds) {
        quint8 kind = 0, dtr = 0, rts = 0;
        ds >> r->id >> kind >> r->bytes >> dtr >> rts;
        // Enum bytes are checked before the casts, so an unknown kind or DTR/RTS want fails the
        // decode.
        if (kind > quint8(ScriptRequest::Kind::Transfer) ||
            dtr > quint8(ScriptRequest::Want::Toggle) || rts > quint8(ScriptRequest::Want::Toggle))
            return false;
        r->kind = ScriptRequest::Kind(kind);
        r->dtr = ScriptRequest::Want(dtr);
        r->rts = ScriptRequest::Want(rts);
        if (!get(ds, &r->settings))
            return false;
        ds >> r->path >> r->protocol >> r->receive;
        return ds.status() == QDataStream::Ok;
    });
}

QByteArray encode(const ScriptReply &r) {
    return write([&](QDataStream &ds) {
        ds << r.id << r.n << r.ok << r.why << bits(r.lines);
        put(ds, r.settings);
        ds << quint32(r.devices.size());
        for (const ScriptDevice &d : r.devices)
            ds << d.path << d.tid << d.driver << d.description << d.uptime;
    });
}

bool decode(QByteArrayView in, ScriptReply *r) {
    return read(in, [&](QDataStream &ds) {
        quint8 lines = 0;
        ds >> r->id >> r->n >> r->ok >> r->why >> lines;
        r->lines = unbits(lines);
        quint32 n = 0;
        if (!get(ds, &r->settings))
            return false;
        ds >> n;
        // The count comes off the wire, so the loop stops at 4096 entries or at the first failed
        // read. A count of 4096 or more fails the decode.
        for (quint32 i = 0; i < n && i < 4096 && ds.status() == QDataStream::Ok; ++i) {
            ScriptDevice d;
            ds >> d.path >> d.tid >> d.driver >> d.description >> d.uptime;
            r->devices << d;
        }
        return n < 4096;
    });
}

QByteArray encode(const ScriptStatus &s) {
    return write([&](QDataStream &ds) {
        ds << quint8(s.phase) << quint8(s.wait) << s.pattern << qint64(s.bytes)
           << qint64(s.since.time_since_epoch().count()) << s.limitMs << quint8(s.end)
           << qint32(s.code) << s.message;
    });
}

bool decode(QByteArrayView in, ScriptStatus *s) {
    using S = ScriptStatus;
    return read(in, [&](QDataStream &ds) {
        quint8 phase = 0, wait = 0, end = 0;
        qint64 bytes = 0, since = 0;
        qint32 code = 0;
        ds >> phase >> wait >> s->pattern >> bytes >> since >> s->limitMs >> end >> code >>
            s->message;
        if (phase > quint8(S::Phase::Ended) || wait > quint8(S::Wait::Port) ||
            end > quint8(S::End::OutOfMemory))
            return false;
        s->phase = S::Phase(phase);
        s->wait = S::Wait(wait);
        s->end = S::End(end);
        s->bytes = qsizetype(bytes);
        // The time point travels as a raw tick count of the steady clock and is rebuilt from that
        // count.
        s->since = S::Clock::time_point(S::Clock::duration(since));
        s->code = code;
        // The window never shows more of it than a printed line.
        if (s->message.size() > kLineChars + 64)
            s->message = shownLine(s->message.toUtf8());
        return true;
    });
}

QByteArray encode(const QStringList &lines) {
    return write([&](QDataStream &ds) { ds << lines; });
}

bool decode(QByteArrayView in, QStringList *lines) {
    return read(in, [&](QDataStream &ds) {
        ds >> *lines;
        // A list longer than twice kPrintedLines fails the decode.
        return lines->size() <= 2 * kPrintedLines;
    });
}

QString shownLine(QByteArrayView bytes) {
    // A line ending in CRLF is shown without its carriage return.
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    // Decode no more than can be shown (a character takes at most 4 bytes),
    // cut where a character starts.
    qsizetype look = std::min<qsizetype>(bytes.size(), qsizetype(kLineChars) * 4 + 4);
    // UTF-8 continuation bytes have 10 as their top bits. Stepping back over them keeps the cut
    // from splitting a multibyte character.
    while (look < bytes.size() && look > 0 && (quint8(bytes[look]) & 0xC0) == 0x80)
        --look;
    const QByteArrayView head = bytes.first(look);
    QString text = QString::fromUtf8(head);
    const bool latin1 = text.contains(QChar::ReplacementCharacter);
    // Any invalid UTF-8 in the head makes all of it be read as Latin-1, one character per byte.
    if (latin1)
        text = QString::fromLatin1(head);
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), kLineChars) + 32);
    qsizetype used = 0; // bytes of `bytes` shown
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool control = c < 0x20 && c != u'\t';
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size();
        // Stops before the text would pass kLineChars: a control character takes 4 characters as
        // <0D>, a surrogate pair 2, others 1.
        if (out.size() + (control ? 4 : pair ? 2 : 1) > kLineChars)
            break;
        if (control)
            out += QStringLiteral("<%1>").arg(uint(c), 2, 16, QLatin1Char('0')).toUpper();
        else
            out += QChar(c);
        if (pair)
            out += text.at(++i);
        // Counts the source bytes behind each character so the tail can say how many went unshown.
        // A UTF-16 unit below 0x80 came from 1 byte, below 0x800 from 2, others from 3, and a pair
        // from 4.
        used += latin1 ? 1 : pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
    if (used < bytes.size())
        out += QStringLiteral("\u2026 %1 more bytes").arg(bytes.size() - used);
    return out;
}

qint64 FrameReader::readFrom(int fd) {
    // When every buffered frame has been taken, the buffer restarts empty. Otherwise it is
    // compacted only when more than 64 KiB and over half of it is consumed, which avoids moving
    // memory on every read.
    if (from_ > 0 && from_ == buf_.size()) {
        buf_.truncate(0);
        from_ = 0;
    } else if (from_ > 64 * 1024 && from_ > buf_.size() / 2) {
        buf_.remove(0, from_);
        from_ = 0;
    }
    const qsizetype room = 256 * 1024;
    const qsizetype had = buf_.size();
    // Grows by 256 KiB, receives into that tail, then shrinks back to what arrived.
    buf_.resize(had + room);
    ssize_t n;
    do
        n = ::recv(fd, buf_.data() + had, size_t(room), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Saved around the resize so the caller still sees recv's errno.
    const int e = errno;
    buf_.resize(had + std::max<qsizetype>(n, 0));
    errno = e;
    // Returns recv's result: 0 when the other end has closed, negative with errno set on failure
    // (EAGAIN or EWOULDBLOCK when nothing is waiting).
    return n;
}

FrameReader::Next FrameReader::next(Type *type, QByteArray *payload) {
    const qsizetype have = buf_.size() - from_;
    if (have < 5)
        return Next::NeedMore;
    const auto *p = reinterpret_cast<const unsigned char *>(buf_.constData() + from_);
    const quint32 n =
        quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
    // A zero length leaves no room for the type byte. A length above kMaxFrame + 1 is refused at
    // once instead of waiting for that many bytes.
    if (n == 0 || n > kMaxFrame + 1)
        return Next::Bad;
    if (have < 4 + qsizetype(n))
        return Next::NeedMore;
    *type = Type(p[4]);
    *payload = buf_.mid(from_ + 5, qsizetype(n) - 1);
    // A taken frame is only skipped over; readFrom drops consumed bytes later.
    from_ += 4 + qsizetype(n);
    return Next::Frame;
}

bool writeAll(int fd, QByteArrayView bytes) {
    const char *p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // Partial writes go on from where they stopped; a zero return or any error other than
        // EINTR fails.
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace ScriptWire

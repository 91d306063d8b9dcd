#include "capture/logformat.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) && !defined(QARVELO_LOGFORMAT_SCALAR)
#include <emmintrin.h>
#define QARVELO_LOGFORMAT_SSE2 1
#endif

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

// Every byte's form, four characters each (a one-character form is padded),
// and its length: a byte is written with one fixed-size copy.
struct Forms {
    char text[256][4];
    unsigned char length[256];
    constexpr Forms() : text(), length() {
        for (int c = 0; c < 256; ++c) {
            if (c >= 0x20 && c <= 0x7E && c != '<') {
                text[c][0] = char(c);
                length[c] = 1;
            } else {
                text[c][0] = '<';
                text[c][1] = kHex[c >> 4];
                text[c][2] = kHex[c & 15];
                text[c][3] = '>';
                length[c] = 4;
            }
        }
    }
};
constexpr Forms kForms;

// The same as one 64-bit word a byte, read with one load: the form in the
// four bytes a 32-bit store writes first, the length above them.
struct Packed {
    quint64 e[256];
    constexpr Packed() : e() {
        for (int c = 0; c < 256; ++c) {
            quint64 form = 0;
            for (int k = 0; k < 4; ++k) {
                const int shift = std::endian::native == std::endian::little ? 8 * k : 8 * (3 - k);
                form |= quint64(uchar(kForms.text[c][k])) << shift;
            }
            e[c] = form | (quint64(kForms.length[c]) << 32);
        }
    }
};
constexpr Packed kPacked;

// Byte c's form at `to`; returns the end of it. Stores 4 bytes whatever the
// form's length.
inline char *put(char *to, unsigned c) {
    const quint64 e = kPacked.e[c];
    const quint32 form = quint32(e);
    std::memcpy(to, &form, 4);
    return to + (e >> 32);
}

// The forms of [p, end) from `dst` on, up to and including the first 0x0A;
// returns where it stopped. The caller sees to the room: 4 characters a byte
// (a vector store of 16 happens only with 16 bytes or more to go).
inline const uchar *formatLine(const uchar *p, const uchar *end, char *&dst) {
    char *to = dst;
#ifdef QARVELO_LOGFORMAT_SSE2
    // 16 bytes at a time: printable ones are their own forms, and a 0x0A in
    // them is found on the way.
    const __m128i below = _mm_set1_epi8(0x1F); // signed: 0x80..0xFF are below too
    const __m128i above = _mm_set1_epi8(0x7F);
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i lf = _mm_set1_epi8(0x0A);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i plain =
            _mm_andnot_si128(_mm_cmpeq_epi8(v, lt),
                             _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
        if (_mm_movemask_epi8(plain) == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
            p += 16;
            to += 16;
            continue;
        }
        if (const unsigned ends = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) {
            const uchar *const stop = p + __builtin_ctz(ends) + 1;
            for (; p < stop; ++p)
                to = put(to, *p);
            dst = to;
            return p;
        }
        // Byte by byte, 8 from one load each (x86 is little-endian).
        for (int h = 0; h < 16; h += 8) {
            quint64 w;
            std::memcpy(&w, p + h, 8);
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                to = put(to, unsigned(w & 0xFF));
                w >>= 8;
            }
        }
        p += 16;
    }
    while (p < end) {
        const uchar c = *p++;
        to = put(to, c);
        if (c == 0x0A)
            break;
    }
#else
    const void *const nl = std::memchr(p, 0x0A, size_t(end - p));
    const uchar *const stop = nl ? static_cast<const uchar *>(nl) + 1 : end;
    for (; p < stop; ++p)
        to = put(to, *p);
#endif
    dst = to;
    return p;
}

} // namespace

// One stream's open line, while it waits between two feeds (or for the
// idle rule): its prefix (stamp and label) and the forms so far, as they will
// be written. Past kMaxChars there is room for a form stored whole (4 bytes)
// and the line's end.
struct LogFormatter::Line {
    static constexpr int kStampRoom = 48; // "yyyy-MM-dd HH:mm:ss.zzz" of any year QDateTime has
    char held[kStampRoom + kMaxLabel + 2 + kMaxChars + 16];
    int heldPrefix = 0;        // bytes of prefix in `held`, the forms after them
    char label[kMaxLabel + 2]; // " RX "
    int labelSize = 0;
    int size = 0;      // characters of text
    LogTime first;     // of its first byte: the stamp, and the order of lines
    qint64 lastMs = 0; // monotonic, of its last byte
    qint64 sourceBytes = 0;
    bool open = false;
};

LogFormatter::LogFormatter() : LogFormatter(QList<QByteArray>{"RX", "TX"}) {}

LogFormatter::LogFormatter(const QList<QByteArray> &labels) {
    for (const QByteArray &name : labels) {
        auto l = std::make_unique<Line>();
        const int n = int(std::min<qsizetype>(name.size(), kMaxLabel));
        l->label[0] = ' ';
        std::memcpy(l->label + 1, name.constData(), size_t(n));
        l->label[n + 1] = ' ';
        l->labelSize = n + 2;
        lines_.push_back(std::move(l));
    }
    ending_.resize(lines_.size());
}

LogFormatter::~LogFormatter() = default;

void LogFormatter::appendForm(uchar c, QByteArray &out) {
    out.append(kForms.text[c], kForms.length[c]);
}

QByteArray LogFormatter::stamp(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        .toLatin1();
}

void LogFormatter::updateStampPrefix(qint64 second) {
    // One date conversion per second of log, not per line.
    if (second != stampSecond_ || stampPrefix_.isEmpty()) {
        stampSecond_ = second;
        stampPrefix_ = QDateTime::fromMSecsSinceEpoch(second * 1000)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           .toLatin1()
                           .left(Line::kStampRoom - 4); // never longer than 29
    }
}

namespace {
qint64 secondOf(qint64 ms) {
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}
void putMilli(int milli, char *to) {
    to[0] = '.';
    to[1] = char('0' + milli / 100);
    to[2] = char('0' + milli / 10 % 10);
    to[3] = char('0' + milli % 10);
}
} // namespace

void LogFormatter::appendStamp(qint64 ms, QByteArray &out) {
    const qint64 second = secondOf(ms);
    updateStampPrefix(second);
    char frac[4];
    putMilli(int(ms - second * 1000), frac);
    out.append(stampPrefix_);
    out.append(frac, 4);
}

// "stamp label " of line `l` at `to`; returns its length.
int LogFormatter::putPrefix(const Line &l, char *to) {
    const qint64 second = secondOf(l.first.wallMs);
    updateStampPrefix(second);
    const int prefix = int(stampPrefix_.size());
    std::memcpy(to, stampPrefix_.constData(), size_t(prefix));
    putMilli(int(l.first.wallMs - second * 1000), to + prefix);
    std::memcpy(to + prefix + 4, l.label, size_t(l.labelSize));
    return prefix + 4 + l.labelSize;
}

// Ends a line held aside.
void LogFormatter::endLine(Line &l, QByteArray &out) {
    if (!l.open)
        return;
    l.held[l.heldPrefix + l.size] = '\n';
    out.append(l.held, l.heldPrefix + l.size + 1);
    written_ += l.sourceBytes;
    l.size = 0;
    l.sourceBytes = 0;
    l.open = false;
}

void LogFormatter::endOlderFirst(bool onlyIdle, qint64 monoNowMs, QByteArray &out) {
    // The ending lines in the order they began; a stream listed earlier first
    // among those that began together (an insertion sort: it keeps that order).
    qsizetype n = 0;
    for (const auto &l : lines_) {
        if (!l->open || (onlyIdle && monoNowMs - l->lastMs < kIdleMs))
            continue;
        qsizetype i = n++;
        for (; i > 0 && l->first.monoMs < ending_[size_t(i - 1)]->first.monoMs; --i)
            ending_[size_t(i)] = ending_[size_t(i - 1)];
        ending_[size_t(i)] = l.get();
    }
    for (qsizetype i = 0; i < n; ++i)
        endLine(*ending_[size_t(i)], out);
}

// The lines go straight to the end of `out`, formed in place; a line still
// open when the bytes are done is held aside until the next feed, so that
// `out` holds whole lines only.
void LogFormatter::feed(int stream, const char *data, qsizetype size, LogTime at, QByteArray &out) {
    Q_ASSERT(stream >= 0 && stream < streams());
    Line &l = *lines_[size_t(stream)];
    if (l.open && at.monoMs - l.lastMs >= kIdleMs)
        endLine(l, out);
    if (size > 0) {
        qsizetype used = out.size();
        char *o = out.data();
        // Room for `n` more bytes at o + used, taken 64 KiB at a time (within
        // its capacity, out only moves its end); out is cut back to `used` at
        // the end.
        const auto room = [&](qsizetype n) {
            if (used + n > out.size()) {
                out.resize(used + qMax<qsizetype>(n, 64 * 1024));
                o = out.data();
            }
        };
        constexpr qsizetype kLineEnd = 1;
        room(Line::kStampRoom + kMaxLabel + 2 + kMaxChars + 16);
        qsizetype text = 0; // where the open line's forms begin in out
        if (l.open) {
            std::memcpy(o + used, l.held, size_t(l.heldPrefix + l.size));
            text = used + l.heldPrefix;
            used = text + l.size;
        }
        const auto endHere = [&] {
            o[used++] = '\n';
            written_ += l.sourceBytes;
            l.size = 0;
            l.sourceBytes = 0;
            l.open = false;
        };
        const auto startLine = [&] {
            l.open = true;
            l.first = at;
            room(Line::kStampRoom + kMaxLabel + 2);
            l.heldPrefix = putPrefix(l, o + used);
            used += l.heldPrefix;
            text = used;
        };
        const uchar *p = reinterpret_cast<const uchar *>(data);
        const uchar *const end = p + size;
        while (p < end) {
            if (!l.open)
                startLine();
            // As many bytes as cannot reach kMaxChars, whatever their forms.
            const qsizetype safe = std::min<qsizetype>(end - p, (kMaxChars - l.size - 1) / 4);
            if (safe == 0) {
                // Near the limit: a byte at a time, exactly as the rule says.
                const uchar c = *p++;
                const int length = kForms.length[c];
                if (l.size + length > kMaxChars) {
                    endHere();
                    startLine();
                }
                room(4 + kLineEnd);
                std::memcpy(o + used, kForms.text[c], 4);
                used += length;
                l.size += length;
                ++l.sourceBytes;
                if (c == 0x0A || l.size == kMaxChars)
                    endHere();
                continue;
            }
            room(4 * safe + 16 + kLineEnd);
            char *to = o + used;
            const uchar *const stop = formatLine(p, p + safe, to);
            used = to - o;
            l.size = int(used - text);
            l.sourceBytes += stop - p;
            p = stop;
            if (stop[-1] == 0x0A)
                endHere();
        }
        if (l.open) { // held aside
            used = text - l.heldPrefix;
            std::memcpy(l.held, o + used, size_t(l.heldPrefix + l.size));
        }
        out.resize(used);
    }
    if (l.open)
        l.lastMs = at.monoMs;
}

void LogFormatter::event(QStringView text, qint64 wallMs, QByteArray &out) {
    flushAll(out);
    appendStamp(wallMs, out);
    out.append(" -- ");
    out.append(text.toUtf8());
    out.append('\n');
}

void LogFormatter::flushIdle(qint64 monoNowMs, QByteArray &out) {
    endOlderFirst(true, monoNowMs, out);
}

void LogFormatter::flushAll(QByteArray &out) {
    endOlderFirst(false, 0, out);
}

qint64 LogFormatter::idleDeadline() const {
    qint64 due = -1;
    for (const auto &l : lines_)
        if (l->open && (due < 0 || l->lastMs + kIdleMs < due))
            due = l->lastMs + kIdleMs;
    return due;
}

qint64 LogFormatter::takeWrittenBytes() {
    const qint64 n = written_;
    written_ = 0;
    return n;
}

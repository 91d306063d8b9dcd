#pragma once

// Today's (8928bf5) text-log formatter, kept verbatim as the reference the new
// LogFormatter must match byte for byte (tst_logformatequal) and as the
// "before" figure of bench_capture's formatter part. Only the class name is
// changed, the functions made inline and the byte-form table's name qualified
// by its namespace; it is not part of the program.

#include "capture/logformat.h" // LogTime

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>

#include <cstring>

class OldLogFormatter {
public:
    enum class Direction { Rx, Tx };
    static constexpr qint64 kIdleMs = 200;
    static constexpr int kMaxChars = 4096;

    // Appends the lines the bytes completed to `out`; the rest stays open.
    void feed(Direction d, const char *data, qsizetype size, LogTime at, QByteArray &out);
    // Ends the open lines, then writes "-- text" stamped `wallMs`.
    void event(QStringView text, qint64 wallMs, QByteArray &out);
    // Ends the lines that have had no byte for kIdleMs at monotonic `monoNowMs`.
    void flushIdle(qint64 monoNowMs, QByteArray &out);
    // Ends every open line (the capture is closing).
    void flushAll(QByteArray &out);
    // When (monotonic) the earliest open line ends by idleness, or -1 with none open.
    qint64 idleDeadline() const;
    // Bytes fed whose lines have been written out since the last call.
    qint64 takeWrittenBytes();

    // "2026-12-12 21:30:01.123" in local time.
    static QByteArray stamp(qint64 msSinceEpoch);
    static void appendForm(uchar c, QByteArray &out);

private:
    struct Open {
        // Rendered bytes; room for one more form past kMaxChars, which a form is
        // always copied whole into (see feed()).
        char text[kMaxChars + 4] = {};
        int size = 0;
        LogTime first;     // of its first byte: the stamp, and the order of lines
        qint64 lastMs = 0; // monotonic, of its last byte
        qint64 sourceBytes = 0;
        bool open = false;
    };
    void endLine(Direction d, QByteArray &out);
    void endOlderFirst(bool onlyIdle, qint64 monoNowMs, QByteArray &out);
    void appendStamp(qint64 ms, QByteArray &out);
    Open lines_[2];
    qint64 written_ = 0;
    qint64 stampSecond_ = -1; // second whose "yyyy-MM-dd HH:mm:ss" is cached
    QByteArray stampPrefix_;
};

namespace oldlogformat_detail {
constexpr char kHex[] = "0123456789ABCDEF";

// Every byte's form, four characters each (a one-character form is padded),
// and its length: a log line is built with one fixed-size copy per byte.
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
} // namespace oldlogformat_detail

inline void OldLogFormatter::appendForm(uchar c, QByteArray &out) {
    out.append(oldlogformat_detail::kForms.text[c], oldlogformat_detail::kForms.length[c]);
}

inline QByteArray OldLogFormatter::stamp(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        .toLatin1();
}

inline void OldLogFormatter::appendStamp(qint64 ms, QByteArray &out) {
    // One date conversion per second of log, not per line.
    const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    if (second != stampSecond_) {
        stampSecond_ = second;
        stampPrefix_ = QDateTime::fromMSecsSinceEpoch(second * 1000)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           .toLatin1();
    }
    const int milli = int(ms - second * 1000);
    const char frac[4] = {'.', char('0' + milli / 100), char('0' + milli / 10 % 10),
                          char('0' + milli % 10)};
    out.append(stampPrefix_);
    out.append(frac, 4);
}

inline void OldLogFormatter::endLine(Direction d, QByteArray &out) {
    Open &l = lines_[int(d)];
    if (!l.open)
        return;
    appendStamp(l.first.wallMs, out);
    out.append(d == Direction::Rx ? " RX " : " TX ");
    out.append(l.text, l.size);
    out.append('\n');
    written_ += l.sourceBytes;
    l.size = 0;
    l.sourceBytes = 0;
    l.open = false;
}

inline void OldLogFormatter::endOlderFirst(bool onlyIdle, qint64 monoNowMs, QByteArray &out) {
    Open &rx = lines_[int(Direction::Rx)];
    Open &tx = lines_[int(Direction::Tx)];
    const bool rxEnds = rx.open && (!onlyIdle || monoNowMs - rx.lastMs >= kIdleMs);
    const bool txEnds = tx.open && (!onlyIdle || monoNowMs - tx.lastMs >= kIdleMs);
    if (rxEnds && txEnds && tx.first.monoMs < rx.first.monoMs) {
        endLine(Direction::Tx, out);
        endLine(Direction::Rx, out);
        return;
    }
    if (rxEnds)
        endLine(Direction::Rx, out);
    if (txEnds)
        endLine(Direction::Tx, out);
}

inline void OldLogFormatter::feed(Direction d, const char *data, qsizetype size, LogTime at,
                                  QByteArray &out) {
    Open &l = lines_[int(d)];
    if (l.open && at.monoMs - l.lastMs >= kIdleMs)
        endLine(d, out);
    for (qsizetype i = 0; i < size; ++i) {
        const uchar c = uchar(data[i]);
        const int length = oldlogformat_detail::kForms.length[c];
        if (l.open && l.size + length > kMaxChars)
            endLine(d, out);
        if (!l.open) {
            l.open = true;
            l.first = at;
        }
        std::memcpy(l.text + l.size, oldlogformat_detail::kForms.text[c], 4);
        l.size += length;
        ++l.sourceBytes;
        if (c == 0x0A || l.size == kMaxChars)
            endLine(d, out);
    }
    if (l.open)
        l.lastMs = at.monoMs;
}

inline void OldLogFormatter::event(QStringView text, qint64 wallMs, QByteArray &out) {
    flushAll(out);
    appendStamp(wallMs, out);
    out.append(" -- ");
    out.append(text.toUtf8());
    out.append('\n');
}

inline void OldLogFormatter::flushIdle(qint64 monoNowMs, QByteArray &out) {
    endOlderFirst(true, monoNowMs, out);
}

inline void OldLogFormatter::flushAll(QByteArray &out) {
    endOlderFirst(false, 0, out);
}

inline qint64 OldLogFormatter::idleDeadline() const {
    qint64 due = -1;
    for (const Open &l : lines_)
        if (l.open && (due < 0 || l.lastMs + kIdleMs < due))
            due = l.lastMs + kIdleMs;
    return due;
}

inline qint64 OldLogFormatter::takeWrittenBytes() {
    const qint64 n = written_;
    written_ = 0;
    return n;
}

#include "capture/logformat.h"

#include <QDateTime>
#include <QString>

#include <cstring>

namespace {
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
} // namespace

void LogFormatter::appendForm(uchar c, QByteArray &out) {
    out.append(kForms.text[c], kForms.length[c]);
}

QByteArray LogFormatter::stamp(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
        .toLatin1();
}

void LogFormatter::appendStamp(qint64 ms, QByteArray &out) {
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

void LogFormatter::endLine(Direction d, QByteArray &out) {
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

void LogFormatter::endOlderFirst(bool onlyIdle, qint64 monoNowMs, QByteArray &out) {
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

void LogFormatter::feed(Direction d, const char *data, qsizetype size, LogTime at,
                        QByteArray &out) {
    Open &l = lines_[int(d)];
    if (l.open && at.monoMs - l.lastMs >= kIdleMs)
        endLine(d, out);
    for (qsizetype i = 0; i < size; ++i) {
        const uchar c = uchar(data[i]);
        const int length = kForms.length[c];
        if (l.open && l.size + length > kMaxChars)
            endLine(d, out);
        if (!l.open) {
            l.open = true;
            l.first = at;
        }
        std::memcpy(l.text + l.size, kForms.text[c], 4);
        l.size += length;
        ++l.sourceBytes;
        if (c == 0x0A || l.size == kMaxChars)
            endLine(d, out);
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
    for (const Open &l : lines_)
        if (l.open && (due < 0 || l.lastMs + kIdleMs < due))
            due = l.lastMs + kIdleMs;
    return due;
}

qint64 LogFormatter::takeWrittenBytes() {
    const qint64 n = written_;
    written_ = 0;
    return n;
}

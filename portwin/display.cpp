/*
 * Turns bytes into the boxes' display form and keeps bounded histories of that form. Printable
 * ASCII from '!' to '}' shows as itself, and every other byte shows as a four-character "<XX>"
 * group in upper-case hex. The tail and history functions walk back from the end, so only bytes
 * whose forms can reach the last `limit` characters are ever formatted.
 */
#include "portwin/display.h"

#include <algorithm>

namespace DisplayText {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isPlain(uchar c) {
    // Space, '~' and every byte from 126 up show as groups, e.g. a space shows as "<20>".
    return c >= 33 && c <= 125;
}

int formLength(uchar c) {
    return isPlain(c) ? 1 : 4;
}

void appendForm(QString &out, uchar c) {
    if (isPlain(c)) {
        out += QLatin1Char(char(c));
        return;
    }
    const char group[4] = {'<', kHex[c >> 4], kHex[c & 0x0F], '>'};
    out += QLatin1String(group, 4);
}

// Writes into room the caller has already sized with formLength and returns the position just
// after the form.
QChar *writeForm(QChar *out, uchar c) {
    if (isPlain(c)) {
        *out++ = QLatin1Char(char(c));
        return out;
    }
    *out++ = QLatin1Char('<');
    *out++ = QLatin1Char(kHex[c >> 4]);
    *out++ = QLatin1Char(kHex[c & 0x0F]);
    *out++ = QLatin1Char('>');
    return out;
}

} // namespace

QString byteForm(uchar c) {
    QString s;
    appendForm(s, c);
    return s;
}

void appendDisplay(QString &out, QByteArrayView bytes) {
    for (char ch : bytes)
        appendForm(out, uchar(ch));
}

QString toDisplay(QByteArrayView bytes) {
    QString s;
    // Four characters per byte is the most any byte takes.
    s.reserve(bytes.size() * 4);
    appendDisplay(s, bytes);
    return s;
}

QString tailDisplay(QByteArrayView bytes, qsizetype limit) {
    if (limit <= 0 || bytes.isEmpty())
        return QString();
    // Walk back until the bytes seen so far give at least `limit` characters;
    // nothing before them can show up in the tail.
    qsizetype start = bytes.size();
    qsizetype chars = 0;
    while (start > 0 && chars < limit) {
        --start;
        chars += formLength(uchar(bytes[start]));
    }
    QString s;
    s.reserve(chars);
    appendDisplay(s, bytes.sliced(start));
    // The cut may fall inside a group: bytes "AB\r" with limit 3 walk back only to "\r", format
    // "<0D>" and keep "0D>".
    if (s.size() > limit)
        s.remove(0, s.size() - limit);
    return s;
}

void appendToHistory(QString &history, const QString &piece, int limit) {
    if (limit <= 0) {
        history.clear();
        return;
    }
    // A piece that alone fills the limit replaces the history with its own last `limit`
    // characters. Otherwise just enough old characters leave the front; e.g. 8 held, 4 added and
    // limit 10 drops 2.
    if (piece.size() >= limit) {
        history = piece.right(limit);
        return;
    }
    const qsizetype excess = history.size() + piece.size() - limit;
    if (excess > 0)
        history.remove(0, excess);
    history += piece;
}

qsizetype appendDisplayToHistory(QString &history, QByteArrayView bytes, int limit) {
    const qsizetype before = history.size();
    if (limit <= 0) {
        history.clear();
        // With no room, everything held counts as dropped.
        return before;
    }
    if (bytes.isEmpty())
        return 0;
    // Only the bytes whose forms can reach the last `limit` characters.
    qsizetype start = bytes.size();
    qsizetype chars = 0;
    while (start > 0 && chars < limit) {
        --start;
        chars += formLength(uchar(bytes[start]));
    }
    // Drop first, then grow: the buffer keeps its room and is reused.
    const qsizetype keep = std::max<qsizetype>(0, std::min(history.size(), limit - chars));
    if (keep < history.size())
        history.remove(0, history.size() - keep);
    if (history.capacity() < 2 * qsizetype(limit) + 4)
        history.reserve(2 * qsizetype(limit) + 4);
    const qsizetype old = history.size();
    history.resize(old + chars);
    QChar *out = history.data() + old;
    for (char ch : bytes.sliced(start))
        out = writeForm(out, uchar(ch));
    if (history.size() > limit) // the first form kept may be cut inside its group
        history.remove(0, history.size() - limit);
    qsizetype skipped = 0; // forms that never entered: cut as well
    for (char ch : bytes.first(start))
        skipped += formLength(uchar(ch));
    // Returns how many characters left the front of the combined stream. With "ABCDE" held, the
    // byte 13 and limit 6, "DE<0D>" remains, and 5 + 0 + 4 - 6 = 3 are reported dropped.
    return before + skipped + chars - history.size();
}

QStringView boxTailView(const QString &history, int visible) {
    if (visible <= 0)
        return {};
    // The view points into history and is valid only until history next changes; a history shorter
    // than `visible` comes back whole.
    return QStringView(history).right(visible);
}

QString boxTail(const QString &history, int visible) {
    if (visible <= 0)
        return QString();
    if (history.size() > visible)
        return history.right(visible);
    return history;
}

} // namespace DisplayText

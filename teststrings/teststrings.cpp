/*
 * Holds the default function-key strings, the mapping from a Qt key code to a key number, and the
 * conversions between an entry, the text box and bytes. toBoxText and fromBoxText are inverses for
 * CR LF and for lone CR or LF, so switching keys or reopening does not change an entry. The model
 * keeps the current key and writes the box's text into it before each switch and on OK.
 */
#include "teststrings/teststrings.h"

#include <QtCore/qnamespace.h>

namespace TestStrings {

KeyStringTable defaults() {
    KeyStringTable t;
    t(1) = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    t(2) = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    t(3) = QStringLiteral("1234567890");
    t(4) = QString(50, QLatin1Char('U'));
    return t;
}

int functionKeyIndex(int qtKey) {
    // Modifier bits are stripped first, so F3 with Shift held gives 3; any non-function key gives
    // 0.
    const int key = qtKey & ~int(Qt::KeyboardModifierMask);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return key - Qt::Key_F1 + 1;
    return 0;
}

QByteArray toBytes(const QString &text, int *dropped) {
    QByteArray out;
    out.reserve(text.size());
    int lost = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Code units below 256 go out as one byte each; the rest are dropped and counted: "a€"
        // gives "a" with 1 dropped.
        if (c.unicode() < 256) {
            out.append(char(c.unicode()));
            continue;
        }
        ++lost;
        // A surrogate pair is one character, not two.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    if (dropped)
        *dropped = lost;
    return out;
}

namespace {
// Markers for a CR or LF that is not part of a CR LF, so the box shows them apart from a real line
// break.
constexpr char16_t kLoneCr = 0x240D, kLoneLf = 0x240A;
}

QString fromBoxText(const QString &boxText) {
    QString s;
    s.reserve(boxText.size() + 16);
    for (qsizetype i = 0; i < boxText.size(); ++i) {
        const char16_t c = boxText.at(i).unicode();
        // The box's break forms become CR LF and the markers go back to lone bytes: "a\nb" then
        // kLoneCr gives "a\r\nb\r".
        if (c == u'\r' && i + 1 < boxText.size() && boxText.at(i + 1) == u'\n') {
            s += u"\r\n";
            ++i;
        } else if (c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
            s += u"\r\n";
        } else if (c == kLoneCr) {
            s += u'\r';
        } else if (c == kLoneLf) {
            s += u'\n';
        } else {
            s += QChar(c);
        }
    }
    return s;
}

QString toBoxText(const QString &entry) {
    QString s;
    s.reserve(entry.size());
    for (qsizetype i = 0; i < entry.size(); ++i) {
        const char16_t c = entry.at(i).unicode();
        // The reverse: "x\r\ny\r" becomes "x\ny" then kLoneCr, one box line per CR LF.
        if (c == u'\r' && i + 1 < entry.size() && entry.at(i + 1) == u'\n') {
            s += u'\n';
            ++i;
        } else if (c == u'\r') {
            s += QChar(kLoneCr);
        } else if (c == u'\n') {
            s += QChar(kLoneLf);
        } else {
            s += QChar(c);
        }
    }
    return s;
}

} // namespace TestStrings

QString DefineStringsModel::load() {
    nStatus = 0;
    nCurrentKey = 1;
    return edit(1);
}

QString DefineStringsModel::selectKey(int i, const QString &boxText) {
    if (i < 1 || i > 12)
        return boxText; // not a key: the box keeps what it shows
    // The box's text is stored in the old key before the switch, or its edits would be lost.
    edit(nCurrentKey) = boxText;
    nCurrentKey = qint16(i);
    return edit(i);
}

void DefineStringsModel::ok(const QString &boxText) {
    edit(nCurrentKey) = boxText;
}

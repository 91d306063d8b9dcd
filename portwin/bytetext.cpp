/*
 * Reads the send boxes' text back into bytes, one character at a time. A well-formed "<XX>" group
 * is one byte, and any other character below U+0100 is its Latin-1 byte. The first character
 * beyond Latin-1 stops the parse and is reported; describe names it for a message.
 */
#include "portwin/bytetext.h"

namespace ByteText {

namespace {

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

// The byte of a "<XX>" group starting at i, or -1.
int groupAt(QStringView text, qsizetype i) {
    // A group needs four characters from i on, so a "<4" at the end of the text is not one; e.g.
    // "<0d>" gives 13 and "<0G>" gives -1.
    if (i + 3 >= text.size() || text[i] != u'<' || text[i + 3] != u'>')
        return -1;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

} // namespace

Parsed parse(QStringView text) {
    Parsed out;
    out.bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (const int byte = groupAt(text, i); byte >= 0) {
            out.bytes.append(char(byte));
            // Skips the digits and ">"; the loop's ++i then steps past the group.
            i += 3;
            continue;
        }
        const QChar c = text[i];
        if (c.unicode() < 256) {
            out.bytes.append(char(c.unicode()));
            continue;
        }
        out.badAt = i;
        out.bad = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            out.bad = QChar::surrogateToUcs4(c, text[i + 1]);
        // On failure the bytes gathered so far are dropped, so a Parsed holds either the whole
        // text's bytes or none, with badAt set.
        out.bytes.clear();
        return out;
    }
    return out;
}

QString describe(char32_t c) {
    // Padded to at least four hex digits and upper-cased, e.g. 0x20AC gives "U+20AC" and 0x1F600
    // gives "U+1F600".
    const QString code = QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
    // A lone surrogate or a character nobody can see is named by its code alone.
    const bool printable = !QChar::isSurrogate(c) && QChar::isPrint(c) && !QChar::isSpace(c);
    if (!printable)
        return code;
    return QStringLiteral("\"%1\" (%2)").arg(QString::fromUcs4(&c, 1), code);
}

} // namespace ByteText

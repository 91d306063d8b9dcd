/*
 * Escapes control characters and the two Unicode separators so that text can be quoted in
 * messages. escaped() can also cut long text.
 */
#include "serial/base/printable.h"

namespace Printable {

namespace {

bool isControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

void append(QString &out, char16_t c) {
    if (c < 0x100)
        out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

} // namespace

QString escaped(const QString &text, qsizetype maxChars) {
    QString out;
    qsizetype n = qMin(text.size(), maxChars);
    // When the cut would keep only the high half of a surrogate pair, that half is dropped too,
    // and the text stays one unit shorter.
    if (n < text.size() && n > 0 && text.at(n - 1).isHighSurrogate())
        --n; // never half a character
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (isControl(c))
            append(out, c);
        else
            out += QChar(c);
    }
    // The test is against maxChars, not n, so "..." follows every cut text, including one
    // shortened by the surrogate step.
    if (text.size() > maxChars)
        out += QStringLiteral("...");
    return out;
}

QByteArray forTerminal(const QString &message) {
    QString out;
    out.reserve(message.size());
    for (const QChar ch : message) {
        const char16_t c = ch.unicode();
        if (isControl(c) && c != u'\n')
            append(out, c);
        else
            out += ch;
    }
    return out.toLocal8Bit();
}

} // namespace Printable

/*
 * Checks line settings and turns them to and from the text form "baud,parity,data,stop", for
 * example "9600,n,8,1". Parity is stored as its index in "noems" (0 none to 4 space), and StopBits
 * as 0, 1 or 2 for 1, 1.5 or 2. isValidCombination is the framing rule shared by parsing and
 * unusableReason, and settingsText writes back the form that parseSettingsText reads.
 */
#include "serial/linesettings.h"

#include "serial/rates.h"

#include <QString>
#include <QStringList>


namespace {

// Any code above 1 is shown as "2".
QString stopText(quint8 stopBits) {
    switch (stopBits) {
    case 0:
        return QStringLiteral("1");
    case 1:
        return QStringLiteral("1.5");
    default:
        return QStringLiteral("2");
    }
}

// Writes why only when the caller gave one, and returns false so a parse step can return it
// directly.
bool fail(QString *why, const QString &text) {
    if (why)
        *why = text;
    return false;
}

} // namespace

// Five data bits allow only 1 or 1.5 stop bits, and six to eight allow only 1 or 2. So 8 data bits
// with StopBits 1 (1.5) is refused, and so is 5 with StopBits 2.
bool isValidCombination(const LineSettings &s) {
    if (s.ByteSize < 5 || s.ByteSize > 8 || s.Parity > 4 || s.StopBits > 2)
        return false;
    if (s.ByteSize == 5 && s.StopBits == 2)
        return false;
    if (s.ByteSize > 5 && s.StopBits == 1)
        return false;
    return true;
}

bool isStandardRate(quint32 baud) {
    for (const StandardRate &r : standardRates()) {
        if (r.baud == baud)
            return true;
    }
    return false;
}

// Framing is checked before the rate; an empty result means the settings can be used.
QString unusableReason(const LineSettings &s) {
    if (!isValidCombination(s))
        return QStringLiteral("%1 cannot be used").arg(describeFraming(s));
    if (!isStandardRate(s.BaudRate))
        return QStringLiteral("%1 baud is not a standard rate").arg(s.BaudRate);
    return {};
}

bool parseSettingsText(const QString &text, LineSettings *out, QString *why) {
    const QStringList parts = text.split(QLatin1Char(','));
    // Exactly four comma-separated fields: "9600,n,8" fails here.
    if (parts.size() != 4)
        return fail(
            why,
            QStringLiteral("settings \"%1\" need four fields: baud,parity,data,stop").arg(text));
    LineSettings s;
    const QString baudText = parts[0].trimmed();
    bool ok = !baudText.isEmpty();
    // Every character must be an ASCII digit, so signs, inner spaces and non-ASCII digits that
    // QChar::isDigit accepts are all refused.
    for (QChar c : baudText)
        ok = ok && c.isDigit() && c.unicode() < 128;
    const qulonglong baud = ok ? baudText.toULongLong(&ok) : 0;
    // Any rate from 1 to 4000000 parses; whether it is a standard rate is left to unusableReason.
    if (!ok || baud == 0 || baud > 4000000)
        return fail(why, QStringLiteral("invalid baud rate \"%1\"").arg(baudText));
    s.BaudRate = quint32(baud);

    const QString parity = parts[1].trimmed().toLower();
    static const QString letters = QStringLiteral("noems");
    // A single letter, case-insensitive: "E" is taken, "none" is refused.
    if (parity.size() != 1 || !letters.contains(parity))
        return fail(why, QStringLiteral("invalid parity \"%1\" (n, o, e, m or s)").arg(parts[1]));
    s.Parity = quint8(letters.indexOf(parity));
    // n o e m s -> 0 none, 1 odd, 2 even, 3 mark, 4 space
    s.fParity = s.Parity != 0;

    const QString data = parts[2].trimmed();
    // Only one character, from '5' to '8'.
    if (data.size() != 1 || data[0] < QLatin1Char('5') || data[0] > QLatin1Char('8'))
        return fail(why, QStringLiteral("invalid data bits \"%1\" (5 to 8)").arg(parts[2]));
    s.ByteSize = quint8(data[0].unicode() - '0');

    const QString stop = parts[3].trimmed();
    // Exact strings only: "1.0" or "2.0" is refused.
    if (stop == QLatin1String("1"))
        s.StopBits = 0;
    else if (stop == QLatin1String("1.5"))
        s.StopBits = 1;
    else if (stop == QLatin1String("2"))
        s.StopBits = 2;
    else
        return fail(why, QStringLiteral("invalid stop bits \"%1\" (1, 1.5 or 2)").arg(parts[3]));

    // Fields that are each valid can still frame badly: "9600,n,5,2" fails here.
    if (!isValidCombination(s))
        return fail(why, QStringLiteral("%1 cannot be used").arg(describeFraming(s)));
    // out is left untouched on every failure.
    if (out)
        *out = s;
    return true;
}

QString settingsText(const LineSettings &s) {
    static const char letters[] = "noems";
    // A parity code above 4 is shown as '?' instead of reading past the letters.
    const QChar parity = s.Parity <= 4 ? QLatin1Char(letters[s.Parity]) : QLatin1Char('?');
    return QStringLiteral("%1,%2,%3,%4")
        .arg(s.BaudRate)
        .arg(parity)
        .arg(s.ByteSize)
        .arg(stopText(s.StopBits));
}

QString describeFraming(const LineSettings &s) {
    return QStringLiteral("%1 data bits with %2 stop bits")
        .arg(s.ByteSize)
        .arg(stopText(s.StopBits));
}

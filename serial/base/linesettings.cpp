/*
 * Checks, parses and prints the line settings of a port. parseSettingsText splits the text
 * "baud,parity,data,stop" into exactly four fields, checks each on its own, then checks the whole
 * with isValidCombination. settingsText and describeFraming print a block back, and unusableReason
 * joins the combination check with the rate table in rates.cpp.
 */
#include "serial/base/linesettings.h"

#include "serial/base/rates.h"

#include <QString>
#include <QStringList>

namespace {

// Two, and any value outside the enum, leave the switch and print "2".
QString stopText(StopBits stopBits) {
    switch (stopBits) {
    case StopBits::One:
        return QStringLiteral("1");
    case StopBits::OneAndHalf:
        return QStringLiteral("1.5");
    case StopBits::Two:
        break;
    }
    return QStringLiteral("2");
}

SerialError fail(const QString &text) {
    return makeError(SerialErrorKind::InvalidArgument, QString(), text);
}

} // namespace

bool isValidCombination(const LineSettings &s) {
    // The enums are compared by number because a cast can put any value in them.
    if (s.dataBits < 5 || s.dataBits > 8 || int(s.parity) > int(Parity::Space) ||
        int(s.stopBits) > int(StopBits::Two))
        return false;
    if (s.dataBits == 5 && s.stopBits == StopBits::Two)
        return false;
    if (s.dataBits > 5 && s.stopBits == StopBits::OneAndHalf)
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

QString unusableReason(const LineSettings &s) {
    if (!isValidCombination(s))
        return QStringLiteral("%1 cannot be used").arg(describeFraming(s));
    if (!isStandardRate(s.baud))
        return QStringLiteral("%1 baud is not a standard rate").arg(s.baud);
    return {};
}

Outcome<LineSettings> parseSettingsText(const QString &text) {
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return fail(
            QStringLiteral("settings \"%1\" need four fields: baud,parity,data,stop").arg(text));
    LineSettings s;
    const QString baudText = parts[0].trimmed();
    bool ok = !baudText.isEmpty();
    // Only ASCII digits pass, so a sign, a space or a digit from another script such as "٩" is
    // refused before toULongLong sees it.
    for (QChar c : baudText)
        ok = ok && c.isDigit() && c.unicode() < 128;
    const qulonglong baud = ok ? baudText.toULongLong(&ok) : 0;
    // Zero and anything above 4000000 are refused here, so the narrowing to quint32 below never
    // cuts the value.
    if (!ok || baud == 0 || baud > 4000000)
        return fail(QStringLiteral("invalid baud rate \"%1\"").arg(baudText));
    s.baud = quint32(baud);

    const QString parity = parts[1].trimmed().toLower();
    static const QString letters = QStringLiteral("noems");
    // The size test is needed because contains() also matches substrings: without it "no" or "em"
    // would pass as parity.
    if (parity.size() != 1 || !letters.contains(parity))
        return fail(QStringLiteral("invalid parity \"%1\" (n, o, e, m or s)").arg(parts[1]));
    s.parity = Parity(letters.indexOf(parity)); // n o e m s, in the enum's order
    // parityCheck comes from the parity letter, so parsed text can never ask for checking with
    // Parity::None.
    s.parityCheck = s.parity != Parity::None;

    const QString data = parts[2].trimmed();
    if (data.size() != 1 || data[0] < QLatin1Char('5') || data[0] > QLatin1Char('8'))
        return fail(QStringLiteral("invalid data bits \"%1\" (5 to 8)").arg(parts[2]));
    // A character from '5' to '8' gives 5 to 8: '7' gives 7.
    s.dataBits = data[0].unicode() - '0';

    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        s.stopBits = StopBits::One;
    else if (stop == QLatin1String("1.5"))
        s.stopBits = StopBits::OneAndHalf;
    else if (stop == QLatin1String("2"))
        s.stopBits = StopBits::Two;
    else
        return fail(QStringLiteral("invalid stop bits \"%1\" (1, 1.5 or 2)").arg(parts[3]));

    // Each field can pass its own check and the whole still fail here. For example, "9600,n,5,2"
    // is refused as 5 data bits with 2 stop bits.
    if (!isValidCombination(s))
        return fail(QStringLiteral("%1 cannot be used").arg(describeFraming(s)));
    return s;
}

QString settingsText(const LineSettings &s) {
    static const char letters[] = "noems";
    const int p = int(s.parity);
    // An out-of-range parity prints '?' instead of reading past the letters.
    const QChar parity = p <= int(Parity::Space) ? QLatin1Char(letters[p]) : QLatin1Char('?');
    return QStringLiteral("%1,%2,%3,%4")
        .arg(QString::number(s.baud), QString(parity), QString::number(s.dataBits),
             stopText(s.stopBits));
}

QString describeFraming(const LineSettings &s) {
    return QStringLiteral("%1 data bits with %2 stop bits")
        .arg(QString::number(s.dataBits), stopText(s.stopBits));
}

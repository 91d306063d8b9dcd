/*
 * Tests that ByteText::parse turns typed text back into bytes: a "<hh>" group of exactly two hex
 * digits becomes one byte, and any other character up to U+00FF becomes its Latin-1 byte. A
 * character with no byte fails the parse, and describe names it. A table-driven test pins the edge
 * cases of that grammar. A second test checks that whatever DisplayText::toDisplay shows parses
 * back to the bytes it came from. Neither test needs an application object.
 */
#include "portwin/bytetext.h"
#include "portwin/display.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

class TestByteText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void displayFormsReadBack();
};

void TestByteText::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("badAt"); // -1: every character has its byte
    QTest::addColumn<QString>("named");

    QTest::newRow("plain text") << u"AT+GMR"_s << "AT+GMR"_ba << -1 << QString();
    QTest::newRow("empty") << QString() << QByteArray() << -1 << QString();
    QTest::newRow("<0d>") << u"<0d>"_s << "\r"_ba << -1 << QString();
    QTest::newRow("<0D>") << u"<0D>"_s << "\r"_ba << -1 << QString();
    QTest::newRow("mixed case <aF>") << u"<aF>"_s << "\xaf"_ba << -1 << QString();
    QTest::newRow("as the Receive box shows it")
        << u"<02>QPW<03><0D><0A>"_s << "\x02QPW\x03\r\n"_ba << -1 << QString();
    QTest::newRow("<00> is a byte") << u"a<00>b"_s << QByteArray("a\0b", 3) << -1 << QString();
    QTest::newRow("< alone") << u"<"_s << "<"_ba << -1 << QString();
    QTest::newRow("<0G>") << u"<0G>"_s << "<0G>"_ba << -1 << QString();
    QTest::newRow("<0D at the end") << u"x<0D"_s << "x<0D"_ba << -1 << QString();
    // "<0D " has no closing ">" after its two digits, so it stays literal, and the scan still
    // finds the "<0A>" group that follows.
    QTest::newRow("<0D with no >") << u"<0D <0A>"_s << "<0D \n"_ba << -1 << QString();
    QTest::newRow("<<0D>>") << u"<<0D>>"_s << "<\r>"_ba << -1 << QString();
    QTest::newRow("one hex digit <A>") << u"<A>"_s << "<A>"_ba << -1 << QString();
    QTest::newRow("three hex digits <0DA>") << u"<0DA>"_s << "<0DA>"_ba << -1 << QString();
    // The "<" that "<3C>" decodes to does not start a new group with the "0D>" after it, so each
    // text character is read only once.
    QTest::newRow("<3C> is a literal <") << u"<3C>0D>"_s << "<0D>"_ba << -1 << QString();
    QTest::newRow("typed space and tab") << u"a b\t"_s << "a b\t"_ba << -1 << QString();
    QTest::newRow("Latin-1 top") << u"\u00ff\u00e9"_s << "\xff\xe9"_ba << -1 << QString();
    // Full-width digits are hex digits to QChar::digitValue, not here.
    QTest::newRow("full-width digit is no hex digit")
        << u"<\uff10D>"_s << QByteArray() << 1 << u"\"\uff10\" (U+FF10)"_s;
    QTest::newRow("euro sign") << u"ab\u20ac<0D>"_s << QByteArray() << 2
                               << u"\"\u20ac\" (U+20AC)"_s;
    // A character outside the 16-bit range counts as one character at index 1, not as two halves.
    QTest::newRow("a character beyond 16 bits is one")
        << u"x\U0001F600"_s << QByteArray() << 1 << u"\"\U0001F600\" (U+1F600)"_s;
    // Characters that cannot be shown, such as a lone surrogate or a zero-width space, are named
    // by their code alone, without quotes.
    QTest::newRow("lone surrogate by its code")
        << QString(QChar(0xD800)) << QByteArray() << 0 << u"U+D800"_s;
    QTest::newRow("invisible character by its code")
        << u"a\u200bb"_s << QByteArray() << 1 << u"U+200B"_s;
}

void TestByteText::parse() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(int, badAt);
    QFETCH(QString, named);
    const ByteText::Parsed p = ByteText::parse(text);
    QCOMPARE(p.ok(), badAt < 0);
    // On a failed parse the rows expect no bytes at all, not the bytes parsed before the bad
    // character.
    QCOMPARE(p.bytes, bytes);
    QCOMPARE(p.badAt, qsizetype(badAt));
    if (badAt >= 0)
        QCOMPARE(ByteText::describe(p.bad), named);
}

// What a box shows reads back as the bytes it came from: every byte alone,
// every pair of bytes, and random strings heavy in "<", hex digits and ">".
// The one exception is the bytes "<", hex, hex, ">", whose display is that of
// a single byte: they read back as that byte.
void TestByteText::displayFormsReadBack() {
    for (int b = 0; b < 256; ++b) {
        const QByteArray one(1, char(b));
        QCOMPARE(ByteText::parse(DisplayText::toDisplay(one)).bytes, one);
    }
    // All 65536 byte pairs; a mismatch names both bytes and the hex of what came back.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const QByteArray two{char(a), char(b)};
            const QByteArray back = ByteText::parse(DisplayText::toDisplay(two)).bytes;
            if (back != two)
                QFAIL(qPrintable(u"bytes %1 %2 read back as %3"_s.arg(a).arg(b).arg(
                    QString::fromLatin1(back.toHex(' ')))));
        }
    }
    // The bytes as the box's text would read them, group by group.
    static const QRegularExpression group(u"<([0-9A-Fa-f]{2})>"_s);
    // Weighted toward "<", ">" and hex digits so that groups form often; "G" and the space are the
    // near misses.
    const char alphabet[] = {'<', '>', '0', 'D', 'a', 'f', 'G', '\r', ' ', '\x3c', '\xff', '~'};
    // The fixed seed makes every round the same on each run.
    QRandomGenerator rng(31);
    int ambiguous = 0;
    for (int round = 0; round < 20000; ++round) {
        // bounded's upper end is exclusive, so lengths run from 1 to 23.
        QByteArray bytes(rng.bounded(1, 24), Qt::Uninitialized);
        for (char &c : bytes)
            c = rng.bounded(4) == 0 ? char(rng.bounded(256))
                                    : alphabet[rng.bounded(int(sizeof alphabet))];
        // Expected result: the raw bytes with each literal "<hh>" group collapsed to the byte it
        // spells, so the six bytes "a<0D>b" become the three bytes "a", 0x0D, "b".
        QByteArray want;
        const QString latin = QString::fromLatin1(bytes);
        qsizetype i = 0;
        for (auto m = group.globalMatch(latin); m.hasNext();) {
            const auto hit = m.next();
            want += bytes.mid(i, hit.capturedStart() - i);
            want += char(hit.captured(1).toInt(nullptr, 16));
            i = hit.capturedEnd();
        }
        want += bytes.mid(i);
        // Counts the rounds where the raw bytes themselves held a group.
        ambiguous += want != bytes;
        const QByteArray back = ByteText::parse(DisplayText::toDisplay(bytes)).bytes;
        if (back != want)
            QFAIL(qPrintable(u"%1 read back as %2"_s.arg(QString::fromLatin1(bytes.toHex(' ')),
                                                         QString::fromLatin1(back.toHex(' ')))));
    }
    // Fails if no round reached the exception case, since then the comparison above tested less
    // than it claims.
    QVERIFY2(ambiguous > 0, "the random strings reached the ambiguous case");
}

// Runs the tests without creating a QApplication.
QTEST_APPLESS_MAIN(TestByteText)
#include "tst_bytetext.moc"

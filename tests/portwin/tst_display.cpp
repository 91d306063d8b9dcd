/*
 * Checks how DisplayText turns raw bytes into display text, how it caps the history and how it
 * picks the tail a box shows. In the byte rows, bytes 33 to 125 appear as themselves, and others
 * appear as an upper-case hex pair in angle brackets. Table-driven slots pin single bytes, history
 * cuts and box tails. Two slots with fixed seeds compare the fast paths, tailDisplay and
 * appendDisplayToHistory, against converting everything and then cutting, so any failure repeats.
 */
#include "portwin/display.h"

#include <QRandomGenerator>
#include <QTest>

class TestDisplay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void byteForm_data();
    void byteForm();
    void runningLine();
    void historyCut_data();
    void historyCut();
    void boxTail_data();
    void boxTail();
    void tailDisplayMatchesFullConversion();
    void inPlaceAppendMatchesTheRule();
};

// The rows bracket the plain range: 32 and 126, just outside it, give hex groups, while 33 and 125
// give the character itself.
void TestDisplay::byteForm_data() {
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("form");
    QTest::newRow("NUL") << 0 << QStringLiteral("<00>");
    QTest::newRow("LF") << 10 << QStringLiteral("<0A>");
    QTest::newRow("CR") << 13 << QStringLiteral("<0D>");
    QTest::newRow("space is hex") << 32 << QStringLiteral("<20>");
    QTest::newRow("! is plain") << 33 << QStringLiteral("!");
    QTest::newRow("letter") << 65 << QStringLiteral("A");
    QTest::newRow("} is plain") << 125 << QStringLiteral("}");
    QTest::newRow("tilde is hex") << 126 << QStringLiteral("<7E>");
    QTest::newRow("DEL") << 127 << QStringLiteral("<7F>");
    QTest::newRow("high byte upper-case") << 0xAB << QStringLiteral("<AB>");
    QTest::newRow("255") << 255 << QStringLiteral("<FF>");
}

void TestDisplay::byteForm() {
    QFETCH(int, byte);
    QFETCH(QString, form);
    QCOMPARE(DisplayText::byteForm(uchar(byte)), form);
    // A one-byte array must convert to the same form as byteForm.
    QCOMPARE(DisplayText::toDisplay(QByteArray(1, char(byte))), form);
}

void TestDisplay::runningLine() {
    QCOMPARE(DisplayText::toDisplay("AB\r\n"), QStringLiteral("AB<0D><0A>"));
    QString out = QStringLiteral("x");
    // The explicit length of 3 keeps the leading NUL in the view; the existing "x" must stay in
    // front of the appended text.
    DisplayText::appendDisplay(out, QByteArrayView("\x00~}", 3));
    QCOMPARE(out, QStringLiteral("x<00><7E>}"));
}

void TestDisplay::historyCut_data() {
    QTest::addColumn<QString>("history");
    QTest::addColumn<QString>("piece");
    QTest::addColumn<QString>("expected");

    QString h2046;
    for (int i = 0; i < 2046; ++i)
        h2046 += QLatin1Char(char('a' + i % 26));
    // 2046 plus 4 makes 2050 characters, two over the 2048 limit, so the two oldest go.
    QTest::newRow("2046 + <07> drops two oldest")
        << h2046 << QStringLiteral("<07>") << h2046.mid(2) + QStringLiteral("<07>");

    QString h2040 = h2046.left(2040);
    // 2040 plus 12 makes 2052, four over the limit, so 2040 - 4 = 2036 old characters stay.
    QTest::newRow("2040 + 12 keeps last 2036 old")
        << h2040 << QStringLiteral("<01><02><03>")
        << h2040.right(2036) + QStringLiteral("<01><02><03>");

    // Each of the 600 bytes becomes four characters, 2400 in all, so only the last 2048 of the
    // piece survive and nothing of the history.
    QString big = DisplayText::toDisplay(QByteArray(600, '\x01'));
    QTest::newRow("piece longer than limit replaces all") << h2046 << big << big.right(2048);

    QString exact(2048, QLatin1Char('Z'));
    QTest::newRow("piece of exactly the limit") << h2046 << exact << exact;
    QTest::newRow("fits without cut")
        << QStringLiteral("ab") << QStringLiteral("c") << QStringLiteral("abc");
    QTest::newRow("empty piece keeps history") << h2040 << QString() << h2040;
}

void TestDisplay::historyCut() {
    QFETCH(QString, history);
    QFETCH(QString, piece);
    QFETCH(QString, expected);
    DisplayText::appendToHistory(history, piece);
    QCOMPARE(history.size(), expected.size());
    QCOMPARE(history, expected);
}

void TestDisplay::boxTail_data() {
    QTest::addColumn<int>("historyLength");
    QTest::addColumn<int>("visible");
    QTest::addColumn<int>("firstShown"); // 1-based index of the first character shown
    QTest::addColumn<int>("shown");
    // The last 312 of 500 characters start at 500 - 312 + 1 = 189.
    QTest::newRow("500 in 312 shows 189..500") << 500 << 312 << 189 << 312;
    QTest::newRow("200 in 312 shows all") << 200 << 312 << 1 << 200;
    QTest::newRow("exact fit") << 312 << 312 << 1 << 312;
    QTest::newRow("visible 0 shows nothing") << 500 << 0 << 1 << 0;
    QTest::newRow("negative visible shows nothing") << 500 << -5 << 1 << 0;
}

void TestDisplay::boxTail() {
    QFETCH(int, historyLength);
    QFETCH(int, visible);
    QFETCH(int, firstShown);
    QFETCH(int, shown);
    QString history;
    for (int i = 0; i < historyLength; ++i)
        history += QLatin1Char(char(33 + i % 90));
    QCOMPARE(DisplayText::boxTail(history, visible), history.mid(firstShown - 1, shown));
}

// The fast tail must equal converting everything and cutting, including a cut
// inside a hex group and limits near the chunk's own length.
void TestDisplay::tailDisplayMatchesFullConversion() {
    QRandomGenerator rng(20240611);
    // Limits 1 to 7 can cut inside or beside a four-character hex group, 2047 to 2049 sit around
    // the history limit, and 100000 is more than any chunk here converts to (at most 2999 x 4).
    const qsizetype limits[] = {0, 1, 2, 3, 4, 5, 7, 2047, 2048, 2049, 100000};
    for (int round = 0; round < 400; ++round) {
        // The first 200 rounds use chunks under 40 bytes; later ones use up to 2999.
        const int len = int(rng.bounded(round < 200 ? 40 : 3000));
        const int mode = round % 3; // 0 mixed, 1 mostly hex, 2 mostly plain
        QByteArray bytes(len, Qt::Uninitialized);
        for (char &c : bytes) {
            const quint32 r = rng.bounded(256);
            // Mode 1 gives bytes 0 to 33, nearly all shown as hex; mode 2 gives plain bytes 33 to
            // 125 nine times in ten.
            c = char(mode == 1 ? (r % 34) : mode == 2 && r % 10 ? 33 + r % 93 : r);
        }
        const QString full = DisplayText::toDisplay(bytes);
        for (qsizetype limit : limits) {
            const QString fast = DisplayText::tailDisplay(bytes, limit);
            // QString::right returns the whole string when the limit exceeds its size.
            if (fast != full.right(limit))
                QFAIL(qPrintable(QStringLiteral("round %1, length %2, limit %3")
                                     .arg(round)
                                     .arg(len)
                                     .arg(limit)));
        }
    }
}

// Writing into the history's own buffer must give exactly the history rule,
// and must not write through into a copy that shares the buffer (the box and
// assistive technology hold such copies).
void TestDisplay::inPlaceAppendMatchesTheRule() {
    QRandomGenerator rng(20261212);
    const int limits[] = {1, 3, 4, 5, 64, 2048};
    for (int limit : limits) {
        QString fast, rule;
        qint64 dropped = 0, appended = 0; // the running count the boxes rely on
        for (int round = 0; round < 300; ++round) {
            // When round % 7 is 0, a chunk of up to 1199 bytes can by itself outgrow the smaller
            // limits.
            const int len = int(rng.bounded(round % 7 ? 20 : 1200));
            QByteArray bytes(len, Qt::Uninitialized);
            for (char &c : bytes)
                c = char(rng.bounded(256));
            const QString before = fast; // shares fast's buffer
            // A deep copy, so a write through the shared buffer shows up as before differing from
            // beforeCopy.
            const QString beforeCopy(before.data(), before.size());
            // The return value counts characters cut from the front; dropped plus the current size
            // must equal every character ever appended.
            dropped += DisplayText::appendDisplayToHistory(fast, bytes, limit);
            appended += DisplayText::toDisplay(bytes).size();
            // The reference converts only the tail the limit can keep, then applies the history
            // rule with the same limit.
            DisplayText::appendToHistory(rule, DisplayText::tailDisplay(bytes, limit), limit);
            if (fast != rule || before != beforeCopy || dropped + fast.size() != appended)
                QFAIL(qPrintable(QStringLiteral("limit %1, round %2, chunk of %3")
                                     .arg(limit)
                                     .arg(round)
                                     .arg(len)));
        }
    }
}

// No application object is created, since these tests only handle strings.
QTEST_APPLESS_MAIN(TestDisplay)
#include "tst_display.moc"

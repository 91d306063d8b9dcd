/*
 * Checks TextSelection in two ways: how a selection follows its characters as the history window
 * slides forward, and how wordAt splits a line into words that treat bracketed groups like <0D> as
 * single units. The selection cases set a window at absolute offset 100, select backwards, then
 * move the window's start by `more` and check that the selection is kept or dropped. The wordAt
 * cases map a cursor index to the [first, last) span that comes back.
 */
#include "portwin/textselection.h"

#include <QTest>

class TestTextSelection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void followsTheText_data();
    void followsTheText();
    void wordAt_data();
    void wordAt();
};

void TestTextSelection::followsTheText_data() {
    // A 2048-character history: 100 characters have left it so far. The user
    // selects [from, to) of it; then `more` characters arrive and as many leave.
    QTest::addColumn<qsizetype>("from");
    QTest::addColumn<qsizetype>("to");
    QTest::addColumn<qint64>("more");
    QTest::addColumn<bool>("kept");
    QTest::newRow("new bytes at the end only")
        << qsizetype(500) << qsizetype(510) << qint64(8) << true;
    // With more = 500 the window now starts at 600, exactly the selection's start, so startIn
    // becomes 0 and the selection is still kept.
    QTest::newRow("text moves to the very front")
        << qsizetype(500) << qsizetype(510) << qint64(500) << true;
    // One more character: the window starts at 601, past the start at 600, so the whole selection
    // is dropped rather than cut short.
    QTest::newRow("first character leaves")
        << qsizetype(500) << qsizetype(510) << qint64(501) << false;
    QTest::newRow("all of it long gone")
        << qsizetype(0) << qsizetype(2048) << qint64(5000) << false;
    QTest::newRow("selection of the front, nothing arrives")
        << qsizetype(0) << qsizetype(4) << qint64(0) << true;
}

void TestTextSelection::followsTheText() {
    QFETCH(qsizetype, from);
    QFETCH(qsizetype, to);
    QFETCH(qint64, more);
    QFETCH(bool, kept);
    TextSelection s;
    s.setWindow(100, 2048);
    // The anchor comes after the cursor here, yet startIn and endIn still come out in order.
    s.select(100 + to, 100 + from); // dragged backwards
    QCOMPARE(s.startIn(), from);
    QCOMPARE(s.endIn(), to);
    s.setWindow(100 + more, 2048);
    QCOMPARE(s.isEmpty(), !kept);
    if (kept) {
        // Still on the same characters, now nearer the front.
        QCOMPARE(s.start(), 100 + from);
        QCOMPARE(s.startIn(), from - more);
        QCOMPARE(s.endIn(), to - more);
    }
}

void TestTextSelection::wordAt_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("at");
    QTest::addColumn<QString>("word");
    const QString boot = QStringLiteral("Linux<20>version<20>6.1.0-rc1<0D><0A>login:");
    QTest::newRow("word before a space group") << boot << 2 << QStringLiteral("Linux");
    QTest::newRow("word between groups") << boot << 12 << QStringLiteral("version");
    QTest::newRow("dotted number") << boot << 21 << QStringLiteral("6.1.0");
    // The '-' ends "6.1.0" and is a word by itself, while each '.' stays inside the number.
    QTest::newRow("dash ends a word") << boot << 25 << QStringLiteral("-");
    QTest::newRow("on a group's bracket") << boot << 32 << QStringLiteral("<0D>");
    QTest::newRow("on a group's digit") << boot << 35 << QStringLiteral("<0A>");
    QTest::newRow("word after groups") << boot << 40 << QStringLiteral("login");
    QTest::newRow("colon alone") << boot << 42 << QStringLiteral(":");
    QTest::newRow("letters right after a group")
        << QStringLiteral("<0D>AB") << 4 << QStringLiteral("AB");
    QTest::newRow("hex letters are not a group without brackets")
        << QStringLiteral("0D>AB") << 0 << QStringLiteral("0D");
    // A group whose opening bracket was cut off is not treated as one unit, so position 2 gives
    // just "ok".
    QTest::newRow("text starting inside a cut group")
        << QStringLiteral("D>ok") << 2 << QStringLiteral("ok");
    // An index equal to the length gives an empty span.
    QTest::newRow("past the end") << QStringLiteral("ab") << 2 << QString();
}

void TestTextSelection::wordAt() {
    QFETCH(QString, text);
    QFETCH(int, at);
    QFETCH(QString, word);
    const auto [first, last] = TextSelection::wordAt(text, at);
    QCOMPARE(text.mid(first, last - first), word);
}

QTEST_APPLESS_MAIN(TestTextSelection)
#include "tst_textselection.moc"

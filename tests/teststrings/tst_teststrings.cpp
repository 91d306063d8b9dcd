/*
 * Widget-free tests of the `TestStrings` helpers and of `DefineStringsModel`, run with no
 * application object. `StringsSession` copies a key table into an editing copy and lets the model
 * work on that copy. It carries the text box as a plain string and copies the edit back on
 * `finish()` unless the model's `nStatus` is -1. The tests cover defaults, function-key mapping,
 * text to bytes, LF and CR LF between box and entry, and the model's behaviour on OK, Cancel, the
 * close box and key switching.
 */
#include "teststrings/teststrings.h"

#include <QTest>
#include <QtCore/qnamespace.h>

namespace {

// Options/Strings around the model: copy in, run the dialog, copy back unless
// cancelled.
struct StringsSession {
    KeyStringTable &keys;
    KeyStringTable edit;
    // `edit` is declared before `model`, so it is already constructed when `model` binds to it.
    // Reordering these members would hand the model an unconstructed table.
    DefineStringsModel model{edit};
    QString box;

    explicit StringsSession(KeyStringTable &k) : keys(k), edit(k) { box = model.load(); }
    // The model stores the current box text for the key being left and returns the new key's text.
    void select(int i) { box = model.selectKey(i, box); }
    void finish() {
        // With neither `ok` nor `cancel` (the close box), `nStatus` stays 0 and the copy, with
        // whatever switching stored, is taken over.
        if (model.nStatus != -1)
            keys = edit;
    }
};

} // namespace

class TestTestStrings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    void functionKeys_data();
    void functionKeys();
    void toBytes_data();
    void toBytes();
    void boxText_data();
    void boxText();
    void dialogModel();
};

void TestTestStrings::defaults() {
    const KeyStringTable t = TestStrings::defaults();
    QCOMPARE(t(1), QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    QCOMPARE(t(2), QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    QCOMPARE(t(3), QStringLiteral("1234567890"));
    QCOMPARE(t(4), QString(50, QLatin1Char('U')));
    for (int i = 5; i <= 12; ++i)
        QVERIFY(t(i).isEmpty());
}

// Modifiers do not change the index. Only F1..F12 map to 1..12, and anything else gives 0.
void TestTestStrings::functionKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("index");
    QTest::newRow("F1") << int(Qt::Key_F1) << 1;
    QTest::newRow("F12") << int(Qt::Key_F12) << 12;
    QTest::newRow("Shift+F2") << (Qt::ShiftModifier | Qt::Key_F2).toCombined() << 2;
    QTest::newRow("Ctrl+Alt+F7")
        << (Qt::ControlModifier | Qt::AltModifier | Qt::Key_F7).toCombined() << 7;
    QTest::newRow("F13 is not a string key") << int(Qt::Key_F13) << 0;
    QTest::newRow("letter") << int(Qt::Key_A) << 0;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << 0;
}

void TestTestStrings::functionKeys() {
    QFETCH(int, key);
    QFETCH(int, index);
    QCOMPARE(TestStrings::functionKeyIndex(key), index);
}

// Each character at or below 0xFF becomes that byte. Any other is left out and counted, and a
// surrogate pair counts as a single character.
void TestTestStrings::toBytes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("dropped");
    QTest::newRow("ascii") << QStringLiteral("Hi!") << QByteArray("Hi!") << 0;
    QTest::newRow("line break") << QStringLiteral("a\r\nb") << QByteArray("a\r\nb") << 0;
    QTest::newRow("NUL and 255") << QString(QChar(0)) + QChar(0xFF) << QByteArray("\x00\xFF", 2)
                                 << 0;
    QTest::newRow("latin-1 letter") << QString(QChar(0xE9)) << QByteArray("\xE9") << 0;
    QTest::newRow("euro left out")
        << QString(QChar(0x20AC)) + QLatin1Char('x') << QByteArray("x") << 1;
    QTest::newRow("surrogate pair is one character")
        << QString::fromUcs4(U"a\U0001F600b") << QByteArray("ab") << 1;
}

void TestTestStrings::toBytes() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(int, dropped);
    // Starting at -1 shows whether `toBytes` wrote the count at all.
    int lost = -1;
    QCOMPARE(TestStrings::toBytes(text, &lost), bytes);
    QCOMPARE(lost, dropped);
    // Without the counter the bytes are the same.
    QCOMPARE(TestStrings::toBytes(text), bytes);
}

void TestTestStrings::boxText_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("entry");
    QTest::newRow("plain") << QStringLiteral("abc") << QStringLiteral("abc");
    QTest::newRow("two lines") << QStringLiteral("ab\ncd") << QStringLiteral("ab\r\ncd");
    QTest::newRow("trailing and blank lines")
        << QStringLiteral("\n\nx\n") << QStringLiteral("\r\n\r\nx\r\n");
    QTest::newRow("empty") << QString() << QString();
}

// Box text uses LF and entries use CR LF, and the conversion must hold both ways.
void TestTestStrings::boxText() {
    QFETCH(QString, box);
    QFETCH(QString, entry);
    QCOMPARE(TestStrings::fromBoxText(box), entry);
    QCOMPARE(TestStrings::toBoxText(entry), box);
    // A CR LF already there is not doubled.
    QCOMPARE(TestStrings::fromBoxText(entry), entry);
}

void TestTestStrings::dialogModel() {
    const KeyStringTable start = TestStrings::defaults();

    { // opens on F1
        KeyStringTable keys = start;
        StringsSession s(keys);
        QCOMPARE(s.box, QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
        QCOMPARE(s.model.nCurrentKey, qint16(1));
        QCOMPARE(s.model.nStatus, qint16(0));
    }
    { // F5 edited and OK
        KeyStringTable keys = start;
        StringsSession s(keys);
        s.select(5);
        QVERIFY(s.box.isEmpty());
        // Set directly with CR LF, `ok()` must store the text as it is.
        s.box = QStringLiteral("ping\r\n");
        s.model.ok(s.box);
        s.finish();
        QCOMPARE(keys(5), QStringLiteral("ping\r\n"));
        QCOMPARE(keys(1), start(1));
    }
    { // edits on two keys, then Cancel
        KeyStringTable keys = start;
        StringsSession s(keys);
        s.select(5);
        s.box = QStringLiteral("five");
        s.select(6);
        s.box = QStringLiteral("six");
        // `cancel()` sets `nStatus` to -1, so `finish()` leaves `keys` untouched even though the
        // edit holds "five".
        s.model.cancel();
        s.finish();
        QCOMPARE(s.model.nStatus, qint16(-1));
        QCOMPARE(keys(5), QString());
        QCOMPARE(keys(6), QString());
    }
    { // close box: only what switching stored survives
        KeyStringTable keys = start;
        StringsSession s(keys);
        s.select(5);
        s.box = QStringLiteral("five");
        s.select(6);
        s.box = QStringLiteral("six");
        // "five" was stored by the switch to F6, while "six" only ever sat in the box.
        s.finish();
        QCOMPARE(keys(5), QStringLiteral("five"));
        QCOMPARE(keys(6), QString());
    }
    { // switching away and back loses nothing
        KeyStringTable keys = start;
        StringsSession s(keys);
        s.select(3);
        QCOMPARE(s.box, QStringLiteral("1234567890"));
        s.select(1);
        QCOMPARE(s.box, start(1));
        s.model.ok(s.box);
        s.finish();
        // Compares the whole table, not only the keys touched.
        QCOMPARE(keys.s, start.s);
    }
    { // emptied entry
        KeyStringTable keys = start;
        StringsSession s(keys);
        s.box.clear();
        s.model.ok(s.box);
        s.finish();
        QVERIFY(keys(1).isEmpty());
    }
    { // a key outside 1..12 changes nothing
        KeyStringTable keys = start;
        StringsSession s(keys);
        s.box = QStringLiteral("typed");
        // 13 is out of range, so the box keeps its typed text, the current key stays 1 and nothing
        // is stored.
        s.select(13);
        QCOMPARE(s.box, QStringLiteral("typed"));
        QCOMPARE(s.model.nCurrentKey, qint16(1));
        QCOMPARE(s.edit(1), start(1));
    }
}

QTEST_APPLESS_MAIN(TestTestStrings)
#include "tst_teststrings.moc"

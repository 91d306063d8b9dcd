/*
 * Checks a pure mapping from one key press to the bytes the port window sends. Each data row gives
 * a key code, its modifiers, the text the platform delivered and the line end chosen for Enter,
 * and expects three results: whether the key was consumed, the bytes, and how many characters
 * could not be sent. keys() fetches a row, calls keyBytes once and compares all three.
 */
#include "portwin/keybytes.h"

#include <QTest>

// QTest columns need a registered metatype, so without this addColumn<LineEnd> and QFETCH of
// LineEnd would not compile.
Q_DECLARE_METATYPE(LineEnd)

using namespace Qt::StringLiterals;

class TestKeyBytes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keys_data();
    void keys();
};

void TestKeyBytes::keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("mods");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("unsendable");
    QTest::addColumn<LineEnd>("enter"); // Options/Enter Sends
    // Shorthands for the modifier sets most rows repeat.
    const auto none = Qt::KeyboardModifiers();
    const auto ctrl = Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("letter") << int(Qt::Key_A) << none << u"a"_s << true << "a"_ba << 0
                            << LineEnd::CR;
    QTest::newRow("Backspace with text")
        << int(Qt::Key_Backspace) << none << u"\b"_s << true << "\b"_ba << 0 << LineEnd::CR;
    QTest::newRow("Backspace without text")
        << int(Qt::Key_Backspace) << none << QString() << true << "\b"_ba << 0 << LineEnd::CR;
    // Text is empty here, so the bytes must come from the key code alone; with LineEnd::CR, Return
    // gives 13.
    QTest::newRow("Enter without text")
        << int(Qt::Key_Return) << none << QString() << true << "\r"_ba << 0 << LineEnd::CR;
    QTest::newRow("keypad Enter without text")
        << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << QString() << true
        << "\r"_ba << 0 << LineEnd::CR;
    QTest::newRow("Tab without text")
        << int(Qt::Key_Tab) << none << QString() << true << "\t"_ba << 0 << LineEnd::CR;
    QTest::newRow("Escape without text")
        << int(Qt::Key_Escape) << none << QString() << true << "\x1b"_ba << 0 << LineEnd::CR;
    // Some platforms give Ctrl+letter no text; the control code goes out anyway.
    QTest::newRow("Ctrl+W without text")
        << int(Qt::Key_W) << Qt::KeyboardModifiers(Qt::ControlModifier) << QString() << true
        << "\x17"_ba << 0 << LineEnd::CR;
    QTest::newRow("Ctrl+W with text")
        << int(Qt::Key_W) << Qt::KeyboardModifiers(Qt::ControlModifier) << u"\x17"_s << true
        << "\x17"_ba << 0 << LineEnd::CR;
    // Not consumed and no bytes even though text "f" arrived: the Alt modifier wins over the text.
    QTest::newRow("Alt+letter is the menus'")
        << int(Qt::Key_F) << Qt::KeyboardModifiers(Qt::AltModifier) << u"f"_s << false
        << QByteArray() << 0 << LineEnd::CR;
    QTest::newRow("Shift alone") << int(Qt::Key_Shift) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                 << QString() << false << QByteArray() << 0 << LineEnd::CR;
    // U+00E9 fits in one byte, so it goes out as the single byte 0xE9.
    QTest::newRow("Latin-1 letter")
        << int(Qt::Key_Eacute) << none << u"\u00e9"_s << true << "\xe9"_ba << 0 << LineEnd::CR;
    // The raw code 0x20ac has no Qt::Key name. Of "x€y" the € has no single-byte form, so it is
    // dropped and counted once: bytes "xy", unsendable 1.
    QTest::newRow("no single-byte form")
        << 0x20ac << none << u"x\u20acy"_s << true << "xy"_ba << 1 << LineEnd::CR;

    // Only Enter follows the window's choice; the control codes stay theirs.
    QTest::newRow("Enter sends LF")
        << int(Qt::Key_Return) << none << u"\r"_s << true << "\n"_ba << 0 << LineEnd::LF;
    QTest::newRow("Enter sends CR LF")
        << int(Qt::Key_Return) << none << u"\r"_s << true << "\r\n"_ba << 0 << LineEnd::CRLF;
    QTest::newRow("keypad Enter sends CR LF")
        << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << u"\r"_s << true
        << "\r\n"_ba << 0 << LineEnd::CRLF;
    // Shift does not stop Enter from following the chosen line end: LF here gives byte 10.
    QTest::newRow("Shift+Enter sends LF")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier) << u"\r"_s << true
        << "\n"_ba << 0 << LineEnd::LF;
    // Same text "\r" as Enter, but the key is M with Ctrl, so the LF choice does not apply and 13
    // goes out.
    QTest::newRow("Ctrl+M stays 13")
        << int(Qt::Key_M) << ctrl << u"\r"_s << true << "\r"_ba << 0 << LineEnd::LF;
    QTest::newRow("Ctrl+M without text stays 13")
        << int(Qt::Key_M) << ctrl << QString() << true << "\r"_ba << 0 << LineEnd::CRLF;
    QTest::newRow("Ctrl+J stays 10")
        << int(Qt::Key_J) << ctrl << u"\n"_s << true << "\n"_ba << 0 << LineEnd::CRLF;
    QTest::newRow("Alt+Enter is the menus'")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::AltModifier) << u"\r"_s << false
        << QByteArray() << 0 << LineEnd::CRLF;
}

void TestKeyBytes::keys() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, mods);
    QFETCH(QString, text);
    QFETCH(bool, consumed);
    QFETCH(QByteArray, bytes);
    QFETCH(int, unsendable);
    QFETCH(LineEnd, enter);
    // One call per row, and the same call handles every case above.
    const KeyBytes kb = keyBytes(key, mods, text, enter);
    QCOMPARE(kb.consumed, consumed);
    QCOMPARE(kb.bytes, bytes);
    QCOMPARE(kb.unsendable, unsendable);
}

// No application object is created, so keyBytes runs here without an event loop or widgets.
QTEST_APPLESS_MAIN(TestKeyBytes)
#include "tst_keybytes.moc"

/*
 * GUI tests of the Define Strings dialog, driven by mouse clicks and key presses as a person would
 * use it. Each test builds a `KeyStringTable` editing copy and hands it to the dialog. It then
 * checks what that copy holds after key switches and each way of ending the dialog. Where the
 * dialog is opened through the port window, `Modal::runner()` is replaced by a lambda that shows
 * the dialog, works it and returns its result. `cleanup()` clears that lambda after every test so
 * that none keeps references to a finished test's locals.
 */
#include "tests/portwin/portwindowfixture.h"

#include "teststrings/definestrings.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

// Types into the box as a person does: select all, then the new text.
void retype(DefineStrings &d, const QString &text) {
    // Focus and select-all come before Delete so the whole old text goes. `keyClicks` then types
    // character by character, so the box's own key handling runs on each one.
    d.StringValue->setFocus();
    d.StringValue->selectAll();
    QTest::keyClick(d.StringValue, Qt::Key_Delete);
    QTest::keyClicks(d.StringValue, text);
}

void selectKey(DefineStrings &d, int i) {
    // A real click, not `setChecked`, so the dialog's own handler runs: it stores the box text for
    // the key being left and loads the chosen key's text.
    QTest::mouseClick(d.Key[i], Qt::LeftButton);
}

// Ends the dialog the way the row names.
void finish(DefineStrings &d, const QString &how) {
    // A name matching no branch ends nothing, and the dialog stays open.
    if (how == u"OK"_s)
        QTest::mouseClick(d.OKButton, Qt::LeftButton);
    else if (how == u"Cancel"_s)
        QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    else if (how == u"Escape in box"_s)
        QTest::keyClick(d.StringValue, Qt::Key_Escape);
    else if (how == u"Escape on button"_s)
        QTest::keyClick(d.OKButton, Qt::Key_Escape);
    else if (how == u"Enter in box"_s)
        QTest::keyClick(d.StringValue, Qt::Key_Return);
    else if (how == u"close box"_s)
        d.close();
}

} // namespace

class tst_DefineStrings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after every test function and every data row.
    void cleanup() { Modal::runner() = nullptr; }

    void loadShowsF1();
    void endings_data();
    void endings();
    void switchingLosesNothing();
    void lineBreaks();
    void throughThePortWindow_data();
    void throughThePortWindow();
    void twoLineEntryIsSentAsCrLf();
    void tabOrderFollowsSelectedKey_data();
    void tabOrderFollowsSelectedKey();
    void everyByteValueSurvivesTheBox_data();
    void everyByteValueSurvivesTheBox();
    void longPasteIsCutWithAMessage();
};

// The dialog is never shown: F1 is selected, its text is in the box and `nStatus` is 0 straight
// from the constructor.
void tst_DefineStrings::loadShowsF1() {
    KeyStringTable edit = TestStrings::defaults();
    DefineStrings d(edit);
    QCOMPARE(d.windowTitle(), u"Define Strings"_s);
    QVERIFY(d.Key[1]->isChecked());
    for (int i = 2; i <= 12; ++i)
        QVERIFY(!d.Key[i]->isChecked());
    QCOMPARE(d.StringValue->toPlainText(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s);
    QCOMPARE(d.nStatus(), qint16(0));
}

void tst_DefineStrings::endings_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("f5");
    QTest::addColumn<QString>("f6");
    QTest::addColumn<bool>("accepted");

    // F5 edited, then F6 selected and edited, then the dialog ends.
    QTest::newRow("OK") << u"OK"_s << 0 << u"five"_s << u"six"_s << true;
    QTest::newRow("Enter in the box presses OK")
        << u"Enter in box"_s << 0 << u"five"_s << u"six"_s << true;
    QTest::newRow("Escape in the box accepts")
        << u"Escape in box"_s << 0 << u"five"_s << u"six"_s << true;
    QTest::newRow("Escape elsewhere accepts")
        << u"Escape on button"_s << 0 << u"five"_s << u"six"_s << true;
    // The editing copy still holds "five" here, stored by the switch to F6. The window takes
    // nothing over because `nStatus` is -1.
    QTest::newRow("Cancel") << u"Cancel"_s << -1 << u"five"_s << u"six"_s << false;
    // The close box runs neither button: what switching stored stays, the text
    // still in the box does not.
    QTest::newRow("close box") << u"close box"_s << 0 << u"five"_s << QString() << false;
}

// Trace: F5 is selected and "five" typed. Selecting F6 stores "five" into `edit(5)` and shows F6's
// empty default. "six" is then typed and the row's ending decides whether it is stored too.
void tst_DefineStrings::endings() {
    QFETCH(QString, how);
    QFETCH(int, status);
    QFETCH(QString, f5);
    QFETCH(QString, f6);
    QFETCH(bool, accepted);
    KeyStringTable edit = TestStrings::defaults();
    DefineStrings d(edit);
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));

    selectKey(d, 5);
    QVERIFY(d.Key[5]->isChecked());
    retype(d, u"five"_s);
    selectKey(d, 6);
    QCOMPARE(d.StringValue->toPlainText(), QString());
    retype(d, u"six"_s);
    finish(d, how);

    // Every ending in the table, the close box included, hides the dialog.
    QVERIFY(!d.isVisible());
    QCOMPARE(int(d.nStatus()), status);
    QCOMPARE(d.result() == QDialog::Accepted, accepted);
    // The editing copy; the window takes it over unless nStatus is -1.
    QCOMPARE(edit(5), f5);
    // With Cancel the editing copy's F6 is not checked, since the window discards the whole copy.
    if (status != -1)
        QCOMPARE(edit(6), f6);
    // F1 was never selected, so every row must leave it at its default.
    QCOMPARE(edit(1), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s);
}

// Switching away and back keeps each key's text, and an emptied entry is stored as empty rather
// than left at its old text.
void tst_DefineStrings::switchingLosesNothing() {
    KeyStringTable edit = TestStrings::defaults();
    DefineStrings d(edit);
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    selectKey(d, 3);
    QCOMPARE(d.StringValue->toPlainText(), u"1234567890"_s);
    selectKey(d, 1);
    QCOMPARE(d.StringValue->toPlainText(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s);
    selectKey(d, 1); // the selected key again: the box keeps its text
    QCOMPARE(d.StringValue->toPlainText(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s);
    // The empty box is stored for F1 by the switch to F4 that follows.
    retype(d, QString());
    selectKey(d, 4);
    QCOMPARE(d.StringValue->toPlainText(), QString(50, u'U'));
    finish(d, u"OK"_s);
    QCOMPARE(edit(1), QString()); // emptied: F1 now sends nothing
    QCOMPARE(edit(3), u"1234567890"_s);
    QCOMPARE(edit(4), QString(50, u'U'));
}

// Ctrl+Return inserts a line break. The box shows it as LF, while the stored entry holds CR LF
// ("ab\r\ncd"). Selecting the key again turns it back into two lines.
void tst_DefineStrings::lineBreaks() {
    KeyStringTable edit = TestStrings::defaults();
    DefineStrings d(edit);
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    selectKey(d, 7);
    d.StringValue->setFocus();
    QTest::keyClicks(d.StringValue, u"ab"_s);
    QTest::keyClick(d.StringValue, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(d.isVisible()); // Ctrl+Enter is a line break, not OK
    QTest::keyClicks(d.StringValue, u"cd"_s);
    QCOMPARE(d.StringValue->toPlainText(), u"ab\ncd"_s);
    selectKey(d, 8);
    QCOMPARE(edit(7), u"ab\r\ncd"_s);
    selectKey(d, 7);
    QCOMPARE(d.StringValue->toPlainText(), u"ab\ncd"_s); // shown as two lines again
    // A count of 2 shows the CR did not come back as an extra line.
    QCOMPARE(d.StringValue->document()->lineCount(), 2);
    QTest::keyClick(d.StringValue, Qt::Key_Enter); // keypad Enter presses OK too
    QVERIFY(!d.isVisible());
    QCOMPARE(edit(7), u"ab\r\ncd"_s);
}

void tst_DefineStrings::throughThePortWindow_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("takenOver");
    QTest::newRow("OK") << u"OK"_s << true;
    QTest::newRow("Escape") << u"Escape in box"_s << true;
    QTest::newRow("Cancel") << u"Cancel"_s << false;
}

// The runner lambda stands in for modal execution. It drives a `DefineStrings` the same way
// `endings()` does and rejects any other dialog. `shown` shows that exactly one dialog ran.
// Afterwards F5 followed by "#" sends "Hi!#" when the edit was taken over. Otherwise only "#" is
// sent, because F5's default is empty.
void tst_DefineStrings::throughThePortWindow() {
    QFETCH(QString, how);
    QFETCH(bool, takenOver);
    Pty pty;
    QVERIFY(pty.ok());
    PortMap::setCurrent({{1, pty.slave}});
    Frame f;
    MDIChild1 *w = f.open(1);
    int shown = 0;
    Modal::runner() = [&](QDialog *dlg) {
        auto *d = qobject_cast<DefineStrings *>(dlg);
        if (!d)
            return int(QDialog::Rejected);
        ++shown;
        d->show();
        selectKey(*d, 5);
        retype(*d, u"Hi!"_s);
        finish(*d, how);
        return d->result();
    };
    w->action("mnuOptionsStrings")->trigger();
    QCOMPARE(shown, 1);
    QCOMPARE(f.host.keys(5), takenOver ? u"Hi!"_s : QString());
    QCOMPARE(f.host.keys(1), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s);
    // After use the dialog is no longer a child of the port window or the main window.
    QVERIFY(!w->findChild<DefineStrings *>()); // unloaded after use
    QVERIFY(!f.main.findChild<DefineStrings *>());

    QTest::keyClick(w, Qt::Key_F5);
    QTest::keyClicks(w, u"#"_s);
    QTRY_COMPARE(pty.read(), takenOver ? QByteArray("Hi!#") : QByteArray("#"));
}

// A two-line entry typed in the dialog is stored as CR LF and sent on F2 as those two bytes. The
// transmit box then shows them as "<0D><0A>".
void tst_DefineStrings::twoLineEntryIsSentAsCrLf() {
    Pty pty;
    QVERIFY(pty.ok());
    PortMap::setCurrent({{1, pty.slave}});
    Frame f;
    MDIChild1 *w = f.open(1);
    Modal::runner() = [&](QDialog *dlg) {
        auto *d = qobject_cast<DefineStrings *>(dlg);
        if (!d)
            return int(QDialog::Rejected);
        d->show();
        selectKey(*d, 2);
        retype(*d, u"ab"_s);
        QTest::keyClick(d->StringValue, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClicks(d->StringValue, u"cd"_s);
        // A plain Return presses OK, so no separate ending is needed; `d->result()` reports the
        // acceptance.
        QTest::keyClick(d->StringValue, Qt::Key_Return);
        return d->result();
    };
    w->action("mnuOptionsStrings")->trigger();
    QCOMPARE(f.host.keys(2), u"ab\r\ncd"_s);
    QTest::keyClick(w, Qt::Key_F2);
    QTRY_COMPARE(pty.read(), QByteArray("ab\r\ncd"));
    QCOMPARE(w->transmitBox()->text(), u"ab<0D><0A>cd"_s);
}

void tst_DefineStrings::tabOrderFollowsSelectedKey_data() {
    QTest::addColumn<int>("key");
    // The first, a middle and the last function key.
    for (int key : {1, 5, 12})
        QTest::addRow("F%d selected", key) << key;
}

// OK, Cancel, the key group (one stop: the selected key), StringValue.
void tst_DefineStrings::tabOrderFollowsSelectedKey() {
    QFETCH(int, key);
    KeyStringTable edit = TestStrings::defaults();
    DefineStrings d(edit);
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    selectKey(d, key);
    d.OKButton->setFocus();
    // Starting from OK, four Tabs visit each stop once and wrap round to OK. The radio group
    // counts as a single stop: the checked key.
    const QList<QWidget *> wanted{d.CancelButton, d.Key[key], d.StringValue, d.OKButton};
    QList<QWidget *> forward;
    for (int i = 0; i < wanted.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward << QApplication::focusWidget();
    }
    QCOMPARE(forward, wanted);
    QList<QWidget *> backward;
    for (int i = 0; i < wanted.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        backward << QApplication::focusWidget();
    }
    // Backtab walks the same cycle in reverse, again ending on OK.
    QCOMPARE(backward, (QList<QWidget *>{d.StringValue, d.Key[key], d.CancelButton, d.OKButton}));
}

void tst_DefineStrings::everyByteValueSurvivesTheBox_data() {
    QTest::addColumn<int>("value");
    // One row for each of the 256 values 0x00..0xFF.
    for (int v = 0; v < 256; ++v)
        QTest::addRow("0x%02X", v) << v;
}

// A string goes into the box and comes back out through OK and through a
// key switch with each byte value it held, a lone CR or LF included.
void tst_DefineStrings::everyByteValueSurvivesTheBox() {
    QFETCH(int, value);
    // `QChar(char16_t(value))` is the Latin-1 code point, so `toBytes` must give back the very
    // byte with nothing dropped.
    const QString entry = u"a"_s + QChar(char16_t(value)) + u"z"_s;
    const QString alone = QString(QChar(char16_t(value)));
    KeyStringTable edit;
    edit(1) = entry;
    edit(2) = alone;
    DefineStrings d(edit);
    // Leaving F1 stores its box text, which must come back unchanged, CR and LF included. OK then
    // stores F2's lone character.
    selectKey(d, 2);
    QCOMPARE(edit(1), entry);
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
    QCOMPARE(edit(2), alone);
    int dropped = 0;
    QCOMPARE(TestStrings::toBytes(edit(1), &dropped), QByteArray("a") + char(value) + 'z');
    QCOMPARE(dropped, 0);
}

// The runner lambda records each message box's text and accepts it. Worked numbers for the first
// paste: F1 already holds 26 letters, so 200000 pasted 'x' are cut to 32767 - 26 = 32741 with one
// message. For the second, the entry starts at 32764 'y'. Pasting "1\n2\n3" adds '1' (32765) and
// one line break counting two (32767). The rest is cut with a second message, and "more" then adds
// nothing.
void tst_DefineStrings::longPasteIsCutWithAMessage() {
    KeyStringTable edit = TestStrings::defaults();
    DefineStrings d(edit);
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    QStringList messages;
    Modal::runner() = [&](QDialog *box) {
        if (auto *m = qobject_cast<QMessageBox *>(box))
            messages << m->text();
        return int(QDialog::Accepted);
    };
    const int limit = TestStrings::kMaxLength;
    QCOMPARE(limit, 32767);
    // The box's tooltip states the limit.
    QVERIFY(d.StringValue->toolTip().contains(u"32767"_s));

    // Far beyond the limit, one line: the box keeps the first characters.
    d.StringValue->setFocus();
    d.StringValue->moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(QString(200000, u'x'));
    d.StringValue->paste();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(u"32767"_s), qPrintable(messages.first()));
    QTest::mouseClick(d.OKButton, Qt::LeftButton);
    QCOMPARE(edit(1), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s + QString(limit - 26, u'x'));

    // Near the limit: a line break counts two (CR LF); once full, typing adds nothing.
    KeyStringTable edit2;
    edit2(1) = QString(limit - 3, u'y');
    DefineStrings d2(edit2);
    d2.show();
    QVERIFY(QTest::qWaitForWindowActive(&d2));
    d2.StringValue->setFocus();
    d2.StringValue->moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(u"1\n2\n3"_s);
    d2.StringValue->paste();
    QCOMPARE(messages.size(), 2);
    QTest::keyClicks(d2.StringValue, u"more"_s);
    QTest::mouseClick(d2.OKButton, Qt::LeftButton);
    QCOMPARE(edit2(1), QString(limit - 3, u'y') + u"1\r\n"_s);
}

QTEST_MAIN(tst_DefineStrings)
#include "tst_definestrings.moc"

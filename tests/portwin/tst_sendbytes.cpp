// Options/Send Bytes and Options/Enter Sends in a port window, on pseudo-
// terminals whose far end the test reads.
#include "tests/portwin/portwindowfixture.h"

#include "portwin/bytetext.h"
#include "portwin/filesender.h"
#include "portwin/sendbyteswindow.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

// Options/Send Bytes… as the user chooses it.
SendBytesWindow *openSendBytes(MDIChild1 *w) {
    w->action("mnuOptionsSendBytes")->trigger();
    return w->sendBytesWindow();
}

void typeLine(SendBytesWindow *s, const QString &text) {
    QLineEdit *edit = s->line()->lineEdit();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    if (text.size() > 100) { // as a paste arrives
        edit->insert(text);
        return;
    }
    for (const QChar c : text) // keyClicks takes ASCII only
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// A key as the X11 platform delivers it: key code, text and modifiers.
void press(QWidget *w, Qt::Key key, const QString &text,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::sendKeyEvent(QTest::Click, w, key, text, mods);
}

} // namespace

class tst_SendBytes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { Modal::runner() = nullptr; }

    void countAndGreyedSend_data();
    void countAndGreyedSend();
    void sendsThroughTheWindowsPath();
    void listKeepsTwentyNewestFirst();
    void refusedWhileAFileIsSent();
    void keysGoBackToThePortWindow();
    void comingBackTheKeysGoToTheLine();
    void eachPortWindowHasItsOwn();
    void enterSendsIsPerWindow();

private:
    std::unique_ptr<Pty> pty;
};

void tst_SendBytes::init() {
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    PortMap::setCurrent({{1, pty->slave}});
}

void tst_SendBytes::countAndGreyedSend_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("count");
    QTest::addColumn<bool>("sendable");
    QTest::addColumn<bool>("taken"); // else the line stays as it was (empty)
    QTest::newRow("empty") << QString() << u"0 bytes"_s << false << true;
    QTest::newRow("one group") << u"<0d>"_s << u"1 byte"_s << true << true;
    QTest::newRow("as the Receive box shows it")
        << u"<02>QPW<03><0D><0A>"_s << u"7 bytes"_s << true << true;
    QTest::newRow("a group being typed") << u"<0D"_s << u"3 bytes"_s << true << true;
    QTest::newRow("a paste that fills the line to the last character")
        << u"<41>"_s.repeated(8191) + u"ABC"_s
        << u"8194 bytes; the line is full (32767 characters)"_s << true << true;
    QTest::newRow("a paste one character too long is refused whole")
        << u"<41>"_s.repeated(8192)
        << u"Not taken: that makes 32768 characters, a line holds 32767"_s << false << false;
    QTest::newRow("a 4 MiB paste is refused whole")
        << u"<41>"_s.repeated(1024 * 1024)
        << u"Not taken: that makes 4194304 characters, a line holds 32767"_s << false << false;
    QTest::newRow("not Latin-1") << u"AT\u20ac<0D>"_s
                                 << u"No byte for \"\u20ac\" (U+20AC): not Latin-1"_s << false
                                 << true;
}

// The count follows every key typed into the line; Send is greyed while the
// line makes nothing or has a character without a byte.
void tst_SendBytes::countAndGreyedSend() {
    QFETCH(QString, line);
    QFETCH(QString, count);
    QFETCH(bool, sendable);
    QFETCH(bool, taken);
    Frame f;
    MDIChild1 *w = f.open(1);
    SendBytesWindow *s = openSendBytes(w);
    QVERIFY(s);
    typeLine(s, u"<41>"_s);
    QCOMPARE(s->count()->text(), u"1 byte"_s);
    typeLine(s, line);
    QCOMPARE(s->line()->currentText(), taken ? line : QString());
    QCOMPARE(s->count()->text(), count);
    QCOMPARE(s->sendButton()->isEnabled(), sendable);
    // Enter in the line sends only what Send would.
    QTest::keyClick(s->line()->lineEdit(), Qt::Key_Return);
    QTest::keyClick(w, Qt::Key_NumberSign);
    QTRY_VERIFY(pty->read().endsWith('#'));
    const QByteArray expected =
        sendable ? ByteText::parse(s->line()->currentText()).bytes + '#' : "#"_ba;
    QCOMPARE(pty->read(), expected);
}

// Send goes through the window's one send path: the far end gets the bytes,
// the Transmit box echoes them, Repeat would send them again, the TX light
// steps, and a text-log capture records them.
void tst_SendBytes::sendsThroughTheWindowsPath() {
    QTemporaryDir dir;
    const QString log = dir.filePath(u"cap.log"_s);
    Frame f;
    MDIChild1 *w = f.open(1);
    QSignalSpy captureOpened(w->capture(), &PortCapture::opened);
    w->capture()->start(log, CaptureWriter::Format::Log);
    QTRY_COMPARE(captureOpened.size(), 1);
    SendBytesWindow *s = openSendBytes(w);
    QVERIFY(s && s->isVisible() && !s->isModal());
    QCOMPARE(s->windowTitle(), u"Send Bytes - COM1"_s);
    QCOMPARE(f.host.placed, 1); // by the program's dialog rule
    QVERIFY(s->sendButton()->isDefault());

    typeLine(s, u"<02>QPW<03><0D><0A>"_s);
    QTest::keyClick(s->line()->lineEdit(), Qt::Key_Return);
    QTRY_COMPARE(pty->read(), "\x02QPW\x03\r\n"_ba);
    QCOMPARE(w->transmitBox()->text(), u"<02>QPW<03><0D><0A>"_s);
    QCOMPARE(w->state().sLastSent, "\x02QPW\x03\r\n"_ba);
    QTRY_COMPARE(litCells(w, true), QList<int>{7});
    QCOMPARE(s->history(), QStringList{u"<02>QPW<03><0D><0A>"_s});
    QCOMPARE(s->line()->currentText(), u"<02>QPW<03><0D><0A>"_s); // ready to go again

    s->sendButton()->click();
    QTRY_COMPARE(pty->read(), "\x02QPW\x03\r\n\x02QPW\x03\r\n"_ba);
    pty->take();
    w->capture()->stop();
    QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10)));
    QFile f2(log);
    QVERIFY(f2.open(QIODevice::ReadOnly));
    QVERIFY2(f2.readAll().contains("<02>QPW<03><0D><0A>"), "the capture's TX line");
}

// The list holds the last twenty lines sent from the window, newest first,
// each once; it outlives closing the window.
void tst_SendBytes::listKeepsTwentyNewestFirst() {
    Frame f;
    MDIChild1 *w = f.open(1);
    SendBytesWindow *s = openSendBytes(w);
    QStringList sent;
    for (int i = 1; i <= 22; ++i) {
        const QString line = u"L%1<0A>"_s.arg(i);
        typeLine(s, line);
        s->sendButton()->click();
        sent.prepend(line);
    }
    QCOMPARE(s->history(), sent.first(20));
    QTRY_VERIFY(pty->read().endsWith("L22\n"));

    // A line sent again moves to the top.
    typeLine(s, u"L5<0A>"_s);
    s->sendButton()->click();
    sent.removeAll(u"L5<0A>"_s);
    sent.prepend(u"L5<0A>"_s);
    QCOMPARE(s->history(), sent.first(20));

    // Picking from the list puts the line back; closing keeps the list.
    s->line()->setCurrentIndex(3);
    QCOMPARE(s->line()->currentText(), sent.at(3));
    QCOMPARE(s->count()->text(), u"%1 bytes"_s.arg(ByteText::parse(sent.at(3)).bytes.size()));
    s->reject();
    QVERIFY(!s->isVisible());
    QCOMPARE(openSendBytes(w), s);
    QVERIFY(s->isVisible());
    QCOMPARE(s->history(), sent.first(20));
    QCOMPARE(f.host.placed, 2); // placed again as it shows again
}

// While a file goes out the line is the file's: Send is refused (the window
// beeps), nothing of it reaches the line, and it stays out of the list.
void tst_SendBytes::refusedWhileAFileIsSent() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"big.bin"_s);
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(out.write(QByteArray(1024 * 1024, 'F')) == 1024 * 1024);
    }
    Frame f;
    MDIChild1 *w = f.open(1);
    Modal::runner() = [&](QDialog *d) {
        if (auto *fd = qobject_cast<QFileDialog *>(d))
            fd->selectFile(path);
        return int(QDialog::Accepted);
    };
    SendBytesWindow *s = openSendBytes(w);
    typeLine(s, u"first"_s);
    s->sendButton()->click();
    QTRY_COMPARE(pty->read(), "first"_ba);
    pty->take();
    w->action("mnuOptionsSendFile")->trigger();
    QVERIFY(w->fileSender());
    QTRY_VERIFY(w->fileSender()->sentBytes() > 0);

    QSignalSpy refused(w, &MDIChild1::beeped);
    typeLine(s, u"<1B>stop"_s);
    s->sendButton()->click();
    QCOMPARE(refused.size(), 1);
    QCOMPARE(s->history(), QStringList{u"first"_s});
    QCOMPARE(s->line()->currentText(), u"<1B>stop"_s); // kept for a later try
    QVERIFY(!w->state().sTxHistory.contains(u"stop"_s));
    w->fileSender()->cancel();
    QTRY_VERIFY(!w->fileSender());
    s->sendButton()->click(); // the file is over: it goes now, after what left of the file
    QTRY_VERIFY(pty->read().endsWith("\x1bstop"));
    const QByteArray out = pty->take().chopped(5);
    QCOMPARE(out, QByteArray(out.size(), 'F'));
    QCOMPARE(s->history(), (QStringList{u"<1B>stop"_s, u"first"_s}));
}

// The keys belong to the port window: the Send Bytes window has them while it
// is active, and hands them back after Send, Enter, Esc, Close or its close
// box. Without a window manager nobody else would.
void tst_SendBytes::keysGoBackToThePortWindow() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(QTest::qWaitForWindowActive(&f.main));
    SendBytesWindow *s = openSendBytes(w);
    QVERIFY(QTest::qWaitForWindowActive(s));
    QTRY_COMPARE(QApplication::focusWidget(), s->line());

    const std::function<void()> ways[] = {
        [&] { QTest::keyClick(s->line()->lineEdit(), Qt::Key_Return); },
        [&] { s->sendButton()->click(); },
        [&] { QTest::keyClick(s->line()->lineEdit(), Qt::Key_Escape); },
        [&] { s->findChild<QPushButton *>(u"close"_s)->click(); },
        [&] { s->close(); },
    };
    int n = 0;
    for (const auto &way : ways) {
        ++n;
        if (!s->isVisible())
            QCOMPARE(openSendBytes(w), s);
        s->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s));
        typeLine(s, u"<3C>"_s);
        way();
        QTRY_COMPARE(QApplication::activeWindow(), &f.main);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w));
        QCOMPARE(s->isVisible(), n <= 2); // Send keeps the window; the rest close it
        press(QApplication::focusWidget(), Qt::Key_A, u"a"_s);
        QTRY_COMPARE(pty->read(), n <= 2 ? "<a"_ba : "a"_ba);
        pty->take();
    }

    // A window that did not have the keys takes nothing: the frame keeps them.
    QCOMPARE(openSendBytes(w), s);
    f.main.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f.main));
    typeLine(s, u"z"_s);
    s->sendButton()->click();
    QTRY_COMPARE(pty->read(), "z"_ba);
    pty->take();
    QCOMPARE(QApplication::activeWindow(), &f.main);
    QVERIFY(s->isVisible());
}

// Send clicked with the mouse takes the focus as it is pressed; when the user
// comes back to the window, typing goes on in the line, and Enter sends what
// it then holds, not the old line again.
void tst_SendBytes::comingBackTheKeysGoToTheLine() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(QTest::qWaitForWindowActive(&f.main));
    SendBytesWindow *s = openSendBytes(w);
    QVERIFY(QTest::qWaitForWindowActive(s));
    typeLine(s, u"one"_s);
    QTest::mouseClick(s->sendButton(), Qt::LeftButton);
    QTRY_COMPARE(pty->read(), "one"_ba);
    pty->take();
    QTRY_COMPARE(QApplication::activeWindow(), &f.main);

    s->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s));
    QTRY_COMPARE(QApplication::focusWidget(), s->line());
    press(QApplication::focusWidget(), Qt::Key_2, u"2"_s);
    QCOMPARE(s->line()->currentText(), u"one2"_s);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(pty->read(), "one2"_ba);
}

// Two port windows, two Send Bytes windows: each says its port and sends
// there; each closes with its port window.
void tst_SendBytes::eachPortWindowHasItsOwn() {
    Pty second;
    QVERIFY(second.ok());
    PortMap::setCurrent({{1, pty->slave}, {3, second.slave}});
    Frame f;
    MDIChild1 *a = f.open(1);
    MDIChild1 *b = f.open(3);
    QPointer<SendBytesWindow> sa = openSendBytes(a);
    QPointer<SendBytesWindow> sb = openSendBytes(b);
    QVERIFY(sa && sb && sa != sb);
    QCOMPARE(sa->windowTitle(), u"Send Bytes - COM1"_s);
    QCOMPARE(sb->windowTitle(), u"Send Bytes - COM3"_s);
    typeLine(sa, u"to1"_s);
    sa->sendButton()->click();
    typeLine(sb, u"to3"_s);
    sb->sendButton()->click();
    QTRY_COMPARE(pty->read(), "to1"_ba);
    QTRY_COMPARE(second.read(), "to3"_ba);
    QCOMPARE(sa->history(), QStringList{u"to1"_s});
    QCOMPARE(sb->history(), QStringList{u"to3"_s});

    f.area->subWindowList().first()->close(); // COM1's port window
    QTRY_VERIFY(!sa);
    QVERIFY(sb && sb->isVisible());
}

// Options/Enter Sends: per window, CR in a new one; only Enter and the keypad's
// Enter follow it, Ctrl+M and Ctrl+J keep their codes, the caption stays.
void tst_SendBytes::enterSendsIsPerWindow() {
    Pty second;
    QVERIFY(second.ok());
    PortMap::setCurrent({{1, pty->slave}, {3, second.slave}});
    Frame f;
    MDIChild1 *a = f.open(1);
    MDIChild1 *b = f.open(3);
    for (MDIChild1 *w : {a, b}) {
        QVERIFY(w->action("mnuEnterSendsCR")->isChecked());
        QVERIFY(!w->action("mnuEnterSendsLF")->isChecked());
        QVERIFY(!w->action("mnuEnterSendsCRLF")->isChecked());
    }
    const QString caption = a->windowTitle();

    a->action("mnuEnterSendsLF")->trigger();
    QVERIFY(!a->action("mnuEnterSendsCR")->isChecked());
    press(a, Qt::Key_Return, u"\r"_s);
    press(b, Qt::Key_Return, u"\r"_s);
    QTRY_COMPARE(pty->read(), "\n"_ba);
    pty->take();
    QTRY_COMPARE(second.read(), "\r"_ba);
    second.take();

    a->action("mnuEnterSendsCRLF")->trigger();
    QVERIFY(a->action("mnuEnterSendsCRLF")->isChecked());
    QVERIFY(!a->action("mnuEnterSendsLF")->isChecked());
    press(a, Qt::Key_Return, u"\r"_s);
    QCOMPARE(a->state().sLastSent, "\r\n"_ba); // one text: Repeat sends the pair
    press(a, Qt::Key_Enter, u"\r"_s, Qt::KeypadModifier);
    press(a, Qt::Key_M, u"\r"_s, Qt::ControlModifier);
    press(a, Qt::Key_J, u"\n"_s, Qt::ControlModifier);
    f.host.keys(6) = u"x\r\ny"_s;
    QTest::keyClick(a, Qt::Key_F6);
    QTRY_COMPARE(pty->read(), "\r\n\r\n\r\nx\r\ny"_ba);
    pty->take();
    QCOMPARE(a->transmitBox()->text(), u"<0A><0D><0A><0D><0A><0D><0A>x<0D><0A>y"_s);
    QCOMPARE(a->windowTitle(), caption);

    a->action("mnuEnterSendsCR")->trigger();
    press(a, Qt::Key_Return, u"\r"_s);
    QTRY_COMPARE(pty->read(), "\r"_ba);
    pty->take();
}

QTEST_MAIN(tst_SendBytes)
#include "tst_sendbytes.moc"

#include "portwin/filesender.h"
#include "script/scriptwindow.h"
#include "tests/portwin/portwindowfixture.h"
#include "tests/support/barrier.h"
#include "tests/support/outcomes.h"
#include "tests/support/smalldisk.h"

#include "app/appstate.h"
#include "app/mdiform.h"
#include "app/selectport.h"
#include "layout/layout.h"
#include "layout/twips.h"
#include "portconfig/configuredialog.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QWindow>

#include <cerrno>
#include <cmath>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

// A key as the X11 platform delivers it: key code, text and modifiers.
void press(QWidget *w, Qt::Key key, const QString &text,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::sendKeyEvent(QTest::Click, w, key, text, mods);
}

} // namespace

class tst_PortWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { Modal::runner() = nullptr; }

    void receiveAndTransmitThroughPty();
    void changesShowOncePerFrame();
    void nameComesFromThePortNotTheCaption();
    void captionShowsOutsideTextAsWritten();
    void keysSendTheirCharacter_data();
    void keysSendTheirCharacter();
    void controlKeysReachTheLine_data();
    void controlKeysReachTheLine();
    void longStringIsSentWhole();
    void clearKeepsLightsLastSentAndRepeat();
    void captureToFile_data();
    void captureToFile();
    void captureFaults_data();
    void captureFaults();
    void sendFileToASlowReaderAndCancel();
    void sendFileWindowsNameTheirPort();
    void dialogsArePlacedByTheRule();
    void scriptStopHandsTheKeysBack();
    void sendBreak_data();
    void sendBreak();
    void receiveSelectionFollowsTheHistory_data();
    void receiveSelectionFollowsTheHistory();
    void twoWindowsKeepTheirOwnState();
    void cellClicks_data();
    void cellClicks();
    void functionKeys_data();
    void functionKeys();
    void timerRunsOnlyWhileSomethingCanChange();
    void repeatSendsLastTextEveryTick();
    void closingARepeatingWindowStopsIt();
    void repeatWaitsForRoomOnSlowLine();
    void layoutAtDesignSize();
    void tooSmallWindowIsClamped();
    void boxesLieAboveTheCells();
    void everyCountedLineIsWhole();
    void maximisedWindowUsesItsClientArea();
    void vanishedPort();
    void menusKeepTheirItems_data();
    void menusKeepTheirItems();
    void menuItemsReachTheFrame_data();
    void menuItemsReachTheFrame();
    void boxesNeverTakeTheFocus();
    void historyCollectsBeforeFirstLayout();
    void shortcutsThroughTheFrame();
    void assistiveTechnologyReadsTheBoxes();
    void indicatorsTellTheirState();

private:
    std::unique_ptr<Pty> pty;
};

void tst_PortWindow::init() {
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    PortMap::setCurrent({{1, pty->slave}, {2, QStringLiteral("loopback")}});
}

void tst_PortWindow::receiveAndTransmitThroughPty() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());

    QVERIFY(pty->write(QByteArray::fromHex("41420D0A00FF")));
    QTRY_COMPARE(w->receiveBox()->text(), QStringLiteral("AB<0D><0A><00><FF>"));
    QCOMPARE(w->state().sRxHistory, QStringLiteral("AB<0D><0A><00><FF>"));
    QTRY_COMPARE(litCells(w, false), QList<int>{6});
    QCOMPARE(litCells(w, true), QList<int>{});

    QTest::keyClicks(w, QStringLiteral("Hello"));
    press(w, Qt::Key_Return, QStringLiteral("\r"));
    QTRY_COMPARE(pty->read(), QByteArray::fromHex("48656C6C6F0D"));
    QCOMPARE(w->transmitBox()->text(), QStringLiteral("Hello<0D>"));
    QCOMPARE(w->state().sLastSent, QByteArray("\r"));
    QTRY_COMPARE(litCells(w, true), QList<int>{6});
}

void tst_PortWindow::keysSendTheirCharacter_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("echo");

    QTest::newRow("letter a") << int(Qt::Key_A) << QStringLiteral("a") << 0 << QByteArray("a")
                              << QStringLiteral("a");
    QTest::newRow("space") << int(Qt::Key_Space) << QStringLiteral(" ") << 0 << QByteArray(" ")
                           << QStringLiteral("<20>");
    QTest::newRow("Ctrl+E is no shortcut: sends 5")
        << int(Qt::Key_E) << QStringLiteral("\x05") << int(Qt::ControlModifier)
        << QByteArray("\x05") << QStringLiteral("<05>");
    QTest::newRow("Ctrl+E without platform text")
        << int(Qt::Key_E) << QString() << int(Qt::ControlModifier) << QByteArray("\x05")
        << QStringLiteral("<05>");
    QTest::newRow("Tab is a character") << int(Qt::Key_Tab) << QStringLiteral("\t") << 0
                                        << QByteArray("\t") << QStringLiteral("<09>");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << QStringLiteral("\x1b") << 0
                            << QByteArray("\x1b") << QStringLiteral("<1B>");
    QTest::newRow("Latin-1 e acute") << int(Qt::Key_Eacute) << QStringLiteral("\u00e9") << 0
                                     << QByteArray("\xe9") << QStringLiteral("<E9>");
    QTest::newRow("euro sign has no byte: not sent")
        << int(Qt::Key_unknown) << QStringLiteral("\u20ac") << 0 << QByteArray() << QString();
    QTest::newRow("shift alone sends nothing")
        << int(Qt::Key_Shift) << QString() << int(Qt::ShiftModifier) << QByteArray() << QString();
}

void tst_PortWindow::keysSendTheirCharacter() {
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(int, mods);
    QFETCH(QByteArray, sent);
    QFETCH(QString, echo);
    Frame f;
    MDIChild1 *w = f.open(1);

    press(w, Qt::Key(key), text, Qt::KeyboardModifiers(mods));
    QCOMPARE(w->state().sTxHistory, echo);
    QCOMPARE(w->state().sLastSent, sent.isEmpty() ? QByteArray("U") : sent);
    // A marker after the key shows that exactly `sent` went out before it.
    press(w, Qt::Key_NumberSign, QStringLiteral("#"));
    QTRY_COMPARE(pty->read(), sent + '#');
}

void tst_PortWindow::controlKeysReachTheLine_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QString>("text"); // as X11 delivers it
    QTest::addColumn<QByteArray>("sent");

    const int ctrl = int(Qt::ControlModifier);
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (c == 'P' || c == 'D' || c == 'R')
            continue; // the menu's own shortcuts: shortcutsThroughTheFrame
        const char byte = char(c - 'A' + 1);
        QTest::addRow("Ctrl+%c", c) << int(Qt::Key_A + (c - 'A')) << ctrl
                                    << QString(QChar(char16_t(byte))) << QByteArray(1, byte);
    }
    QTest::newRow("Ctrl+Shift+W") << int(Qt::Key_W) << (ctrl | int(Qt::ShiftModifier))
                                  << QStringLiteral("\x17") << QByteArray("\x17");
    QTest::newRow("Ctrl+@") << int(Qt::Key_At) << ctrl << QString(QChar(u'\0')) << QByteArray(1, 0);
    QTest::newRow("Ctrl+[") << int(Qt::Key_BracketLeft) << ctrl << QStringLiteral("\x1b")
                            << QByteArray("\x1b");
    QTest::newRow("Ctrl+backslash")
        << int(Qt::Key_Backslash) << ctrl << QStringLiteral("\x1c") << QByteArray("\x1c");
    QTest::newRow("Ctrl+]") << int(Qt::Key_BracketRight) << ctrl << QStringLiteral("\x1d")
                            << QByteArray("\x1d");
    QTest::newRow("Ctrl+^") << int(Qt::Key_AsciiCircum) << ctrl << QStringLiteral("\x1e")
                            << QByteArray("\x1e");
    QTest::newRow("Ctrl+_") << int(Qt::Key_Underscore) << ctrl << QStringLiteral("\x1f")
                            << QByteArray("\x1f");
    QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << ctrl << QStringLiteral("\t")
                              << QByteArray("\t");
    QTest::newRow("Ctrl+Shift+Tab")
        << int(Qt::Key_Backtab) << (ctrl | int(Qt::ShiftModifier)) << QString() << QByteArray("\t");
    QTest::newRow("Ctrl+Escape") << int(Qt::Key_Escape) << ctrl << QStringLiteral("\x1b")
                                 << QByteArray("\x1b");
    QTest::newRow("Ctrl+Backspace")
        << int(Qt::Key_Backspace) << ctrl << QStringLiteral("\x08") << QByteArray("\x08");
    QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << ctrl << QStringLiteral("\r")
                                << QByteArray("\r");
    QTest::newRow("Ctrl+F4 sends F4's string")
        << int(Qt::Key_F4) << ctrl << QString() << QByteArray(50, 'U');
    QTest::newRow("Shift+Ctrl+F4 sends F4's string")
        << int(Qt::Key_F4) << (ctrl | int(Qt::ShiftModifier)) << QString() << QByteArray(50, 'U');
}

// Through the MDI frame, where the toolkit binds its own shortcuts to the
// sub-window: each key reaches the line and the window stays.
void tst_PortWindow::controlKeysReachTheLine() {
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(QString, text);
    QFETCH(QByteArray, sent);
    Frame f;
    QPointer<MDIChild1> w = f.open(1);
    QVERIFY(QTest::qWaitForWindowActive(&f.main));
    QMdiSubWindow *sub = f.area->activeSubWindow();
    QVERIFY(sub);

    press(w, Qt::Key(key), text, Qt::KeyboardModifiers(mods));
    press(w, Qt::Key_NumberSign, QStringLiteral("#"));
    QVERIFY2(w, "the key closed the port window");
    QTRY_COMPARE(pty->read(), sent + '#');
    QCOMPARE(f.area->activeSubWindow(), sub);
    QVERIFY(!sub->isMinimized() && !sub->isMaximized());
}

void tst_PortWindow::longStringIsSentWhole() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QByteArray big(3000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    f.host.keys(5) = QString::fromLatin1(big);

    QTest::keyClick(w, Qt::Key_F5);
    QTRY_COMPARE(pty->read().size(), big.size());
    QCOMPARE(pty->read(), big);
    QCOMPARE(w->state().sTxHistory, QString::fromLatin1(big.right(2048)));
    QCOMPARE(w->state().sLastSent, big);
}

void tst_PortWindow::clearKeepsLightsLastSentAndRepeat() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(pty->write("xyz"));
    QTRY_COMPARE(w->state().sRxHistory, QStringLiteral("xyz"));
    QTest::keyClicks(w, QStringLiteral("ab"));
    w->action("Repeat")->trigger();

    w->action("mnuWindowClear")->trigger();
    QCOMPARE(w->receiveBox()->text(), QString());
    QCOMPARE(w->transmitBox()->text(), QString());
    QCOMPARE(w->state().sRxHistory, QString());
    QCOMPARE(w->state().sTxHistory, QString());
    QTRY_COMPARE(litCells(w, false), QList<int>{3});
    QTRY_COMPARE(litCells(w, true), QList<int>{2});
    QCOMPARE(w->state().sLastSent, QByteArray("b"));
    QVERIFY(w->state().bRepeat);
    QVERIFY(w->action("Repeat")->isChecked());
    // Repeat goes on with the same text, the light goes on from where it stood.
    QTRY_VERIFY(w->state().sTxHistory.startsWith(QStringLiteral("bb")));
    QVERIFY(!w->state().sTxHistory.contains(QLatin1Char('a')));
}

// Answers the capture's file dialog with a path and a filter; other dialogs
// are noted by their text.
static void answerCapture(const QString &path, const QString &filter, QStringList *messages) {
    Modal::runner() = [=](QDialog *d) {
        if (auto *fd = qobject_cast<QFileDialog *>(d)) {
            fd->selectNameFilter(filter);
            fd->selectFile(path);
            return int(QDialog::Accepted);
        }
        if (auto *mb = qobject_cast<QMessageBox *>(d))
            *messages << mb->text();
        return int(QDialog::Accepted);
    };
}

void tst_PortWindow::captureToFile_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QByteArray>("before"); // already in the file: appended to
    // Raw: the file's bytes. Log: its lines without their stamps, in any order
    // between the directions.
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("raw") << QStringLiteral("Raw received bytes (*.bin)") << QByteArray("old|")
                         << QByteArray("old|a<b\r\n\xff\x00", 11);
    // The echo as the device took it, the plug's answer as received.
    QTest::newRow("log") << QStringLiteral("Text log (*.log)") << QByteArray()
                         << QByteArray(
                                "RX <FF><00>\nRX a<3C>b<0D><0A>\nTX <FF>\nTX a<3C>b<0D><0A>\n");
}

// Options/Capture to File: what the port received (and, in a log, sent) lands
// in the chosen file; choosing the checked item again stops and closes it.
void tst_PortWindow::captureToFile() {
    QFETCH(QString, filter);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.out"));
    if (!before.isEmpty()) {
        QFile f0(path);
        QVERIFY(f0.open(QIODevice::WriteOnly) && f0.write(before) == before.size());
    }
    Frame f;
    MDIChild1 *w = f.open(2);
    QStringList messages;
    answerCapture(path, filter, &messages);
    QAction *capture = w->action("mnuOptionsCapture");
    QVERIFY(capture && capture->shortcut().isEmpty());
    capture->trigger();
    QTRY_VERIFY2(capture->isChecked(), qPrintable(messages.join(u'\n')));
    w->SendString(QByteArray("a<b\r\n\xff", 6));
    w->action("mnuOptionsBreak")->trigger(); // a received 0 byte
    QTRY_COMPARE(w->state().sRxHistory, QStringLiteral("a<3C>b<0D><0A><FF><00>")
                                            .replace(QStringLiteral("<3C>"), QStringLiteral("<")));
    capture->trigger();
    QVERIFY(!capture->isChecked());
    QVERIFY(messages.isEmpty());
    QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10))); // the file is closed
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray got = file.readAll();
    if (filter.startsWith(QStringLiteral("Text"))) {
        static const QRegularExpression stamp(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"));
        QStringList lines = QString::fromLatin1(got).split(u'\n', Qt::SkipEmptyParts);
        for (QString &line : lines) {
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
            line.remove(stamp);
        }
        lines.sort();
        got = lines.join(u'\n').toLatin1() + '\n';
    }
    QCOMPARE(got, expected);
}

void tst_PortWindow::captureFaults_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("cause"); // in the message the user gets
    QTest::newRow("directory removed") << QStringLiteral("removed") << QStringLiteral("removed");
    QTest::newRow("disk full") << QStringLiteral("full")
                               << QStringLiteral("No space left on device");
    QTest::newRow("read-only disk")
        << QStringLiteral("read-only") << QStringLiteral("Read-only file system");
}

// A capture that cannot write stops by itself, or never starts: the mark
// clears, a message names the cause and what was lost, and the port keeps
// working.
void tst_PortWindow::captureFaults() {
    QFETCH(QString, fault);
    QFETCH(QString, cause);
    SmallDisk disk("size=64k");
    if (!disk.mounted)
        QSKIP("cannot mount a tmpfs here (needs root)");
    // "%1%2" in the name is the user's text, not a placeholder of the message.
    const QString sub = disk.path(QStringLiteral("logs %1%2"));
    QVERIFY(QDir().mkpath(sub));
    if (fault == QLatin1String("read-only"))
        QVERIFY(disk.remountReadOnly("size=64k"));
    Frame f;
    MDIChild1 *w = f.open(1);
    QStringList messages;
    answerCapture(sub + QStringLiteral("/cap.bin"), QStringLiteral("Raw received bytes (*.bin)"),
                  &messages);
    QAction *capture = w->action("mnuOptionsCapture");
    capture->trigger();
    if (fault == QLatin1String("read-only")) {
        QTRY_COMPARE(messages.size(), 1);
        QVERIFY(!capture->isChecked());
        QVERIFY2(messages[0].startsWith(QStringLiteral("Cannot capture to ") + sub) &&
                     messages[0].contains(cause),
                 qPrintable(messages[0]));
    } else {
        QTRY_VERIFY(capture->isChecked());
        if (fault == QLatin1String("removed"))
            QVERIFY(QDir(sub).removeRecursively());
        // 256 KiB into a 64 KiB disk, in pieces the pty takes.
        for (int i = 0; i < 64 && capture->isChecked(); ++i) {
            const QByteArray mark = QByteArray::number(i) + '#';
            QVERIFY(pty->write(QByteArray(4096 - mark.size(), 'x') + mark));
            QTRY_VERIFY(w->state().sRxHistory.endsWith(QLatin1String(mark)));
        }
        QTRY_VERIFY(!capture->isChecked());
        QCOMPARE(messages.size(), 1);
        static const QRegularExpression lost(
            QStringLiteral(R"(\. ([1-9]\d*) bytes were not written\.$)"));
        QVERIFY2(messages[0].startsWith(QStringLiteral("The capture stopped: ")) &&
                     messages[0].contains(cause) && lost.match(messages[0]).hasMatch() &&
                     messages[0].contains(sub + QStringLiteral("/cap.bin")),
                 qPrintable(messages[0]));
    }
    QVERIFY(!w->capture()->capturing());
    w->SendString("more");
    QTRY_COMPARE(pty->read(), QByteArray("more"));
    QVERIFY(pty->write("back"));
    QTRY_VERIFY(w->state().sRxHistory.endsWith(QStringLiteral("back")));
}

// Options/Send File through a reader that takes nothing: the file goes out as
// far as the line takes it, other sends wait, Cancel stops it, and what left
// is exactly the file's first bytes.
void tst_PortWindow::sendFileToASlowReaderAndCancel() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    QByteArray content(5 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 251) & 0xff);
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
    }
    Frame f;
    MDIChild1 *w = f.open(1);
    QStringList messages;
    Modal::runner() = [&](QDialog *d) {
        if (auto *fd = qobject_cast<QFileDialog *>(d)) {
            fd->selectFile(path);
            return int(QDialog::Accepted);
        }
        if (auto *mb = qobject_cast<QMessageBox *>(d))
            messages << mb->text();
        return int(QDialog::Accepted);
    };
    QAction *sendFile = w->action("mnuOptionsSendFile");
    QVERIFY(sendFile && sendFile->shortcut().isEmpty());
    const int placed = f.host.placed;
    sendFile->trigger();
    FileSender *sender = w->fileSender();
    QVERIFY2(sender && sender->running(), qPrintable(messages.join(u'\n')));
    QProgressDialog *progress = w->fileProgress();
    QVERIFY(progress && progress->isVisible() && !progress->isModal());
    QCOMPARE(f.host.placed, placed + 1); // by the program's dialog rule
    // The line fills up and stays full: part of the file is out, not all.
    QTRY_VERIFY(sender->sentBytes() > 0);
    QTRY_VERIFY(progress->labelText().startsWith(QString::number(sender->sentBytes()) +
                                                 QStringLiteral(" of ")));
    QVERIFY(sender->sentBytes() < content.size());
    // The progress window shows without taking the keys (the offscreen
    // platform activates every window it shows; the scenario under X checks
    // the focus), and its Cancel is no default button.
    QVERIFY(progress->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(!progress->findChild<QPushButton *>()->isDefault());
    QVERIFY(!progress->findChild<QPushButton *>()->autoDefault());
    // What the user types on goes to the port window, where every refused key
    // beeps, and none of them (Return, space, Esc included) cancels the send.
    QSignalSpy beeps(w, &MDIChild1::beeped);
    QWidget *keys = w;
    for (Qt::Key k : {Qt::Key_K, Qt::Key_Return, Qt::Key_Space, Qt::Key_Escape, Qt::Key_F1})
        QTest::keyClick(keys, k);
    QTest::keyClick(keys, Qt::Key_P, Qt::ControlModifier); // Repeat waits too
    QVERIFY(!w->action("Repeat")->isChecked());
    QVERIFY(!w->state().bRepeat);
    sendFile->trigger(); // a second file
    QCOMPARE(beeps.size(), 7);
    QVERIFY(sender->running());
    QCOMPARE(w->fileSender(), sender);

    QSignalSpy ended(sender, &FileSender::ended);
    auto *cancel = progress->findChild<QPushButton *>();
    QVERIFY(cancel);
    // The user clicks Cancel: the progress window has the keys then.
    progress->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), progress);
    cancel->click();
    QCOMPARE(ended.size(), 1);
    // They come back to the frame: without a window manager nobody else
    // gives them back, and typed keys would go nowhere.
    QTRY_COMPARE(QApplication::activeWindow(), &f.main);
    QVERIFY(!w->fileSender());
    QVERIFY(barrier::roundTrip(w)); // a message posted about the end has been shown
    QVERIFY(messages.isEmpty());    // a cancel is no failure
    const qint64 sent = ended[0][0].toLongLong();
    // The reader drains the line: exactly the first `sent` bytes, nothing typed.
    QVERIFY(!w->transmitBox()->text().endsWith(QStringLiteral("typed")));
    // The reader drains the line until the window has nothing left to follow
    // (its tick stops) and its event loop comes to rest. Sending works again,
    // and what is sent now goes out after anything the window still had to
    // send: once it arrived, nothing else came before it.
    QTRY_VERIFY_WITH_TIMEOUT((pty->read(), !w->timerRunning()), 60000);
    QVERIFY(barrier::settles());
    w->SendString("after");
    QTRY_VERIFY_WITH_TIMEOUT(pty->read().endsWith("after"), 60000);
    QCOMPARE(pty->read(), content.first(sent) + "after");
}

namespace {

// A file the slow reader below never takes whole.
QString bigFile(const QTemporaryDir &dir) {
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(QByteArray(5 * 1024 * 1024, 'f')) != 5 * 1024 * 1024)
        return {};
    return path;
}

} // namespace

// Two sends in two windows: each progress window names its port, and each is
// placed by the dialog rule.
void tst_PortWindow::sendFileWindowsNameTheirPort() {
    Pty second;
    QVERIFY(second.ok());
    PortMap::setCurrent({{1, pty->slave}, {3, second.slave}});
    QTemporaryDir dir;
    const QString path = bigFile(dir);
    QVERIFY(!path.isEmpty());
    Frame f;
    MDIChild1 *a = f.open(1);
    MDIChild1 *b = f.open(3);
    Modal::runner() = [&](QDialog *d) {
        if (auto *fd = qobject_cast<QFileDialog *>(d))
            fd->selectFile(path);
        return int(QDialog::Accepted);
    };
    for (MDIChild1 *w : {a, b}) {
        const int placed = f.host.placed;
        w->action("mnuOptionsSendFile")->trigger();
        QVERIFY(w->fileProgress());
        QCOMPARE(f.host.placed, placed + 1);
    }
    QCOMPARE(a->fileProgress()->windowTitle(), QStringLiteral("Send File - COM1"));
    QCOMPARE(b->fileProgress()->windowTitle(), QStringLiteral("Send File - COM3"));
    a->fileSender()->cancel();
    b->fileSender()->cancel();
}

// Every dialog of the port window is placed by the frame's rule as it shows,
// the file dialogs and the messages included.
void tst_PortWindow::dialogsArePlacedByTheRule() {
    QTemporaryDir dir;
    const QString path = bigFile(dir);
    QVERIFY(!path.isEmpty());
    Frame f;
    MDIChild1 *w = f.open(1);
    QStringList seen; // title, and whether the rule placed it as it showed
    Modal::runner() = [&](QDialog *d) {
        const int before = f.host.placed;
        d->show();
        seen << d->windowTitle() + (f.host.placed == before + 1 ? u" placed"_s : u" not placed"_s);
        d->hide();
        auto *fd = qobject_cast<QFileDialog *>(d);
        if (fd && fd->windowTitle() == u"Send File"_s) {
            fd->selectFile(path);
            return int(QDialog::Accepted);
        }
        return int(fd ? QDialog::Rejected : QDialog::Accepted);
    };
    w->action("mnuOptionsCapture")->trigger();
    w->action("mnuOptionsScript")->trigger();
    w->action("mnuOptionsSendFile")->trigger();
    QVERIFY(w->fileSender());
    w->action("mnuOptionsScript")->trigger(); // refused: a file is being sent
    QCOMPARE(seen, (QStringList{u"Capture to File placed"_s, u"Run Script placed"_s,
                                u"Send File placed"_s, u"Run Script placed"_s}));
    w->fileSender()->cancel();
}

// Stop clicked in the Script window (which the click made active) hands the
// keys back to the port window: typed keys go on to the line.
void tst_PortWindow::scriptStopHandsTheKeysBack() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wait.lua"));
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("msleep(600000)\n"); // a script asleep, for Stop to end
    }
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(QTest::qWaitForWindowActive(&f.main));
    QString why;
    QVERIFY2(w->runScript(path, &why), qPrintable(why));
    ScriptWindow *script = w->scriptWindow();
    QVERIFY(script);
    script->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), script);
    QTest::mouseClick(script->stopButton(), Qt::LeftButton);
    QTRY_VERIFY(!w->action("mnuOptionsScript")->isChecked());
    QTRY_COMPARE(QApplication::activeWindow(), &f.main);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w));
    press(QApplication::focusWidget(), Qt::Key_A, QStringLiteral("a"));
    QTRY_COMPARE(pty->read(), QByteArray("a"));
}

void tst_PortWindow::sendBreak_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("why"); // part of the status tip; empty: enabled
    QTest::addColumn<QString>("received");
    // The plug hands the break back as a tty without BRKINT reports one.
    QTest::newRow("loopback") << 2 << QString() << QStringLiteral("A<00>B");
    QTest::newRow("pty") << 1 << QStringLiteral("pseudo-terminal") << QString();
}

// Options/Send Break: menu only, and disabled with the reason where the
// device has no line to hold.
void tst_PortWindow::sendBreak() {
    QFETCH(int, port);
    QFETCH(QString, why);
    QFETCH(QString, received);
    Frame f;
    MDIChild1 *w = f.open(qint16(port));
    QVERIFY(w->comm()->PortOpen());
    QAction *brk = w->action("mnuOptionsBreak");
    QVERIFY(brk);
    QVERIFY(brk->shortcut().isEmpty());
    QCOMPARE(brk->isEnabled(), why.isEmpty());
    QVERIFY2(brk->statusTip().contains(why), qPrintable(brk->statusTip()));
    if (!why.isEmpty()) {
        // The frame has no status bar: hovering the greyed item tells why.
        QMenu *options = w->menus().at(2);
        options->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(options));
        const QPoint at = options->actionGeometry(brk).center();
        QHelpEvent hover(QEvent::ToolTip, at, options->mapToGlobal(at));
        QCoreApplication::sendEvent(options, &hover);
        QTRY_VERIFY2(QToolTip::text().contains(why), qPrintable(QToolTip::text()));
        options->hide();
        return;
    }
    QVERIFY(brk->statusTip().isEmpty());
    w->SendString("A");
    brk->trigger();
    w->SendString("B");
    QTRY_COMPARE(w->receiveBox()->text(), received);
    QCOMPARE(w->transmitBox()->text(), QStringLiteral("AB"));
}

void tst_PortWindow::receiveSelectionFollowsTheHistory_data() {
    QTest::addColumn<int>("more"); // characters received after the selection
    QTest::addColumn<bool>("clear");
    QTest::addColumn<QString>("selected");
    const QString hello = QStringLiteral("HELLO");
    QTest::newRow("a few more") << 10 << false << hello;
    // Out of sight in the box but still in the history: kept.
    QTest::newRow("history just full") << 2037 << false << hello;
    QTest::newRow("first character cut") << 2038 << false << QString();
    QTest::newRow("all cut") << 5000 << false << QString();
    QTest::newRow("clear") << 0 << true << QString();
}

// The selection stays on its characters while new bytes arrive, and goes
// only when they leave the 2048-character history (or Clear empties it).
void tst_PortWindow::receiveSelectionFollowsTheHistory() {
    QFETCH(int, more);
    QFETCH(bool, clear);
    QFETCH(QString, selected);
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(pty->write("HELLO_world"));
    QTRY_COMPARE(w->state().sRxHistory, QStringLiteral("HELLO_world"));
    DisplayBox *box = w->receiveBox();
    box->setSelectionInText(0, 5);
    QCOMPARE(box->selectedText(), QStringLiteral("HELLO"));

    const qsizetype before = w->state().sRxHistory.size();
    if (more > 0) {
        // In pieces, so that the history is cut over many chunks.
        const QByteArray piece(997, 'z');
        for (int sent = 0; sent < more; sent += piece.size())
            QVERIFY(pty->write(piece.left(std::min<int>(piece.size(), more - sent))));
        QTRY_COMPARE(w->state().rxDropped + w->state().sRxHistory.size(), before + more);
    }
    if (clear)
        w->action("mnuWindowClear")->trigger();
    QCOMPARE(box->selectedText(), selected);
    if (!selected.isEmpty()) {
        w->action("mnuWindowClear")->trigger();
        QCOMPARE(box->selectedText(), QString());
    }
}

// The caption is for showing: a window whose caption says something else
// still names its own port when it vanishes.
void tst_PortWindow::nameComesFromThePortNotTheCaption() {
    auto third = std::make_unique<Pty>();
    QVERIFY(third->ok());
    PortMap::setCurrent({{1, pty->slave}, {13, third->slave}});
    Frame f;
    MDIChild1 *w = f.open(13, QStringLiteral("COM1 was here"));
    QVERIFY(w->comm()->PortOpen());
    QCOMPARE(w->portNumber(), 13);
    QCOMPARE(w->portName(), QStringLiteral("COM13"));
    third->closeMaster();
    QTRY_VERIFY(w->portGone());
    QTRY_VERIFY2(w->windowTitle().startsWith(QStringLiteral("COM13   port gone")),
                 qPrintable(w->windowTitle()));
}

// A waiting window's caption names the device's path as it is: "[*]" in it
// is not the toolkit's modified-mark placeholder, which would vanish.
void tst_PortWindow::captionShowsOutsideTextAsWritten() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("board[*]1"));
    QVERIFY(QFile::link(pty->slave, link));
    PortMap::setCurrent({{1, link}});
    Frame f;
    f.main.setWindowTitle(QStringLiteral("Frame"));
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    w->parentWidget()->showMaximized(); // the frame's title carries the caption
    pty->closeMaster();
    QTRY_VERIFY(w->portGone());
    const QString shown = QStringLiteral("waiting for ") + link;
    QTRY_VERIFY2(f.main.windowHandle()->title().contains(shown),
                 qPrintable(f.main.windowHandle()->title()));
}

void tst_PortWindow::twoWindowsKeepTheirOwnState() {
    Pty second;
    QVERIFY(second.ok());
    PortMap::setCurrent({{1, pty->slave}, {3, second.slave}});
    Frame f;
    MDIChild1 *a = f.open(1, QStringLiteral("COM1"));
    MDIChild1 *b = f.open(3, QStringLiteral("COM3"));
    QVERIFY(a->comm()->PortOpen());
    QVERIFY(b->comm()->PortOpen());

    QVERIFY(pty->write("12"));
    QVERIFY(second.write("abcde"));
    QTest::keyClicks(a, QStringLiteral("xyz"));
    b->action("Repeat")->trigger();
    QTRY_COMPARE(a->state().sRxHistory, QStringLiteral("12"));
    QTRY_COMPARE(b->state().sRxHistory, QStringLiteral("abcde"));
    QTRY_COMPARE(pty->read(), QByteArray("xyz"));
    QTRY_VERIFY(second.read().startsWith("UUU"));

    QCOMPARE(a->state().sTxHistory, QStringLiteral("xyz"));
    QTRY_COMPARE(litCells(a, false), QList<int>{2});
    QTRY_COMPARE(litCells(b, false), QList<int>{5});
    QTRY_COMPARE(litCells(a, true), QList<int>{3});
    QVERIFY(!a->state().bRepeat);
    QVERIFY(!a->action("Repeat")->isChecked());
    QCOMPARE(a->state().sLastSent, QByteArray("z"));
    QCOMPARE(b->state().sLastSent, QByteArray("U"));
    QVERIFY(!second.read().contains('x'));
    QCOMPARE(pty->read(), QByteArray("xyz")); // Repeat in b sent nothing from a
}

void tst_PortWindow::cellClicks_data() {
    QTest::addColumn<bool>("tx");
    QTest::addColumn<int>("cell");
    QTest::addColumn<QList<int>>("litAfterClick");
    QTest::addColumn<QList<int>>("litAfterNext");

    QTest::newRow("TX1 restarts") << true << 1 << QList<int>{1} << QList<int>{2};
    QTest::newRow("RX1 restarts") << false << 1 << QList<int>{1} << QList<int>{2};
    QTest::newRow("TX5 does nothing") << true << 5 << QList<int>{6} << QList<int>{7};
    QTest::newRow("RX5 does nothing") << false << 5 << QList<int>{6} << QList<int>{7};
    QTest::newRow("TX8 does nothing") << true << 8 << QList<int>{6} << QList<int>{7};
}

void tst_PortWindow::cellClicks() {
    QFETCH(bool, tx);
    QFETCH(int, cell);
    QFETCH(QList<int>, litAfterClick);
    QFETCH(QList<int>, litAfterNext);
    Frame f;
    MDIChild1 *w = f.open(1);
    QTest::keyClicks(w, QStringLiteral("sixsix"));
    QVERIFY(pty->write("SIXSIX"));
    QTRY_COMPARE(litCells(w, false), QList<int>{6});
    QTRY_COMPARE(litCells(w, true), QList<int>{6});

    ClickLabel *c = tx ? w->txCell(cell) : w->rxCell(cell);
    QTest::mouseClick(c, Qt::LeftButton);
    QCOMPARE(litCells(w, tx), litAfterClick);
    QCOMPARE(litCells(w, !tx), QList<int>{6}); // the other row is untouched
    for (int k = 1; k <= 8; ++k) {
        const ClickLabel *other = tx ? w->txCell(k) : w->rxCell(k);
        if (!litAfterClick.contains(k) && other->autoFillBackground())
            QCOMPARE(other->palette().color(QPalette::Window), QColor(192, 192, 192));
    }
    if (tx) {
        QTest::keyClick(w, Qt::Key_Q);
    } else {
        QVERIFY(pty->write("q"));
        QTRY_VERIFY(w->state().sRxHistory.endsWith(QLatin1Char('q')));
    }
    QTRY_COMPARE(litCells(w, tx), litAfterNext);
}

void tst_PortWindow::functionKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("F1 alphabet") << int(Qt::Key_F1) << 0
                                 << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    QTest::newRow("F4 fifty U") << int(Qt::Key_F4) << 0 << QByteArray(50, 'U');
    QTest::newRow("Shift+F2 entry 2")
        << int(Qt::Key_F2) << int(Qt::ShiftModifier) << QByteArray("abcdefghijklmnopqrstuvwxyz");
    QTest::newRow("Ctrl+F3 entry 3")
        << int(Qt::Key_F3) << int(Qt::ControlModifier) << QByteArray("1234567890");
    QTest::newRow("F5 empty") << int(Qt::Key_F5) << 0 << QByteArray();
    QTest::newRow("F12 empty") << int(Qt::Key_F12) << 0 << QByteArray();
}

void tst_PortWindow::functionKeys() {
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(QByteArray, sent);
    Frame f;
    MDIChild1 *w = f.open(1);
    QTest::keyClicks(w, QStringLiteral("k"));
    QTRY_COMPARE(pty->read(), QByteArray("k"));
    pty->take();

    QTest::keyClick(w, Qt::Key(key), Qt::KeyboardModifiers(mods));
    QCOMPARE(w->state().sLastSent, sent.isEmpty() ? QByteArray("k") : sent);
    QTRY_COMPARE(litCells(w, true), QList<int>{int((sent.size()) % 8) + 1});
    press(w, Qt::Key_NumberSign, QStringLiteral("#"));
    QTRY_COMPARE(pty->read(), sent + '#');
}

void tst_PortWindow::timerRunsOnlyWhileSomethingCanChange() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->timerRunning());
    QTRY_VERIFY(!w->timerRunning()); // idle pty: one tick, then sleep

    w->action("Repeat")->trigger();
    QVERIFY(w->timerRunning());
    QTRY_VERIFY(pty->read().size() >= 5);
    QVERIFY(w->timerRunning());
    w->action("Repeat")->trigger();
    QTRY_VERIFY(!w->timerRunning());

    w->action("DTR")->trigger();
    QVERIFY(w->timerRunning());
    QTRY_VERIFY(!w->timerRunning());
}

void tst_PortWindow::repeatSendsLastTextEveryTick() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QTRY_VERIFY(!w->timerRunning());

    w->action("Repeat")->trigger();
    QVERIFY(w->state().bRepeat);
    QVERIFY(w->action("Repeat")->isChecked());
    for (int i = 0; i < 3; ++i)
        w->Timer1_Timer();
    QCOMPARE(w->state().sTxHistory, QStringLiteral("UUU"));
    QTRY_COMPARE(litCells(w, true), QList<int>{3});

    QTRY_VERIFY(pty->read().size() >= 10);
    QTest::keyClick(w, Qt::Key_F3);
    QCOMPARE(w->state().sLastSent, QByteArray("1234567890"));
    QTRY_VERIFY(pty->read().contains("12345678901234567890"));
    QTest::keyClicks(w, QStringLiteral("x"));
    QTRY_VERIFY(pty->read().endsWith("xxx"));

    w->action("Repeat")->trigger();
    QVERIFY(!w->state().bRepeat);
    QVERIFY(!w->action("Repeat")->isChecked());
    QTRY_COMPARE(w->comm()->outputQueued(), qsizetype(0));
    const QByteArray stream = pty->take();
    QVERIFY2(QRegularExpression(QStringLiteral("^U{10,}(1234567890){2,}x{3,}$"))
                 .match(QString::fromLatin1(stream))
                 .hasMatch(),
             stream.left(200).constData());
    for (int i = 0; i < 3; ++i)
        w->Timer1_Timer();
    QTest::keyClicks(w, QStringLiteral("z"));
    QTRY_COMPARE(pty->read(), QByteArray("z")); // the ticks sent nothing before it
}

void tst_PortWindow::closingARepeatingWindowStopsIt() {
    Frame f;
    QPointer<MDIChild1> w = f.open(1);
    w->action("Repeat")->trigger();
    QTRY_VERIFY(pty->read().size() >= 5);
    w->parentWidget()->close();
    if (w)
        QVERIFY(!w->timerRunning());
    QTRY_VERIFY(w.isNull());
    // The port went with the window: the master sees its slave closed.
    QTRY_VERIFY([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pty->master, buf, sizeof buf)) > 0) {
        }
        return n < 0 && errno == EIO;
    }());
}

void tst_PortWindow::repeatWaitsForRoomOnSlowLine() {
    Frame f;
    MDIChild1 *w = f.open(2, QStringLiteral("COM2"));
    QVERIFY(w->comm()->PortOpen());
    LineSettings ls;
    QVERIFY(testport::into(w->comm()->readLineSettings(), ls));
    ls.baud = 150; // 15 characters a second
    QVERIFY(w->comm()->writeLineSettings(ls));

    w->action("Repeat")->trigger();
    for (int i = 0; i < 3000; ++i)
        w->Timer1_Timer();
    // Echoed and carried stay within the small queue allowance.
    QVERIFY2(w->comm()->outputQueued() <= 64, QByteArray::number(w->comm()->outputQueued()));
    QVERIFY(w->state().sTxHistory.size() <= 64 + 1);
    QTRY_VERIFY(w->state().sRxHistory.size() >= 3);
    for (int i = 0; i < 3000; ++i)
        w->Timer1_Timer();
    const qsizetype sent = w->state().sTxHistory.size();
    const qsizetype carried = w->state().sRxHistory.size();
    QVERIFY2(sent - carried <= 64 + 1,
             qPrintable(QStringLiteral("sent %1 carried %2").arg(sent).arg(carried)));
    QVERIFY(w->comm()->outputQueued() <= 64);
    w->action("Repeat")->trigger();
}

void tst_PortWindow::layoutAtDesignSize() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(pty->write(QByteArray(500, 'r')));
    QTRY_COMPARE(w->state().sRxHistory.size(), qsizetype(500));

    QWidget *sub = w->parentWidget();
    sub->resize(432, 327);
    QCOMPARE(sub->size(), QSize(432, 327));
    const QFontMetricsF fm(w->font());
    LayoutInput in;
    in.px = Twips::perPixelX();
    in.py = Twips::perPixelY();
    // The client area the window has, plus the frame the layout subtracts.
    in.W = w->width() * in.px + std::nearbyint(8 * in.px);
    in.H = w->height() * in.py + std::nearbyint(27 * in.py);
    in.TW = fm.horizontalAdvance(QLatin1Char('W')) * in.px;
    in.TH = QFontMetrics(w->font()).height() * in.py;
    const PortWindowLayout L = computePortWindowLayout(in);
    QVERIFY(L.nRxVisible > 0);
    QCOMPARE(w->state().nRxVisible, L.nRxVisible);
    QCOMPARE(w->state().nTxVisible, L.nTxVisible);
    QCOMPARE(w->receiveBox()->geometry(),
             Twips::rect(L.Receive.x(), L.Receive.y(), L.Receive.width(), L.Receive.height()));
    QCOMPARE(w->transmitBox()->width(), 432 - 8);
    QCOMPARE(w->receiveBox()->text(), QString(L.nRxVisible, QLatin1Char('r')));

    // The full box is drawn in the rows the capacity counts: the newest text
    // does not wrap into a line below them.
    QVERIFY(pty->write(QByteArray(500, 'W')));
    QTRY_COMPARE(w->receiveBox()->text(), QString(L.nRxVisible, QLatin1Char('W')));
    const int columns = int(L.Receive.width() / in.TW - 0.7);
    const int rows = L.nRxVisible / columns;
    const QImage img = w->receiveBox()->grab().toImage();
    int lowestInk = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 3; x < img.width() - 3; ++x)
            if (qGray(img.pixel(x, y)) < 100)
                lowestInk = y;
    const int textTop = w->receiveBox()->contentsRect().top() + 1;
    QVERIFY2(lowestInk >= textTop && lowestInk < textTop + rows * QFontMetrics(w->font()).height(),
             qPrintable(QStringLiteral("ink down to %1, %2 rows from %3")
                            .arg(lowestInk)
                            .arg(rows)
                            .arg(textTop)));

    // Smaller: the box shows a shorter tail at once.
    sub->resize(432, 250);
    QVERIFY(w->state().nRxVisible < L.nRxVisible);
    QCOMPARE(w->receiveBox()->text(), QString(w->state().nRxVisible, QLatin1Char('W')));
}

void tst_PortWindow::tooSmallWindowIsClamped() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QWidget *sub = w->parentWidget();
    sub->resize(200, 100);
    QTRY_COMPARE(sub->size(), QSize(400, 165));
    QVERIFY(w->state().nRxVisible >= 0);
}

// The cells overlap the boxes' top edge; the boxes are drawn over them, so a
// lit cell never cuts into a box's border.
void tst_PortWindow::boxesLieAboveTheCells() {
    Frame f;
    MDIChild1 *w = f.open(1);
    w->parentWidget()->resize(500, 400);
    int overlaps = 0;
    for (int k = 1; k <= 8; ++k) {
        for (auto [cell, box] : {std::pair<QWidget *, QWidget *>{w->txCell(k), w->transmitBox()},
                                 {w->rxCell(k), w->receiveBox()}}) {
            const QRect common = cell->geometry() & box->geometry();
            if (common.isEmpty())
                continue;
            ++overlaps;
            QCOMPARE(w->childAt(common.center()), box);
        }
    }
    QVERIFY(overlaps > 0); // else the check shows nothing at this size
}

// The capacity the layout counts fits in whole lines the box draws, at every
// height: the newest text is never in a clipped last line.
void tst_PortWindow::everyCountedLineIsWhole() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QWidget *sub = w->parentWidget();
    for (int h = 165; h <= 700; ++h) {
        sub->resize(520, h);
        for (DisplayBox *box : {w->transmitBox(), w->receiveBox()}) {
            const qint16 capacity =
                box == w->transmitBox() ? w->state().nTxVisible : w->state().nRxVisible;
            QVERIFY2(capacity <= box->columns() * box->wholeRows(),
                     qPrintable(QStringLiteral("height %1, %2: capacity %3, box %4 x %5")
                                    .arg(h)
                                    .arg(box->objectName())
                                    .arg(capacity)
                                    .arg(box->columns())
                                    .arg(box->wholeRows())));
        }
    }
}

// Maximised, the sub-window has no frame: the boxes reach the right edge and
// the bottom keeps the designed margin below the indicators' labels.
void tst_PortWindow::maximisedWindowUsesItsClientArea() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QMdiSubWindow *sub = f.area->activeSubWindow();
    sub->showMaximized();
    QTRY_VERIFY(sub->isMaximized());
    QTRY_COMPARE(w->size(), f.area->viewport()->size()); // no frame any more
    const int th = QFontMetrics(w->font()).height();
    QCOMPARE(w->transmitBox()->geometry().right(), w->width() - 1);
    QCOMPARE(w->receiveBox()->geometry().right(), w->width() - 1);
    // Below Receive: the indicators, their labels (TH) and 1.5 TH of margin.
    const int below = w->height() - (w->receiveBox()->geometry().bottom() + 1);
    QVERIFY2(qAbs(below - qRound(2.5 * th)) <= 1, qPrintable(QString::number(below)));
    sub->showNormal();
    QTRY_VERIFY(!sub->isMaximized());
    QCOMPARE(w->transmitBox()->width(), sub->width() - 8);
}

void tst_PortWindow::vanishedPort() {
    Frame f;
    MDIChild1 *w = f.open(1);
    w->setWindowTitle(QStringLiteral("COM1   9600, None, 8, 1"));
    QVERIFY(pty->write("in"));
    QTest::keyClicks(w, QStringLiteral("out"));
    QTRY_COMPARE(w->state().sRxHistory, QStringLiteral("in"));
    QTRY_VERIFY(!w->timerRunning());

    pty->closeMaster();
    QTRY_VERIFY(w->portGone());
    QVERIFY(!w->comm()->PortOpen());
    QTRY_VERIFY2(w->windowTitle().contains(QStringLiteral("gone")), qPrintable(w->windowTitle()));
    QVERIFY2(w->windowTitle().startsWith(QStringLiteral("COM1 ")), qPrintable(w->windowTitle()));
    QVERIFY(!w->windowTitle().contains(QStringLiteral("9600")));
    for (ModemLine l : kTickOrder)
        QCOMPARE(w->indicator(l)->fill(), kGrey);
    for (const char *name : {"CD", "CTS", "DSR", "cRTS", "cDTR"})
        QCOMPARE(textColor(w->label(name)), kGrey);
    QCOMPARE(w->state().sRxHistory, QStringLiteral("in"));
    QCOMPARE(w->receiveBox()->text(), QStringLiteral("in"));
    QCOMPARE(w->transmitBox()->text(), QStringLiteral("out"));

    // The check marks keep what the device gets when it is back.
    const bool dtrMark = w->action("DTR")->isChecked();
    const bool rtsMark = w->action("RTS")->isChecked();

    // Afterwards nothing is echoed as sent: keys and F-keys neither reach the
    // box nor step the light. Ticks and toggles are harmless, and nothing
    // keeps a timer spinning for a port that is gone.
    const QList<int> lit = litCells(w, true);
    QTest::keyClicks(w, QStringLiteral("!"));
    QTest::keyClick(w, Qt::Key_F1);
    QCOMPARE(w->state().sTxHistory, QStringLiteral("out"));
    QCOMPARE(w->transmitBox()->text(), QStringLiteral("out"));
    QCOMPARE(litCells(w, true), lit);
    w->action("DTR")->trigger();
    w->label("cRTS")->clicked();
    w->Timer1_Timer();
    QCOMPARE(w->action("DTR")->isChecked(), !dtrMark);
    QCOMPARE(w->comm()->DTREnable(), !dtrMark);
    QCOMPARE(w->action("RTS")->isChecked(), !rtsMark);
    QCOMPARE(w->comm()->RTSEnable(), !rtsMark);
    for (ModemLine l : kTickOrder)
        QCOMPARE(w->indicator(l)->fill(), kGrey);
    w->action("Repeat")->trigger();
    QTRY_VERIFY(!w->timerRunning());

    QStringList seen;
    Modal::runner() = [&](QDialog *d) {
        seen << QString::fromLatin1(d->metaObject()->className());
        return int(QDialog::Accepted);
    };
    w->action("mnuFileConfigure")->trigger();
    QCOMPARE(seen, QStringList{QStringLiteral("QMessageBox")});
    QVERIFY(w->windowTitle().contains(QStringLiteral("gone")));
}

void tst_PortWindow::menusKeepTheirItems_data() {
    QTest::addColumn<int>("menu");
    QTest::addColumn<QString>("title");
    // Object name, caption, shortcut; "-" a separator; ">" an item of a submenu.
    QTest::addColumn<QStringList>("items");
    QTest::newRow("Port") << 0 << QStringLiteral("&Port")
                          << QStringList{u"mnuFileOpen|&Open|"_s, u"mnuFileConfigure|Configure|"_s,
                                         u"-"_s, u"mnuPortMonitor|&Monitor…|"_s, u"-"_s,
                                         u"mnuFileExit|E&xit|"_s};
    QTest::newRow("Window") << 1 << QStringLiteral("&Window")
                            << QStringList{u"mnuWindowClear|Clear|"_s, u"-"_s,
                                           u"mnuWindowCascade|Cascade|"_s,
                                           u"mnuWindowTileHorizontal|Tile Horizontal|"_s,
                                           u"mnuWindowTileVertical|Tile Vertical|"_s};
    // The additions follow a separator at the end and have no keys.
    QTest::newRow("Options") << 2 << QStringLiteral("&Options")
                             << QStringList{u"mnuOptionsStrings|Strings|"_s,
                                            u"Repeat|&Repeat|Ctrl+P"_s,
                                            u"-"_s,
                                            u"DTR|DTR|Ctrl+D"_s,
                                            u"RTS|RTS|Ctrl+R"_s,
                                            u"-"_s,
                                            u"mnuOptionsCapture|Capture to File…|"_s,
                                            u"mnuOptionsSendFile|Send File…|"_s,
                                            u"mnuOptionsReceiveFile|Receive File…|"_s,
                                            u"mnuOptionsScript|Run Script…|"_s,
                                            u"mnuOptionsBreak|Send Break|"_s,
                                            u"mnuOptionsSendBytes|Send Bytes…|"_s,
                                            u"mnuOptionsEnterSends|Enter Sends|"_s,
                                            u">mnuEnterSendsCR|CR|"_s,
                                            u">mnuEnterSendsLF|LF|"_s,
                                            u">mnuEnterSendsCRLF|CR LF|"_s};
    QTest::newRow("Help") << 3 << QStringLiteral("&Help") << QStringList{u"mnuHelpAbout|&About|"_s};
}

// Every item keeps its place, caption and key.
void tst_PortWindow::menusKeepTheirItems() {
    QFETCH(int, menu);
    QFETCH(QString, title);
    QFETCH(QStringList, items);
    Frame f;
    MDIChild1 *w = f.open(1);
    QCOMPARE(w->menus().size(), 4);
    QMenu *m = w->menus().at(menu);
    QCOMPARE(m->title(), title);
    QStringList got;
    const auto row = [](QAction *a) {
        return a->isSeparator() ? u"-"_s
                                : a->objectName() + u'|' + a->text() + u'|' +
                                      a->shortcut().toString(QKeySequence::PortableText);
    };
    for (QAction *a : m->actions()) {
        got << row(a);
        if (a->menu())
            for (QAction *sub : a->menu()->actions())
                got << u'>' + row(sub);
    }
    QCOMPARE(got, items);
}

void tst_PortWindow::menuItemsReachTheFrame_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QList<int>>("counts"); // opens, exits, abouts
    QTest::addColumn<QList<int>>("arranged");

    QTest::newRow("Port/Open") << QStringLiteral("mnuFileOpen") << QList<int>{1, 0, 0}
                               << QList<int>{};
    QTest::newRow("Port/Exit") << QStringLiteral("mnuFileExit") << QList<int>{0, 1, 0}
                               << QList<int>{};
    QTest::newRow("Help/About") << QStringLiteral("mnuHelpAbout") << QList<int>{0, 0, 1}
                                << QList<int>{};
    QTest::newRow("Cascade") << QStringLiteral("mnuWindowCascade") << QList<int>{0, 0, 0}
                             << QList<int>{0};
    QTest::newRow("Tile Horizontal")
        << QStringLiteral("mnuWindowTileHorizontal") << QList<int>{0, 0, 0} << QList<int>{1};
    QTest::newRow("Tile Vertical")
        << QStringLiteral("mnuWindowTileVertical") << QList<int>{0, 0, 0} << QList<int>{2};
}

void tst_PortWindow::menuItemsReachTheFrame() {
    QFETCH(QString, item);
    QFETCH(QList<int>, counts);
    QFETCH(QList<int>, arranged);
    Frame f;
    MDIChild1 *w = f.open(1);
    QAction *a = w->action(item.toLatin1().constData());
    QVERIFY(a);
    a->trigger();
    QCOMPARE((QList<int>{f.host.opens, f.host.exits, f.host.abouts}), counts);
    QCOMPARE(f.host.arranged, arranged);
    QVERIFY(w->comm()->PortOpen());
}

void tst_PortWindow::boxesNeverTakeTheFocus() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(QTest::qWaitForWindowActive(&f.main));
    for (QWidget *box :
         {static_cast<QWidget *>(w->transmitBox()), static_cast<QWidget *>(w->receiveBox())}) {
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(!box->hasFocus());
    }
    QTest::mouseClick(w->label("cDTR"), Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ok"));
    QTRY_COMPARE(pty->read(), QByteArray("ok"));
}

void tst_PortWindow::historyCollectsBeforeFirstLayout() {
    TestHost host;
    QWidget holder; // not shown yet: no layout pass has run
    auto *w = new MDIChild1(&host, &holder);
    QVERIFY(w->OpenPort(1));
    QVERIFY(pty->write("early"));
    QTRY_COMPARE(w->state().sRxHistory, QStringLiteral("early"));
    QCOMPARE(w->state().nRxVisible, qint16(0));
    QCOMPARE(w->receiveBox()->text(), QString());
    QTRY_COMPARE(litCells(w, false), QList<int>{5});
    holder.resize(600, 400);
    holder.show();
    QTRY_VERIFY(w->state().nRxVisible > 0);
    QCOMPARE(w->receiveBox()->text(), QStringLiteral("early"));
}

void tst_PortWindow::shortcutsThroughTheFrame() {
    Pty second;
    QVERIFY(second.ok());
    PortMap::setCurrent({{1, pty->slave}, {3, second.slave}});
    App::startUp();
    QStringList wanted{QStringLiteral("COM1"), QStringLiteral("COM3")};
    Modal::runner() = [&](QDialog *d) {
        if (auto *sp = qobject_cast<SelectPort *>(d)) {
            sp->waitListed();
            sp->Port->setCurrentIndex(wanted.isEmpty() ? -1
                                                       : sp->Port->findText(wanted.takeFirst()));
            sp->OKButton->click();
        } else if (auto *c = qobject_cast<Configure *>(d)) {
            c->OKButton->click();
        } else {
            d->accept();
        }
        return d->result();
    };
    MDIForm1 frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowActive(&frame));
    QTRY_COMPARE(frame.portWindows().size(), 1); // the first activation runs Port/Open
    frame.mnuFileOpen_Click();
    QCOMPARE(frame.portWindows().size(), 2);
    MDIChild1 *com1 = frame.portWindows().at(0);
    MDIChild1 *com3 = frame.portWindows().at(1);
    QTRY_COMPARE(frame.activePortWindow(), com3);
    QVERIFY(com1->action("DTR")->isChecked());
    QVERIFY(com3->action("DTR")->isChecked());

    QWidget *target = com3;
    QTest::keyClick(target, Qt::Key_D, Qt::ControlModifier);
    QVERIFY(!com3->comm()->DTREnable());
    QVERIFY(!com3->action("DTR")->isChecked());
    QVERIFY(com1->comm()->DTREnable()); // only the active window
    QVERIFY(com1->action("DTR")->isChecked());
    QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier);
    QVERIFY(!com3->comm()->RTSEnable());
    QVERIFY(!com3->action("RTS")->isChecked());
    QVERIFY(com1->comm()->RTSEnable());
    QTest::keyClick(target, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(com3->state().bRepeat);
    QTest::keyClick(target, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(!com3->state().bRepeat);
    QVERIFY(!com3->action("Repeat")->isChecked());
    QTRY_COMPARE(com3->comm()->outputQueued(), qsizetype(0));
    const QByteArray before = second.take();
    QVERIFY(!before.contains('\x04') && !before.contains('\x12') && !before.contains('\x10'));
    press(target, Qt::Key_E, QStringLiteral("\x05"), Qt::ControlModifier);
    QTRY_COMPARE(second.read(), QByteArray("\x05"));
    QCOMPARE(com3->state().sTxHistory.right(4), QStringLiteral("<05>"));
    QVERIFY(!com3->state().sTxHistory.contains(QStringLiteral("<04>")));
    QVERIFY(!com3->state().sTxHistory.contains(QStringLiteral("<12>")));
    QVERIFY(!com3->state().sTxHistory.contains(QStringLiteral("<10>")));
    QCOMPARE(pty->read(), QByteArray());
    frame.close();
}

// Both boxes expose their text read-only through the text interface, and
// assistive technology hears of new text at a bounded rate, not per byte.
void tst_PortWindow::assistiveTechnologyReadsTheBoxes() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QSignalSpy notices(w->receiveBox(), &DisplayBox::textAnnounced);
    QTest::keyClicks(w, QStringLiteral("sent"));
    QVERIFY(pty->write("got it"));
    QTRY_COMPARE(w->receiveBox()->text(), QStringLiteral("got<20>it"));

    for (DisplayBox *box : {w->transmitBox(), w->receiveBox()}) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(box);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::EditableText);
        QVERIFY(iface->state().readOnly);
        QVERIFY(!iface->state().focusable);
        QCOMPARE(iface->text(QAccessible::Name), box->objectName());
        QAccessibleTextInterface *text = iface->textInterface();
        QVERIFY(text);
        QCOMPARE(text->characterCount(), int(box->text().size()));
        QCOMPARE(text->text(0, text->characterCount()), box->text());
        QVERIFY(!iface->editableTextInterface());
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(w->transmitBox())->textInterface()->text(0, -1),
             QStringLiteral("sent"));

    // A burst of single bytes: the box changes with each, the notices do not.
    QTRY_VERIFY(notices.size() >= 1);
    notices.clear();
    for (int i = 0; i < 200; ++i) {
        QVERIFY(pty->write("x"));
        QTRY_COMPARE(w->state().sRxHistory.size(), qsizetype(9 + i + 1)); // "got<20>it" then x
    }
    QTRY_VERIFY(notices.size() >= 1);
    QVERIFY2(notices.size() < 50, qPrintable(QString::number(notices.size())));
    QTRY_COMPARE(
        QAccessible::queryAccessibleInterface(w->receiveBox())->textInterface()->text(0, -1),
        w->receiveBox()->text());
}

void tst_PortWindow::indicatorsTellTheirState() {
    TestHost host;
    auto *w = new MDIChild1(&host);
    std::unique_ptr<MDIChild1> own(w);
    for (ModemLine l : kTickOrder)
        QCOMPARE(w->indicator(l)->accessibleDescription(), QStringLiteral("unknown"));
    QVERIFY(w->OpenPort(2)); // the loopback plug: DTR drives DSR and DCD, RTS drives CTS
    w->syncLineChecks();
    w->Timer1_Timer();
    for (ModemLine l : kTickOrder)
        QCOMPARE(w->indicator(l)->accessibleDescription(), QStringLiteral("on"));
    w->action("DTR")->trigger();
    QTRY_COMPARE(w->indicator(ModemLine::DSR)->accessibleDescription(), QStringLiteral("off"));
    QCOMPARE(w->indicator(ModemLine::DTR)->accessibleDescription(), QStringLiteral("off"));
    QCOMPARE(w->indicator(ModemLine::DCD)->accessibleDescription(), QStringLiteral("off"));
    QCOMPARE(w->indicator(ModemLine::CTS)->accessibleDescription(), QStringLiteral("on"));
    QAccessibleInterface *iface =
        QAccessible::queryAccessibleInterface(w->indicator(ModemLine::CTS));
    QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("on"));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("CTS indicator"));
}

// However fast things change, what is shown changes at most once a frame,
// the last change is always shown, and afterwards no timer stays armed.
void tst_PortWindow::changesShowOncePerFrame() {
    QElapsedTimer clock;
    clock.start();
    QList<qint64> shownAt;
    int state = 0, shown = -1;
    QObject owner;
    FrameGate gate(
        [&] {
            shownAt << clock.nsecsElapsed();
            shown = state;
        },
        &owner);
    for (state = 1; state <= 300; ++state) {
        gate.request();
        QCoreApplication::processEvents();
    }
    --state;
    QTRY_COMPARE(shown, state);
    QVERIFY(!gate.pending());
    QVERIFY(shownAt.size() < 300);
    for (qsizetype i = 1; i < shownAt.size(); ++i) // a timer may fire up to 1 ms early
        QVERIFY2(shownAt[i] - shownAt[i - 1] >= (FrameGate::kFrameMs - 1) * 1000000LL,
                 qPrintable(QStringLiteral("shows %1 and %2 %3 ns apart")
                                .arg(i - 1)
                                .arg(i)
                                .arg(shownAt[i] - shownAt[i - 1])));

    // The first change shows at once: the line-to-screen time of a quiet
    // line is not a frame longer.
    FrameGate fresh([&] { shown = -2; }, &owner);
    fresh.request();
    QCOMPARE(shown, -2);
}

QTEST_MAIN(tst_PortWindow)
#include "tst_portwindow.moc"

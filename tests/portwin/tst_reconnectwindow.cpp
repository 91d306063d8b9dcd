// A window whose device vanished and came back, on pseudo-terminals behind a
// symlink: the link is the port's identity, the pty behind it is replaced.
#include "portwin/filesender.h"
#include "tests/portwin/portwindowfixture.h"
#include "tests/support/devicelink.h"

#include "portconfig/configmap.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

int openDescriptors() {
    return int(QDir(u"/proc/self/fd"_s)
                   .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

} // namespace

class tst_ReconnectWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        QVERIFY(dir.isValid());
        board = dir.path() + u"/board"_s;
        pty = std::make_unique<Pty>();
        QVERIFY(pty->ok());
        QVERIFY(repoint(board, pty->slave));
        PortMap::setCurrent({{1, board}});
    }
    void cleanup() {
        PortMap::setCurrent({});
        pty.reset();
    }

    void reopensWithItsSettingsWhenTheDeviceIsBack();
    void anotherDeviceIsNotTaken();
    void lossesAndReturnsLeaveNothingBehind();
    void closingAWaitingWindowReleasesTheWatch();
    void ptyByItsOwnNumberIsNotWaitedFor();
    void linkToAReusedPtyNumberIsNotFollowed();
    void captureGoesOnAcrossALoss();
    void lossStopsASendFileAndSaysHowFar();

private:
    QTemporaryDir dir;
    QString board;
    std::unique_ptr<Pty> pty;
};

void tst_ReconnectWindow::reopensWithItsSettingsWhenTheDeviceIsBack() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    LineSettings fast;
    fast.baud = 115200;
    fast.stopBits = StopBits::Two;
    QVERIFY(w->comm()->writeLineSettings(fast));
    w->setWindowTitle(ConfigMap::caption(w->windowTitle(), fast));
    const QString settled = w->windowTitle();
    w->action("DTR")->trigger();
    QVERIFY(!w->action("DTR")->isChecked());
    QVERIFY(w->action("RTS")->isChecked());
    QVERIFY(pty->write("in"));
    QTest::keyClicks(w, u"out"_s);
    QTRY_COMPARE(pty->read(), QByteArray("out"));
    QTRY_COMPARE(w->state().sRxHistory, u"in"_s);
    w->action("Repeat")->trigger();
    QVERIFY(w->state().bRepeat);

    pty->closeMaster();
    QTRY_VERIFY(w->portGone());
    QTRY_COMPARE(w->windowTitle(), u"COM1   port gone, waiting for "_s + board);
    QVERIFY(!w->state().bRepeat);
    QVERIFY(!w->action("Repeat")->isChecked());
    for (ModemLine l : kTickOrder)
        QCOMPARE(w->indicator(l)->fill(), kGrey);
    QVERIFY(!w->action("DTR")->isChecked()); // what the device gets back
    QVERIFY(w->action("RTS")->isChecked());
    QTRY_VERIFY(!w->timerRunning()); // waiting runs no timer
    // Nothing can be sent: the items that send are greyed, and say why.
    for (const char *item : {"mnuOptionsSendFile", "mnuOptionsSendBytes", "mnuOptionsBreak"}) {
        QVERIFY2(!w->action(item)->isEnabled(), item);
        QCOMPARE(w->action(item)->toolTip(), u"COM1 is gone"_s);
    }

    Pty back;
    QVERIFY(back.ok());
    QVERIFY(repoint(board, back.slave));
    QTRY_VERIFY(w->comm()->PortOpen());
    QCOMPARE(w->windowTitle(), settled);
    const termios t = back.settings();
    QCOMPARE(cfgetospeed(&t), speed_t(B115200));
    QVERIFY(t.c_cflag & CSTOPB);
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QVERIFY(!w->comm()->DTREnable());
    QVERIFY(w->comm()->RTSEnable());
    QVERIFY(!w->action("DTR")->isChecked());
    QVERIFY(!w->state().bRepeat);
    QTRY_COMPARE(w->indicator(ModemLine::RTS)->fill(), kActiveFill);
    QCOMPARE(w->indicator(ModemLine::DTR)->fill(), kGrey);
    for (const char *item : {"mnuOptionsSendFile", "mnuOptionsSendBytes"}) {
        QVERIFY2(w->action(item)->isEnabled(), item);
        QCOMPARE(w->action(item)->statusTip(), QString());
    }

    QTest::keyClicks(w, u"again"_s);
    QTest::keyClick(w, Qt::Key_F1);
    const QByteArray f1 = TestStrings::toBytes(f.host.keys(1));
    QTRY_COMPARE(back.read(), "again" + f1);
    QVERIFY(back.write("more"));
    QTRY_COMPARE(w->state().sRxHistory, u"inmore"_s);
    QVERIFY(w->state().sTxHistory.startsWith(u"outagain"_s));
}

// Another device at a name of its own is not this port, even when the old one
// is gone for good: the window goes on waiting for its own link.
void tst_ReconnectWindow::anotherDeviceIsNotTaken() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    QVERIFY(QFile::remove(board));
    pty->closeMaster();
    QTRY_VERIFY(w->autoReopen()->phase() == AutoReopen::Phase::Waiting);

    Pty other;
    QVERIFY(other.ok());
    QSignalSpy tries(const_cast<Reconnector *>(w->autoReopen()->reconnector()),
                     &Reconnector::tryNow);
    QVERIFY(repoint(dir.path() + u"/other-board"_s, other.slave));
    QTRY_VERIFY(tries.count() >= 1);
    QVERIFY(w->portGone());
    QVERIFY(w->windowTitle().contains(u"waiting for "_s + board));
    QTest::keyClicks(w, u"x"_s);
    QCOMPARE(other.read(), QByteArray());

    QVERIFY(repoint(board, other.slave));
    QTRY_VERIFY(w->comm()->PortOpen());
}

// 50 losses and returns: no descriptor, watch or timer stays behind.
// A text log keeps running while the device is away and says so in its lines.
void tst_ReconnectWindow::captureGoesOnAcrossALoss() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    const QString path = dir.filePath(u"across.log"_s);
    w->capture()->start(path, CaptureWriter::Format::Log);
    QVERIFY(pty->write("in\n"));
    QTRY_COMPARE(w->state().sRxHistory, u"in<0A>"_s);
    pty->closeMaster();
    QTRY_VERIFY(w->autoReopen()->phase() == AutoReopen::Phase::Waiting);
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    QVERIFY(repoint(board, pty->slave));
    QTRY_VERIFY(w->comm()->PortOpen());
    QVERIFY(w->capture()->capturing());
    QVERIFY(pty->write("more\n"));
    QTRY_VERIFY(w->state().sRxHistory.endsWith(u"more<0A>"_s));
    delete f.area->subWindowList().constFirst(); // closing the window closes the file
    QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10)));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromLatin1(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.mid(24); // after the stamp
    QCOMPARE(lines, (QStringList{u"RX in<0A>"_s, u"-- port gone"_s,
                                 u"-- port back 9600, None, 8, 1"_s, u"RX more<0A>"_s}));
}

// A file send ends with the port, and the window says how far it got. The
// loss is in the text log before the message shows: events are logged when
// they happen, whatever a message box is doing.
void tst_ReconnectWindow::lossStopsASendFileAndSaysHowFar() {
    const QString path = dir.filePath(u"big.bin"_s);
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(out.write(QByteArray(6 * 1024 * 1024, 'q')) == 6 * 1024 * 1024);
    }
    Frame f;
    MDIChild1 *w = f.open(1);
    const QString log = dir.filePath(u"loss.log"_s);
    QSignalSpy captureOpened(w->capture(), &PortCapture::opened);
    w->capture()->start(log, CaptureWriter::Format::Log);
    QTRY_COMPARE(captureOpened.size(), 1);
    QStringList messages;
    bool lossLoggedFirst = false;
    Modal::runner() = [&](QDialog *d) {
        if (auto *fd = qobject_cast<QFileDialog *>(d)) {
            fd->selectFile(path);
        } else if (auto *mb = qobject_cast<QMessageBox *>(d)) {
            messages << mb->text();
            lossLoggedFirst = QTest::qWaitFor([&] {
                QFile in(log);
                return in.open(QIODevice::ReadOnly) && in.readAll().contains("-- port gone");
            });
        }
        return int(QDialog::Accepted);
    };
    w->action("mnuOptionsSendFile")->trigger();
    FileSender *sender = w->fileSender();
    QVERIFY(sender);
    QSignalSpy ended(sender, &FileSender::ended);
    QTRY_VERIFY(sender->sentBytes() > 0);
    pty->closeMaster();
    QTRY_COMPARE(ended.size(), 1);
    QVERIFY(!w->fileSender());
    // The progress window is gone before the message shows, not after it.
    QVERIFY(!w->fileProgress());
    QTRY_COMPARE(messages.size(), 1);
    QVERIFY2(messages[0].contains(u"gone"_s) &&
                 messages[0].contains(u"%1 of %2 bytes were sent"_s.arg(ended[0][0].toLongLong())
                                          .arg(6 * 1024 * 1024)),
             qPrintable(messages[0]));
    QVERIFY(lossLoggedFirst);
    w->capture()->stop();
}

void tst_ReconnectWindow::lossesAndReturnsLeaveNothingBehind() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    int baseline = -1;
    for (int cycle = 0; cycle < 50; ++cycle) {
        pty->closeMaster();
        QTRY_VERIFY(w->autoReopen()->phase() == AutoReopen::Phase::Waiting);
        pty = std::make_unique<Pty>();
        QVERIFY(pty->ok());
        QVERIFY(repoint(board, pty->slave));
        QTRY_VERIFY(w->comm()->PortOpen());
        QTest::keyClicks(w, u"k"_s);
        QTRY_COMPARE(pty->read(), QByteArray("k"));
        QCoreApplication::processEvents(); // the lost device is dropped from the loop
        if (cycle == 1)
            baseline = openDescriptors();
        else if (cycle > 1)
            QCOMPARE(openDescriptors(), baseline);
    }
}

void tst_ReconnectWindow::closingAWaitingWindowReleasesTheWatch() {
    const int before = openDescriptors();
    {
        Frame f;
        MDIChild1 *w = f.open(1);
        QVERIFY(w->comm()->PortOpen());
        pty->closeMaster();
        QTRY_VERIFY(!w->autoReopen()->watchedDirectories().isEmpty());
        QPointer<MDIChild1> gone(w);
        f.area->closeAllSubWindows();
        QTRY_VERIFY(!gone);
    }
    QCOMPARE(openDescriptors(), before - 1); // the master the test closed
}

// /dev/pts/N is handed to the next program that asks for a pty: not this device.
void tst_ReconnectWindow::ptyByItsOwnNumberIsNotWaitedFor() {
    PortMap::setCurrent({{1, pty->slave}});
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    pty->closeMaster();
    QTRY_VERIFY(w->windowTitle().startsWith(u"COM1   port gone"_s));
    QCOMPARE(w->autoReopen()->phase(), AutoReopen::Phase::Idle);
    QVERIFY(w->autoReopen()->watchedDirectories().isEmpty());
    QVERIFY(!w->windowTitle().contains(u"waiting"_s));
}

// The link still names the old pty's number, and a new pty got that number:
// that is somebody else's terminal until the link is made anew.
void tst_ReconnectWindow::linkToAReusedPtyNumberIsNotFollowed() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(w->comm()->PortOpen());
    const QString number = pty->slave;
    pty->closeMaster();
    QTRY_VERIFY(w->autoReopen()->phase() == AutoReopen::Phase::Waiting);
    QSignalSpy tries(const_cast<Reconnector *>(w->autoReopen()->reconnector()),
                     &Reconnector::tryNow);
    std::vector<std::unique_ptr<Pty>> made;
    while (made.size() < 8 && (made.empty() || made.back()->slave != number))
        made.push_back(std::make_unique<Pty>());
    if (made.back()->slave != number)
        QSKIP("the pty number was taken by another program meanwhile");
    Pty &reused = *made.back();
    QTRY_VERIFY(tries.count() >= 1); // its directory is watched: it woke, and looked
    QVERIFY(w->portGone());
    QTest::keyClicks(w, u"x"_s);
    QCOMPARE(reused.read(), QByteArray());

    QVERIFY(repoint(board, reused.slave)); // the same path, but a link made anew
    QTRY_VERIFY(w->comm()->PortOpen());
    QTest::keyClicks(w, u"y"_s);
    QTRY_COMPARE(reused.read(), QByteArray("y"));
}

QTEST_MAIN(tst_ReconnectWindow)
#include "tst_reconnectwindow.moc"

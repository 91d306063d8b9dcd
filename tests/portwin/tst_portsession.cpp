// The port session without any widget: it is driven through its calls and
// judged by its state and its signals, on pseudo-terminals, the loopback plug
// and (for answers that come later) a real ser2net.
#include "portwin/filesender.h"
#include "portwin/portcapture.h"
#include "portwin/portsession.h"
#include "serial/ports/portmap.h"
#include "tests/support/devicelink.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/ser2net.h"
#include "tests/support/testpty.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <sys/inotify.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// What the form would show for each line, in tick order: A active, I inactive,
// ? unknown, . never painted.
struct Looks {
    QString text = u"....."_s;
    void follow(PortSession *p) {
        QObject::connect(p, &PortSession::linePainted, p,
                         [this](ModemLine l, bool on) { text[int(l)] = on ? u'A' : u'I'; });
        QObject::connect(p, &PortSession::lineUnknown, p,
                         [this](ModemLine l) { text[int(l)] = u'?'; });
    }
};

QString remembered(const PortWindowState &s) {
    QString out;
    for (bool on : {s.bLastCD, s.bLastCTS, s.bLastDSR, s.bLastRTS, s.bLastDTR})
        out += on ? u'A' : u'I';
    return out;
}

// A listener that keeps what it heard, and can act inside a call.
struct Recorder : TrafficTap {
    QByteArray in, out;
    QStringList events;
    std::vector<qint64> stamps; // monotonic, one per read
    std::function<void()> onReceived;
    void received(const QByteArray &bytes, const TrafficStamp &at) override {
        in += bytes;
        stamps.push_back(at.monoNs);
        if (onReceived)
            onReceived();
    }
    void sent(const QByteArray &bytes, const TrafficStamp &) override { out += bytes; }
    void portEvent(const PortEvent &event, const TrafficStamp &) override { events << event.text; }
};

} // namespace

class tst_PortSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup() { PortMap::setCurrent({}); }

    void opens_data();
    void opens();
    void answerComesAsASignal_data();
    void answerComesAsASignal();
    void sendWaitsForRoomInOrder();
    void repeatKeepsPaceWithTheLine();
    void lossAndReturn();
    void lineChanges_data();
    void lineChanges();
    void linesOfAPortThatNeverOpened();
    void fileKinds_data();
    void fileKinds();
    void fileKeepsCloseToTheLine();
    void fileHoldsTheLineUntilItEnds();
    void repeatWaitsForTheFile();
    void tapsHearTheTrafficInOrder();

private:
    std::unique_ptr<TestPty> pty;
};

void tst_PortSession::init() {
    pty = std::make_unique<TestPty>();
    QVERIFY(pty->ok());
    PortMap::setCurrent({{1, pty->slave}, {2, u"loopback"_s}});
}

void tst_PortSession::opens_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("looks"); // DCD CTS DSR RTS DTR after the first tick

    QTest::newRow("pty: inputs read False") << 1 << true << u"IIIAA"_s;
    QTest::newRow("loopback plug: all asserted") << 2 << true << u"AAAAA"_s;
    QTest::newRow("COM number not mapped") << 9 << false << u"IIIII"_s;
}

void tst_PortSession::opens() {
    QFETCH(int, port);
    QFETCH(bool, opened);
    QFETCH(QString, looks);
    PortSession p;
    Looks shown;
    shown.follow(&p);
    QCOMPARE(p.state().sLastSent, QByteArray("U"));
    QVERIFY(p.timerRunning()); // the load step

    QCOMPARE(p.OpenPort(qint16(port)), opened);
    QCOMPARE(p.comm()->PortOpen(), opened);
    QCOMPARE(p.openError().message.isEmpty(), opened);
    QVERIFY(!p.answerPending());
    QCOMPARE(p.portName(), u"COM%1"_s.arg(port));
    QTRY_COMPARE(shown.text, looks);
    QCOMPARE(remembered(p.state()), looks);
    // Nothing left to watch: an idle session runs no timer.
    QTRY_VERIFY(!p.timerRunning());
    const Outcome<LineSettings> ls = p.readSettings();
    QCOMPARE(bool(ls), opened);
    if (opened)
        QCOMPARE(settingsText(ls.value()), u"9600,n,8,1"_s);
}

void tst_PortSession::answerComesAsASignal_data() {
    QTest::addColumn<bool>("serverUp");
    QTest::newRow("ser2net answers") << true;
    QTest::newRow("nobody listens") << false;
}

// A network port opens later: OpenPort() says not yet, and answered() follows
// with the outcome settled, so a form waiting on it finds it in place.
void tst_PortSession::answerComesAsASignal() {
    QFETCH(bool, serverUp);
    Ser2net server;
    quint16 port = 0;
    if (serverUp) {
        if (Ser2net::program().isEmpty())
            QFAIL("ser2net is not installed (scripts/deps.sh installs it)");
        QString why;
        QVERIFY2(server.start(pty->slave, &why), qPrintable(why));
        port = server.port();
    } else {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        port = gone.serverPort();
    } // closed again: connecting is refused
    PortMap::setCurrent({{3, u"rfc2217://127.0.0.1:%1"_s.arg(port)}});

    PortSession p;
    Looks shown;
    shown.follow(&p);
    QSignalSpy answered(&p, &PortSession::answered);
    QVERIFY(!p.OpenPort(3));
    QVERIFY(p.answerPending());
    QVERIFY(answered.wait(10000));
    QCOMPARE(answered.size(), 1);
    QVERIFY(!p.answerPending());
    QCOMPARE(p.comm()->PortOpen(), serverUp);
    QCOMPARE(p.openError().message.isEmpty(), serverUp);
    if (serverUp) {
        // The server never acknowledges DTR/RTS on a pty: shown as unknown.
        QTRY_COMPARE_WITH_TIMEOUT(shown.text.mid(3), u"??"_s, 5000);
        p.SendString("net");
        QCOMPARE(pty->read(3), QByteArray("net"));
    } else {
        QTRY_COMPARE(shown.text, u"IIIII"_s);
    }
}

// More than the output queue holds: the rest waits in the session's backlog,
// the echo follows only what entered the queue, and what comes later goes out
// after it, never in between.
void tst_PortSession::sendWaitsForRoomInOrder() {
    PortSession p;
    QVERIFY2(p.OpenPort(1), qPrintable(p.openError().message));
    QByteArray big(SerialComm::kOutputQueueLimit + 512 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    QSignalSpy echoed(&p, &PortSession::txChanged);

    p.SendString(big);
    QVERIFY(p.sendBacklog() > 0);
    QCOMPARE(echoed.size(), 1);
    const qsizetype inQueue = big.size() - p.sendBacklog();
    // The TX light stepped once per byte that entered the queue, not per byte sent.
    QCOMPARE(int(p.state().txLight.n), int((inQueue - 1) % 8 + 1));
    QCOMPARE(p.state().sLastSent, big);
    p.SendString("!tail");
    QCOMPARE(p.state().sLastSent, QByteArray("!tail"));
    QCOMPARE(p.comm()->outputRefused(), quint64(0));

    const QByteArray got = pty->read(big.size() + 5, 60000);
    QCOMPARE(got.size(), big.size() + 5);
    QVERIFY(got.first(big.size()) == big);
    QCOMPARE(got.last(5), QByteArray("!tail"));
    QTRY_COMPARE(p.sendBacklog(), qsizetype(0));
    QVERIFY(p.state().sTxHistory.endsWith(u"!tail"_s));
    QCOMPARE(int(p.state().txLight.n), int((big.size() + 5 - 1) % 8 + 1));
}

// Repeat on the loopback plug at 9600 baud: the queue never runs far ahead of
// the line, and what the echo says was sent is exactly what came back.
void tst_PortSession::repeatKeepsPaceWithTheLine() {
    PortSession p;
    QVERIFY(p.OpenPort(2));
    // Longer than the line carries between two ticks, so that sending on every
    // tick would pile up.
    const QByteArray text = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
    const qsizetype bound = RepeatPace(9600).lowWater() + text.size();
    qsizetype deepest = 0;
    connect(&p, &PortSession::txChanged, this,
            [&] { deepest = std::max(deepest, p.comm()->outputQueued()); });
    p.SendString(text);
    p.toggleRepeat();
    QVERIFY(p.state().bRepeat);
    QTRY_VERIFY(p.state().sTxHistory.size() >= 15 * text.size());
    p.toggleRepeat();
    QVERIFY(!p.state().bRepeat);
    QTRY_COMPARE(p.comm()->outputQueued(), qsizetype(0));
    QTRY_COMPARE(p.state().sRxHistory, p.state().sTxHistory);
    QVERIFY2(deepest <= bound, qPrintable(u"%1 queued, bound %2"_s.arg(deepest).arg(bound)));
    const QString tx = p.state().sTxHistory;
    QVERIFY(tx.size() < DisplayText::kHistoryLimit);
    QCOMPARE(tx, QString::fromLatin1(text).repeated(tx.size() / text.size()));
    QTRY_VERIFY(!p.timerRunning()); // off means off
    QCOMPARE(p.state().sTxHistory, tx);
}

void tst_PortSession::lossAndReturn() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString board = dir.path() + u"/board"_s;
    QVERIFY(repoint(board, pty->slave));
    PortMap::setCurrent({{1, board}});

    PortSession p;
    Looks shown;
    shown.follow(&p);
    QVERIFY2(p.OpenPort(1), qPrintable(p.openError().message));
    QVERIFY(p.toggleLine(ModemLine::DTR, false));
    QVERIFY(!p.comm()->DTREnable());
    p.SendString("before");
    QCOMPARE(pty->read(6), QByteArray("before"));
    p.toggleRepeat();
    QSignalSpy lost(&p, &PortSession::portLost);
    QSignalSpy repeat(&p, &PortSession::repeatChanged);
    QSignalSpy back(&p, &PortSession::portBack);
    QSignalSpy refused(&p, &PortSession::sendRefused);

    pty->closeMaster();
    QTRY_COMPARE(lost.size(), 1);
    QVERIFY(p.portGone());
    QCOMPARE(repeat.size(), 1);
    QCOMPARE(repeat.first().first().toBool(), false);
    QVERIFY(!p.state().bRepeat);
    QCOMPARE(p.sendBacklog(), qsizetype(0));
    QCOMPARE(shown.text, u"IIIII"_s);
    QCOMPARE(p.lossText(), u"   port gone, waiting for "_s + board);
    QTRY_VERIFY(!p.timerRunning()); // waiting runs no timer

    const QString txBefore = p.state().sTxHistory;
    p.SendString("lost");
    QCOMPARE(refused.size(), 1);
    QCOMPARE(p.state().sTxHistory, txBefore); // nothing echoed as sent
    // Switched while gone: what the device gets when it is back.
    QVERIFY(p.toggleLine(ModemLine::RTS, false));
    QVERIFY(p.toggleLine(ModemLine::DTR, true));

    TestPty again;
    QVERIFY(again.ok());
    QVERIFY(repoint(board, again.slave));
    QTRY_COMPARE(back.size(), 1);
    QVERIFY(p.comm()->PortOpen());
    QVERIFY(p.comm()->DTREnable());
    QVERIFY(!p.comm()->RTSEnable());
    QVERIFY(!p.state().bRepeat);
    QTRY_COMPARE(shown.text, u"IIIIA"_s);
    p.SendString("after");
    QCOMPARE(again.read(5), QByteArray("after"));
    QCOMPARE(p.state().sTxHistory, txBefore + u"after"_s);
}

void tst_PortSession::lineChanges_data() {
    QTest::addColumn<int>("line");
    QTest::addColumn<QList<int>>("events"); // labels recoloured at once, as ModemLine
    QTest::addColumn<QString>("afterTick");

    // The plug wires DTR to DSR and DCD, RTS to CTS.
    QTest::newRow("DTR") << int(ModemLine::DTR)
                         << QList<int>{int(ModemLine::DSR), int(ModemLine::DCD)} << u"IAIAI"_s;
    QTest::newRow("RTS") << int(ModemLine::RTS) << QList<int>{int(ModemLine::CTS)} << u"AIAIA"_s;
}

// An input line's label follows its change event at once; the indicators of
// the toggled output and of the inputs wired to it follow on the next tick.
void tst_PortSession::lineChanges() {
    QFETCH(int, line);
    QFETCH(QList<int>, events);
    QFETCH(QString, afterTick);
    PortSession p;
    Looks shown;
    shown.follow(&p);
    QVERIFY(p.OpenPort(2));
    QTRY_COMPARE(shown.text, u"AAAAA"_s);
    QTRY_VERIFY(!p.timerRunning());
    QSignalSpy labels(&p, &PortSession::labelChanged);

    QVERIFY(p.toggleLine(ModemLine(line), true));
    QVERIFY(p.timerRunning());        // the tick that shows it is due
    QCOMPARE(shown.text, u"AAAAA"_s); // nothing painted by the toggle itself
    QTRY_COMPARE(shown.text, afterTick);
    QCOMPARE(remembered(p.state()), afterTick);
    QTRY_COMPARE(labels.size(), events.size());
    QList<int> seen;
    for (const QList<QVariant> &e : labels) {
        seen << int(e.at(0).value<ModemLine>());
        QCOMPARE(e.at(1).toBool(), false);
    }
    std::sort(seen.begin(), seen.end());
    std::sort(events.begin(), events.end());
    QCOMPARE(seen, events);

    QVERIFY(p.toggleLine(ModemLine(line), false));
    QTRY_COMPARE(shown.text, u"AAAAA"_s);
}

void tst_PortSession::linesOfAPortThatNeverOpened() {
    PortSession p;
    QVERIFY(!p.OpenPort(9));
    QVERIFY(!p.toggleLine(ModemLine::DTR, false)); // nothing to switch: the mark goes back
    QSignalSpy echoed(&p, &PortSession::txChanged);
    p.SendString("xy");
    QCOMPARE(echoed.size(), 1); // echoed, as a window with no port does
    QCOMPARE(p.state().sTxHistory, u"xy"_s);
    QCOMPARE(p.state().sLastSent, QByteArray("xy"));
    QTRY_VERIFY(!p.timerRunning());
    p.toggleRepeat();
    QVERIFY(p.state().bRepeat);
    QTRY_VERIFY(!p.timerRunning()); // Repeat has nothing to send on
}

// ---- Send File: the file sender as a source of the send path -------------------

namespace {

QByteArray pattern(qsizetype size, int mul) {
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * mul + i / 509) & 0xff);
    return b;
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

struct Ended {
    qint64 sent = -1, total = -1;
    QString why;
    bool opened = false;
    int count = 0;
    void follow(FileSender *f) {
        QObject::connect(f, &FileSender::ended, f,
                         [this](qint64 s, qint64 t, const QString &w, bool o) {
                             sent = s;
                             total = t;
                             why = w;
                             opened = o;
                             ++count;
                         });
    }
};

} // namespace

// What is named as the file decides what happens, and nothing that is not a
// regular file is ever opened or waited for: a FIFO without a writer would
// hold the open forever, opening a serial adapter resets many boards, and a
// hung mount must end the send with a message while the window goes on.
void tst_PortSession::fileKinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal"); // empty: sent whole
    QTest::newRow("regular file") << u"regular"_s << QString();
    QTest::newRow("empty file") << u"empty"_s << QString();
    QTest::newRow("FIFO without a writer") << u"fifo"_s << u"it is a FIFO"_s;
    QTest::newRow("terminal device") << u"tty"_s << u"it is a character device"_s;
    QTest::newRow("missing") << u"missing"_s << u"No such file"_s;
    QTest::newRow("hung FUSE mount") << u"fuse"_s << u"did not answer for 0.3 s"_s;
}

void tst_PortSession::fileKinds() {
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QString path = dir.filePath(u"f%1%2"_s); // its name is no message's placeholder
    const QByteArray content = pattern(kind == u"empty"_s ? 0 : 200000, 13);
    TestPty device; // named as the file
    int watch = -1;
    std::unique_ptr<FrozenFuse> fuse;
    if (kind == u"regular"_s || kind == u"empty"_s) {
        QVERIFY(writeFile(path, content));
    } else if (kind == u"fifo"_s) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == u"tty"_s) {
        path = device.slave;
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(path).constData(), IN_OPEN) >= 0);
    } else if (kind == u"fuse"_s) {
        fuse = std::make_unique<FrozenFuse>(0, "f%1%2");
        if (!fuse->ok())
            QSKIP(qPrintable(u"no FUSE mount here: "_s + fuse->why()));
        path = fuse->file();
        fuse->freeze();
    }

    PortSession p;
    QVERIFY(p.OpenPort(1));
    FileSender f(&p);
    f.setStallMs(300);
    Ended ended;
    ended.follow(&f);
    // The event loop goes on however the file behaves.
    int ticks = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(10);
    QString why;
    QVERIFY2(f.start(path, &why), qPrintable(why));
    QVERIFY(p.keyHolder() == &f);
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += pty->read(), ended.count == 1), 20000);
    if (fuse) // it waited for the stall bound, with the loop going on
        QVERIFY(ticks >= 10);
    QVERIFY(!p.keyHolder());
    if (refusal.isEmpty()) {
        QVERIFY2(ended.why.isEmpty(), qPrintable(ended.why));
        QVERIFY(ended.opened);
        QCOMPARE(ended.total, content.size());
        QCOMPARE(ended.sent, content.size());
        got += pty->read(content.size() - got.size());
        QCOMPARE(got, content);
    } else {
        QVERIFY(!ended.opened);
        QCOMPARE(ended.sent, 0);
        QVERIFY2(ended.why.contains(refusal), qPrintable(ended.why));
        QVERIFY2(ended.why.contains(path), qPrintable(ended.why));
        QVERIFY(got.isEmpty());
    }
    if (watch >= 0) {
        char buf[4096];
        QCOMPARE(::read(watch, buf, sizeof buf), ssize_t(-1)); // never opened
        ::close(watch);
    }
    // Sending works again afterwards.
    p.SendString("after");
    QCOMPARE(pty->read(5), QByteArray("after"));
    if (fuse)
        fuse->thaw();
}

// On a paced line a file goes no further ahead of it than about a quarter
// second: the progress is what the line carried, give or take that, and after
// a Cancel only that lead still arrives, nothing lost and nothing more.
void tst_PortSession::fileKeepsCloseToTheLine() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"f.bin"_s);
    const QString cap = dir.filePath(u"cap.bin"_s);
    const QByteArray content = pattern(256 * 1024, 13);
    QVERIFY(writeFile(path, content));
    PortSession p;
    QVERIFY(p.OpenPort(2)); // the plug carries 11520 bytes a second at 115200
    QVERIFY(p.comm()->setSettings(u"115200,n,8,1"_s));
    QString why;
    PortCapture capture(&p);
    QSignalSpy captureOpened(&capture, &PortCapture::opened);
    capture.start(cap, CaptureWriter::Format::Raw);
    QTRY_COMPARE(captureOpened.size(), 1);
    FileSender f(&p);
    Ended ended;
    ended.follow(&f);
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(f.start(path, &why), qPrintable(why));
    QTRY_VERIFY(f.isOpen());
    const qint64 lead = 115200 / 10 / 4;
    // Every step the device takes is checked against what the line has carried
    // by then, until it has carried two leads' worth.
    QString ahead;
    int steps = 0;
    connect(&f, &FileSender::progress, &f, [&](qint64 sent, qint64) {
        const qint64 carried = clock.elapsed() * 11520 / 1000;
        ++steps;
        if (ahead.isEmpty() && !(sent > 0 && sent <= carried + lead + 512))
            ahead = u"%1 sent, %2 carried"_s.arg(sent).arg(carried);
    });
    QTRY_VERIFY(f.sentBytes() > 2 * lead + 512 || !ahead.isEmpty());
    QVERIFY2(ahead.isEmpty(), qPrintable(ahead));
    QVERIFY(steps > 1);
    f.cancel();
    QCOMPARE(ended.count, 1);
    QVERIFY(ended.why.isEmpty());
    const qint64 sent = f.sentBytes();
    QCOMPARE(ended.sent, sent);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(cap).size(), sent, 5000);
    p.SendString("x"); // the keys are free again; and what follows the cancel
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(cap).size(), sent + 1, 5000);
    capture.stop();
    QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10)));
    QFile got(cap);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), content.first(sent) + "x");
}

// While a file goes out the keys and Repeat wait, another long-running source
// is refused with the reason; a loss of the port ends the send with how far
// it got; a file that grows meanwhile is sent as large as it was.
void tst_PortSession::fileHoldsTheLineUntilItEnds() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"grows.bin"_s);
    const QByteArray content = pattern(300000, 7);
    QVERIFY(writeFile(path, content));
    PortSession p;
    QVERIFY(p.OpenPort(1));
    FileSender f(&p);
    Ended ended;
    ended.follow(&f);
    QString why;
    QVERIFY2(f.start(path, &why), qPrintable(why));
    QTRY_VERIFY(f.isOpen());
    {
        QFile more(path);
        QVERIFY(more.open(QIODevice::Append));
        more.write(QByteArray(100000, 'G'));
    }
    QSignalSpy refused(&p, &PortSession::sendRefused);
    p.SendString("typed");
    p.toggleRepeat();
    QCOMPARE(refused.size(), 2);
    QVERIFY(!p.state().bRepeat);
    FileSender second(&p);
    QVERIFY(!second.start(path, &why));
    QCOMPARE(why, u"a file is being sent"_s);

    // The reader takes it all: exactly the size it had, nothing typed.
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += pty->read(), ended.count == 1), 30000);
    got += pty->read(content.size() - got.size(), 2000);
    QVERIFY2(ended.why.isEmpty(), qPrintable(ended.why));
    QCOMPARE(ended.total, content.size());
    QCOMPARE(got.size(), content.size());
    QCOMPARE(got, content);

    // Again, and the port goes while it runs.
    FileSender third(&p);
    Ended lost;
    lost.follow(&third);
    QVERIFY2(third.start(path, &why), qPrintable(why));
    QTRY_VERIFY(third.sentBytes() > 0);
    pty->closeMaster();
    QTRY_COMPARE(lost.count, 1);
    QCOMPARE(lost.why, u"COM1 is gone"_s);
    QVERIFY(lost.opened);
    QCOMPARE(lost.sent, third.sentBytes());
    QVERIFY(lost.sent < lost.total);
    QVERIFY(!p.keyHolder());
}

// Repeat, on when a file starts to go out, waits for it without a beep and
// goes on once the file is out: the line carries the file whole, then the
// repeated text again.
void tst_PortSession::repeatWaitsForTheFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"f.bin"_s);
    const QByteArray content(100000, 'F');
    QVERIFY(writeFile(path, content));
    PortSession p;
    QVERIFY(p.OpenPort(1));
    QSignalSpy repeat(&p, &PortSession::repeatChanged);
    QSignalSpy refused(&p, &PortSession::sendRefused);
    p.SendString("r");
    p.toggleRepeat();
    QVERIFY(p.state().bRepeat);
    QByteArray got;
    QTRY_VERIFY((got += pty->read(), got.size() >= 3));
    FileSender f(&p);
    Ended ended;
    ended.follow(&f);
    QString why;
    QVERIFY2(f.start(path, &why), qPrintable(why));
    QTRY_VERIFY_WITH_TIMEOUT((got += pty->read(), ended.count == 1), 30000);
    QVERIFY2(ended.why.isEmpty(), qPrintable(ended.why));
    QVERIFY(p.state().bRepeat); // on all along
    const qsizetype from = got.indexOf('F');
    QVERIFY(from > 0);
    QTRY_VERIFY((got += pty->read(), got.size() >= from + content.size() + 3));
    p.toggleRepeat();
    QCOMPARE(got.first(from), QByteArray(from, 'r'));
    QCOMPARE(got.mid(from, content.size()), content);
    const QByteArray after = got.mid(from + content.size());
    QCOMPARE(after, QByteArray(after.size(), 'r'));
    QVERIFY(repeat.isEmpty()); // the mark never went off
    QCOMPARE(refused.size(), 0);
}

QTEST_GUILESS_MAIN(tst_PortSession)
// Every tap hears every byte each way, in its place, with one stamp per read;
// a tap may leave inside a call without the others missing anything.
void tst_PortSession::tapsHearTheTrafficInOrder() {
    Recorder first, leaving, last;
    PortSession p;
    QVERIFY(p.OpenPort(2)); // the plug: what is sent comes back
    QVERIFY(p.comm()->setSettings(u"115200,n,8,1"_s));
    p.addTap(&last);
    p.addTap(&leaving);
    p.addTap(&first, PortSession::TapPlace::First);
    // The window hears of a read from the histories after every tap has it.
    std::size_t shown = 0;
    bool tapsBeforeTheBox = true;
    connect(&p, &PortSession::rxChanged, &p, [&] {
        ++shown;
        tapsBeforeTheBox =
            tapsBeforeTheBox && first.stamps.size() == shown && last.stamps.size() == shown;
    });
    leaving.onReceived = [&] { p.removeTap(&leaving); };

    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    p.SendString(all);
    QTRY_COMPARE(last.in, all);
    QCOMPARE(first.in, all);
    QCOMPARE(first.out, all);
    QCOMPARE(last.out, all);
    QVERIFY(!leaving.in.isEmpty() && all.startsWith(leaving.in)); // one read, then gone
    QCOMPARE(leaving.stamps.size(), std::size_t(1));
    QCOMPARE(first.stamps, last.stamps); // the same instant for every tap
    QVERIFY(std::is_sorted(first.stamps.begin(), first.stamps.end()));
    QVERIFY(shown > 0);
    QVERIFY(tapsBeforeTheBox);

    p.noteSettings();
    QCOMPARE(first.events.size(), 1);
    QVERIFY2(first.events[0].startsWith(u"settings 115200, "_s), qPrintable(first.events[0]));
    QCOMPARE(last.events, first.events);
    QVERIFY(leaving.events.isEmpty());

    p.removeTap(&first);
    p.SendString("z");
    QTRY_COMPARE(last.in, all + "z");
    QCOMPARE(first.in, all);
}

#include "tst_portsession.moc"

/*
 * Exercises SerialComm against pseudo-terminals. Pty maps COM1 to a fresh slave, and the test
 * reads and writes the raw master to play the far end of the line. Tests open through openCom1,
 * which puts the component in one fixed configuration first, then inspect SerialError, lastError
 * and the slave's termios. initTestCase points QARVELO_LOCK_DIR at a temporary directory and init
 * empties it before each test, so lock-file checks see only that test's files. Holder and LockFile
 * from the test helpers stand in for other programs that hold the port.
 */
#include "serial/ownership/portholder.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/barrier.h"
#include "tests/support/openanswered.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace testproc;

namespace {

// A pseudo-terminal whose slave is COM1; the test holds the raw master.
struct Pty : TestPty {
    // Constructing one sets the current port map to COM1 on this slave and COM6 on "loopback", so
    // every test that builds a Pty gets the same numbering.
    Pty() { PortMap::setCurrent({{1, slave}, {6, u"loopback"_s}}); }
};

// Drives both directions at once: `toPort` is written into the master while the
// component sends `fromPort`; returns when both arrived or the guard ran out.
void pump(Pty &pty, SerialComm &c, const QByteArray &toPort, QByteArray &gotPort,
          QByteArray &gotMaster, qsizetype fromPortSize) {
    // Both directions must move at once, because 1 MiB is more than the buffers on the way hold;
    // writing all of one side before reading the other would stall. Each pass writes up to 64 KiB
    // into the master, drains the master until read returns nothing or fails, runs events for 5 ms
    // and collects the component's input. The loop ends when both sides have everything or after
    // 60 s, so callers still compare sizes.
    qsizetype written = 0;
    QByteArray buf(65536, Qt::Uninitialized);
    QDeadlineTimer guard(60000);
    while ((gotPort.size() < toPort.size() || gotMaster.size() < fromPortSize) &&
           !guard.hasExpired()) {
        if (written < toPort.size()) {
            const ssize_t n = ::write(pty.master, toPort.constData() + written,
                                      size_t(qMin<qsizetype>(toPort.size() - written, 65536)));
            if (n > 0)
                written += n;
        }
        for (;;) {
            const ssize_t n = ::read(pty.master, buf.data(), size_t(buf.size()));
            if (n <= 0)
                break;
            gotMaster.append(buf.constData(), n);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        gotPort += c.Input();
    }
}

// Byte i is (i*131 + seed + i/256) mod 256. Because 131 is odd, each 256-byte block holds every
// value once, and i/256 shifts each block by one. For example, seed 1 gives 1, 132, 7, …, and at i
// = 256 the value is 2.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed + i / 256) & 0xff);
    return b;
}

// Reads termios through the component's own descriptor. If the read fails, the result is the
// zero-initialised struct.
termios slaveTermios(const SerialComm &c) {
    termios t{};
    ::tcgetattr(c.CommID(), &t);
    return t;
}

} // namespace

class TestSerialComm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void openAndClose();
    void openFailures_data();
    void openFailures();
    void heldByAnotherProcess_data();
    void heldByAnotherProcess();
    void busyInThisProgram();
    void permissionDenied();
    void uucpLockFiles_data();
    void uucpLockFiles();
    void bytesBothWays();
    void outputBound();
    void everyListedRateRoundTrips();
    void framingRoundTrips_data();
    void framingRoundTrips();
    void refusedSettingsLeavePortUnchanged_data();
    void refusedSettingsLeavePortUnchanged();
    void otherTermiosFlagsSurvive();
    void settingsTextWhileOpen();
    void modemLinesOnPty();
    void noBreakOnPty();
    void hangupClosesPort();
    void reopenAfterLoss();
    void reopenStates();

private:
    QTemporaryDir lockDir_;
    // Sets port, settings, lengths, thresholds and handshaking before every open, so tests start
    // from the same state. The return values of setCommPort and setSettings are discarded; only
    // the open's outcome is returned.
    static bool openCom1(SerialComm &c, SerialError *err = nullptr) {
        (void)c.setCommPort(1);
        (void)c.setSettings(u"9600,N,8,1"_s);
        c.setInputLen(0);
        c.setRThreshold(1);
        c.setSThreshold(0);
        c.setHandshaking(0);
        return testport::openAnswered(c, err);
    }
};

void TestSerialComm::initTestCase() {
    QVERIFY(lockDir_.isValid());
    // Set before any component exists, so every lock file lands in the temporary directory the
    // tests inspect.
    qputenv("QARVELO_LOCK_DIR", QFile::encodeName(lockDir_.path()));
}

void TestSerialComm::init() {
    // Runs before each test, so a lock left by one test can neither make the next one busy nor
    // satisfy its existence checks.
    QDir dir(lockDir_.path());
    for (const QString &f : dir.entryList(QDir::Files))
        dir.remove(f);
}

void TestSerialComm::openAndClose() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.CommID(), -1);
    // Output on a closed component accepts 0 bytes.
    QCOMPARE(c.Output("x"_ba), 0); // closed: refused, no crash

    SerialError err;
    QVERIFY2(openCom1(c, &err), qPrintable(err.message));
    QVERIFY(c.PortOpen());
    QVERIFY(c.CommID() >= 0);
    QCOMPARE(c.devicePath(), pty.slave);
    // The lock file is LCK.. followed by the device's file name. For example, /dev/pts/3 gives
    // LCK..3.
    QVERIFY(QFile::exists(lockDir_.path() + u"/LCK.."_s + QFileInfo(pty.slave).fileName()));

    LineSettings s;
    QVERIFY(testport::into(c.readLineSettings(), s));
    QCOMPARE(s, (LineSettings{9600, 8, Parity::None, StopBits::One, false}));

    SerialError wrong;
    // Changing the port number while open is refused, and the number stays 1.
    QVERIFY(!testport::noted(c.setCommPort(2), &wrong));
    QCOMPARE(c.CommPort(), 1);

    QVERIFY(c.setPortOpen(false));
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.CommID(), -1);
    QVERIFY2(QDir(lockDir_.path()).entryList(QDir::Files).isEmpty(), "lock file removed on close");
    // After close, reading settings fails with NotOpen.
    QVERIFY(!testport::into(c.readLineSettings(), s, &err));
    QCOMPARE(err.kind, SerialErrorKind::NotOpen);
}

void TestSerialComm::openFailures_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");
    QTest::addColumn<SerialErrorKind>("kind");
    // An empty path leaves the map without any entry, so port 9 is unmapped.
    QTest::newRow("COM number not mapped") << 9 << QString() << SerialErrorKind::NoSuchPort;
    QTest::newRow("path does not exist")
        << 4 << u"/nonexistent/ttyQ0"_s << SerialErrorKind::NotFound;
    QTest::newRow("not a terminal") << 4 << u"/dev/null"_s << SerialErrorKind::NotATty;
    // Each open of the multiplexer would make a new pty master with nothing behind it.
    QTest::newRow("pseudo-terminal multiplexer") << 4 << u"/dev/ptmx"_s << SerialErrorKind::NotATty;
    QTest::newRow("regular file") << 4 << u"/etc/hostname"_s << SerialErrorKind::NotATty;
    // Network ports answer later: tst_rfc2217device covers their failures.
}

void TestSerialComm::openFailures() {
    QFETCH(int, port);
    QFETCH(QString, path);
    QFETCH(SerialErrorKind, kind);
    QMap<int, QString> map;
    if (!path.isEmpty())
        map.insert(port, path);
    PortMap::setCurrent(map);
    SerialComm c;
    QVERIFY(c.setCommPort(port));
    SerialError err;
    // Every failed open must name the path in its message, set lastError to the same kind and
    // leave no lock file.
    QVERIFY(!testport::noted(c.setPortOpen(true), &err));
    QCOMPARE(err.kind, kind);
    QVERIFY(!err.message.isEmpty());
    QVERIFY2(path.isEmpty() || err.message.contains(path), qPrintable(err.message));
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.lastError().kind, kind);
    QVERIFY2(QDir(lockDir_.path()).entryList(QDir::Files).isEmpty(), "no lock left behind");
}

void TestSerialComm::heldByAnotherProcess_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("flock") << int(Holder::Flock);
    QTest::newRow("TIOCEXCL") << int(Holder::Exclusive);
}

// Holder keeps the slave open in another process, by flock or by TIOCEXCL. The open must fail as
// Busy and name that process in err.holder, in the same text findPortHolder gives. Leaving the
// block ends the holder and frees the port.
void TestSerialComm::heldByAnotherProcess() {
    QFETCH(int, mode);
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    {
        Holder other(pty.slave, Holder::Mode(mode));
        QVERIFY(other.pid > 0);
        SerialError err;
        QVERIFY(!openCom1(c, &err));
        QCOMPARE(err.kind, SerialErrorKind::Busy);
        QVERIFY(!c.PortOpen());
        QVERIFY2(err.holder.contains(u"(pid %1)"_s.arg(other.pid)), qPrintable(err.holder));
        QCOMPARE(findPortHolder(pty.slave), err.holder);
        QVERIFY2(QDir(lockDir_.path()).entryList(QDir::Files).isEmpty(), "no lock left behind");
    }
    QVERIFY2(openCom1(c), "free again once the other program let go");
}

// Inside one process a second component is refused the same port, and the holder names this
// process's own pid. Closing or destroying the component that has it frees it again.
void TestSerialComm::busyInThisProgram() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm a;
    SerialComm b;
    QVERIFY(openCom1(a));
    SerialError err;
    QVERIFY(!openCom1(b, &err));
    QCOMPARE(err.kind, SerialErrorKind::Busy);
    QVERIFY2(err.holder.contains(u"(pid %1)"_s.arg(::getpid())), qPrintable(err.holder));
    QVERIFY(!b.PortOpen());
    QVERIFY(a.PortOpen());

    (void)a.setPortOpen(false);
    QVERIFY(openCom1(b));
    {
        SerialComm scoped;
        (void)b.setPortOpen(false);
        QVERIFY(openCom1(scoped));
    }
    QVERIFY2(openCom1(b), "destroying a component releases the port");
}

// As non-root, mode 0 on the slave is enough to get PermissionDenied. Root ignores mode bits, so
// the open runs in a child as nobody, against a slave owned by root with mode 0600. The child
// reports 100 on success, otherwise the error kind as a number.
void TestSerialComm::permissionDenied() {
    Pty pty;
    QVERIFY(pty.ok());
    const QByteArray slave = QFile::encodeName(pty.slave);
    QVERIFY(::chmod(slave.constData(), 0600) == 0);
    if (::getuid() != 0) {
        QVERIFY(::chmod(slave.constData(), 0) == 0);
        SerialComm c;
        SerialError err;
        QVERIFY(!openCom1(c, &err));
        QCOMPARE(err.kind, SerialErrorKind::PermissionDenied);
        return;
    }
    // As root, try it as nobody in a child and report the error kind back.
#if defined(__SANITIZE_THREAD__)
    // Opening a port starts a thread (its path is looked at within a bound),
    // which ThreadSanitizer cannot follow in a forked child; the other builds run it.
    QSKIP("ThreadSanitizer cannot follow a thread started in a forked child");
#endif
    QVERIFY(::chown(slave.constData(), 0, 0) == 0);
    QByteArray report;
    // Our lock directory is root-only: nobody takes no lock file there.
    QVERIFY2(runAsNobody(
                 [] {
                     SerialComm c;
                     SerialError err;
                     return QByteArray::number(openCom1(c, &err) ? 100 : int(err.kind));
                 },
                 &report),
             "could not become nobody in the child");
    QCOMPARE(SerialErrorKind(report.toInt()), SerialErrorKind::PermissionDenied);
}

void TestSerialComm::uucpLockFiles_data() {
    QTest::addColumn<bool>("live");
    QTest::newRow("live owner: busy") << true;
    QTest::newRow("dead owner: stale, replaced") << false;
}

// A lock file naming a live pid makes the port busy and is left in place. One naming a dead pid is
// stale, and the open replaces it with the component's own.
void TestSerialComm::uucpLockFiles() {
    QFETCH(bool, live);
    Pty pty;
    QVERIFY(pty.ok());
    std::unique_ptr<Holder> owner;
    pid_t pid = -1;
    if (live) {
        owner = std::make_unique<Holder>(pty.slave, Holder::JustLive);
        pid = owner->pid;
    } else {
        pid = deadPid();
    }
    QVERIFY(pid > 0);
    const QString lockPath = lockDir_.path() + u"/LCK.."_s + QFileInfo(pty.slave).fileName();
    const LockFile lockFile(lockPath, pid);
    QVERIFY(lockFile.written());

    SerialComm c;
    SerialError err;
    const bool opened = openCom1(c, &err);
    QCOMPARE(opened, !live);
    if (live) {
        QCOMPARE(err.kind, SerialErrorKind::Busy);
        QVERIFY2(err.holder.contains(u"(pid %1)"_s.arg(pid)), qPrintable(err.holder));
        QCOMPARE(findPortHolder(pty.slave), err.holder);
        QVERIFY2(QFile::exists(lockPath), "someone else's lock is left alone");
        return;
    }
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    // The lock holds the pid right-aligned in ten characters plus a newline. For example, pid 4242
    // gives "      4242\n".
    QCOMPARE(lock.readAll(), QByteArray::number(::getpid()).rightJustified(10, ' ') + '\n');
    lock.close();
    (void)c.setPortOpen(false);
    // Closing removes the lock the component wrote.
    QVERIFY(!QFile::exists(lockPath));
}

void TestSerialComm::bytesBothWays() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    int receiveEvents = 0;
    connect(&c, &SerialComm::OnComm, this, [&] {
        if (c.CommEvent() == SerialComm::comEvReceive)
            ++receiveEvents;
    });
    // Larger than any kernel buffer on the way, every byte value many times.
    const QByteArray toPort = pattern(1 << 20, 1);
    const QByteArray fromPort = pattern(1 << 20, 7);
    qsizetype accepted = 0;
    // Output is fed in 100000-byte slices, and each call returns what it accepted. The test
    // expects all 1 MiB to be queued.
    for (qsizetype off = 0; off < fromPort.size(); off += 100000)
        accepted += c.Output(fromPort.mid(off, 100000));
    QCOMPARE(accepted, fromPort.size());
    QByteArray gotPort, gotMaster;
    pump(pty, c, toPort, gotPort, gotMaster, fromPort.size());
    QCOMPARE(gotPort.size(), toPort.size());
    QVERIFY(gotPort == toPort);
    QCOMPARE(gotMaster.size(), fromPort.size());
    QVERIFY(gotMaster == fromPort);
    QVERIFY(receiveEvents > 0);
    QCOMPARE(c.outputRefused(), 0u);
    // QTRY, because the queue count can lag behind the bytes the master already read.
    QTRY_COMPARE(c.outputQueued(), 0);
}

// Output accepts up to kOutputQueueLimit and refuses the rest, adding the refused bytes to
// outputRefused and setting QueueFull while the port stays open. With a limit L, the first call
// accepts L and refuses 4096. Once the line has taken k bytes, a second call of L accepts only k,
// so the refused count grows by L - k.
void TestSerialComm::outputBound() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    // Nobody reads the master: the line takes a little, the queue holds the bound.
    const QByteArray big(SerialComm::kOutputQueueLimit + 4096, 'q');
    QCOMPARE(c.Output(big), SerialComm::kOutputQueueLimit);
    QCOMPARE(c.outputRefused(), 4096u);
    QCOMPARE(c.lastError().kind, SerialErrorKind::QueueFull);
    QTRY_VERIFY(c.outputQueued() < SerialComm::kOutputQueueLimit); // the line took some
    const qsizetype queued = c.outputQueued();
    QVERIFY(queued > 0);
    const qsizetype more = c.Output(QByteArray(SerialComm::kOutputQueueLimit, 'r'));
    QVERIFY2(more < SerialComm::kOutputQueueLimit, "only what the line took can be refilled");
    QVERIFY2(more > 0, "what the line took can be refilled");
    QCOMPARE(c.outputRefused(), 4096u + quint64(SerialComm::kOutputQueueLimit - more));
    QVERIFY(c.PortOpen());
}

void TestSerialComm::everyListedRateRoundTrips() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    // A pty keeps any rate, so each listed rate, 4000000 included, must read back exactly as
    // written.
    const quint32 rates[] = {150,   300,   600,   1200,   2400,   4800,   9600,
                             19200, 38400, 57600, 115200, 230400, 921600, 4000000};
    for (quint32 rate : rates) {
        const LineSettings want{rate, 8, Parity::None, StopBits::One, false};
        SerialError err;
        QVERIFY2(testport::noted(c.writeLineSettings(want), &err), qPrintable(err.message));
        LineSettings got;
        QVERIFY(testport::into(c.readLineSettings(), got));
        QCOMPARE(got, want);
    }
}

void TestSerialComm::framingRoundTrips_data() {
    // A pseudo-terminal keeps rate and stop bits; data bits and parity it forces to
    // 8 and none (those are checked against termios in tst_termiosmap).
    QTest::addColumn<LineSettings>("settings");
    QTest::addColumn<tcflag_t>("cflagSet");
    QTest::newRow("8 none 2") << LineSettings{19200, 8, Parity::None, StopBits::Two, false}
                              << tcflag_t(CS8 | CSTOPB);
    QTest::newRow("8 none 1") << LineSettings{300, 8, Parity::None, StopBits::One, false}
                              << tcflag_t(CS8);
}

// Checks the same settings three ways: through readLineSettings, through the masked cflag bits on
// the slave, and through INPCK against parityCheck. Settings() must also be the text form of them.
void TestSerialComm::framingRoundTrips() {
    QFETCH(LineSettings, settings);
    QFETCH(tcflag_t, cflagSet);
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    SerialError err;
    QVERIFY2(testport::noted(c.writeLineSettings(settings), &err), qPrintable(err.message));
    LineSettings got;
    QVERIFY(testport::into(c.readLineSettings(), got));
    QCOMPARE(got, settings);
    const termios t = slaveTermios(c);
    QCOMPARE(t.c_cflag & tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), cflagSet);
    QCOMPARE(bool(t.c_iflag & INPCK), settings.parityCheck);
    QCOMPARE(c.Settings(), settingsText(settings));
}

void TestSerialComm::refusedSettingsLeavePortUnchanged_data() {
    QTest::addColumn<LineSettings>("settings");
    QTest::addColumn<QString>("named");
    QTest::newRow("5 data bits, 2 stop")
        << LineSettings{9600, 5, Parity::None, StopBits::Two, false}
        << u"5 data bits with 2 stop bits"_s;
    QTest::newRow("6 data bits, 1.5 stop")
        << LineSettings{9600, 6, Parity::None, StopBits::OneAndHalf, false}
        << u"6 data bits with 1.5 stop bits"_s;
    QTest::newRow("8 data bits, 1.5 stop")
        << LineSettings{9600, 8, Parity::Even, StopBits::OneAndHalf, true}
        << u"8 data bits with 1.5 stop bits"_s;
    QTest::newRow("rate not standard")
        << LineSettings{12345, 8, Parity::None, StopBits::One, false} << u"12345"_s;
    QTest::newRow("rate zero") << LineSettings{0, 8, Parity::None, StopBits::One, false}
                               << u"0 baud"_s;
    // The pty driver applies only part of these and tcsetattr still says yes: the
    // read-back has to catch it.
    QTest::newRow("pty: 7 data bits odd")
        << LineSettings{9600, 7, Parity::Odd, StopBits::One, true} << u"9600,o,7,1"_s;
    QTest::newRow("pty: mark parity")
        << LineSettings{2400, 8, Parity::Mark, StopBits::One, true} << u"2400,m,8,1"_s;
    QTest::newRow("pty: space parity")
        << LineSettings{2400, 8, Parity::Space, StopBits::One, true} << u"2400,s,8,1"_s;
    QTest::newRow("pty: 5 data bits 1.5 stop")
        << LineSettings{150, 5, Parity::None, StopBits::OneAndHalf, false} << u"150,n,5,1.5"_s;
}

// Starts from 19200 8N2 so a refused change can be told apart from the defaults. After the
// refusal, both the read-back settings and the raw cflag and iflag must equal what they were
// before.
void TestSerialComm::refusedSettingsLeavePortUnchanged() {
    QFETCH(LineSettings, settings);
    QFETCH(QString, named);
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    const LineSettings before{19200, 8, Parity::None, StopBits::Two, false};
    QVERIFY(c.writeLineSettings(before));
    const termios rawBefore = slaveTermios(c);
    SerialError err;
    QVERIFY(!testport::noted(c.writeLineSettings(settings), &err));
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QVERIFY2(err.message.contains(named), qPrintable(err.message));
    LineSettings got;
    QVERIFY(testport::into(c.readLineSettings(), got));
    QCOMPARE(got, before);
    const termios rawAfter = slaveTermios(c);
    QCOMPARE(rawAfter.c_cflag, rawBefore.c_cflag);
    QCOMPARE(rawAfter.c_iflag, rawBefore.c_iflag);
}

// Flags the component does not manage, set through a second descriptor, must survive
// writeLineSettings. CLOCAL and VMIN 1 must be set as well.
void TestSerialComm::otherTermiosFlagsSurvive() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    // Unusual settings someone else put on the device, through another descriptor.
    const int other =
        ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(other >= 0);
    termios t{};
    QVERIFY(::tcgetattr(other, &t) == 0);
    t.c_iflag |= IGNBRK | IMAXBEL;
    t.c_cflag |= HUPCL;
    t.c_lflag |= ECHOCTL;
    t.c_cc[VINTR] = 0x11;
    QVERIFY(::tcsetattr(other, TCSANOW, &t) == 0);

    QVERIFY(c.writeLineSettings(LineSettings{57600, 8, Parity::None, StopBits::Two, false}));
    termios after{};
    QVERIFY(::tcgetattr(other, &after) == 0);
    ::close(other);
    QVERIFY(after.c_iflag & IGNBRK);
    QVERIFY(after.c_iflag & IMAXBEL);
    QVERIFY(after.c_cflag & HUPCL);
    QVERIFY(after.c_cflag & CLOCAL);
    QVERIFY(after.c_lflag & ECHOCTL);
    QCOMPARE(after.c_cc[VINTR], cc_t(0x11));
    QCOMPARE(after.c_cc[VMIN], cc_t(1));
}

void TestSerialComm::settingsTextWhileOpen() {
    Pty pty;
    QVERIFY(pty.ok());
    // What the port had before we opened it comes back on close.
    const int other =
        ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(other >= 0);
    termios original{};
    QVERIFY(::tcgetattr(other, &original) == 0);
    SerialComm c;
    QVERIFY(openCom1(c));
    termios raw{};
    QVERIFY(::tcgetattr(other, &raw) == 0);
    // Opening must switch the line to raw input, with no canonical mode and neither software nor
    // hardware flow control.
    QVERIFY(!(raw.c_lflag & ICANON));
    QVERIFY(!(raw.c_iflag & (IXON | IXOFF)));
    QVERIFY(!(raw.c_cflag & CRTSCTS));

    QVERIFY(c.setSettings(u"38400,N,8,2"_s));
    LineSettings got;
    QVERIFY(testport::into(c.readLineSettings(), got));
    QCOMPARE(got, (LineSettings{38400, 8, Parity::None, StopBits::Two, false}));
    SerialError err;
    // The text needs all four fields, so "38400,N,8" is InvalidArgument. A refused change leaves
    // Settings() at what was last applied.
    QVERIFY(!testport::noted(c.setSettings(u"38400,N,8"_s), &err));
    QCOMPARE(err.kind, SerialErrorKind::InvalidArgument);
    QVERIFY(!testport::noted(c.setSettings(u"1200,E,7,1"_s), &err)); // the pty cannot carry parity
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QCOMPARE(c.Settings(), u"38400,n,8,2"_s);

    (void)c.setPortOpen(false);
    termios restored{};
    QVERIFY(::tcgetattr(other, &restored) == 0);
    ::close(other);
    QCOMPARE(restored.c_lflag, original.c_lflag);
    QCOMPARE(restored.c_iflag, original.c_iflag);
    QCOMPARE(restored.c_cflag, original.c_cflag);
}

void TestSerialComm::noBreakOnPty() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    // A pty takes TIOCSBRK and does nothing with it: the port says it cannot.
    const QString why = c.breakUnsupported();
    // The reason names the pseudo-terminal and its path, and sendBreak must fail with exactly that
    // text.
    QVERIFY2(why.contains(u"pseudo-terminal"_s) && why.contains(pty.slave), qPrintable(why));
    SerialError err;
    QVERIFY(!testport::noted(c.sendBreak(), &err));
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QCOMPARE(err.message, why);
    // The port carries on.
    QCOMPARE(c.Output("x"), 1);
    QCOMPARE(pty.read(1), QByteArray("x"));
}

void TestSerialComm::modemLinesOnPty() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QVERIFY(openCom1(c));
    // A pseudo-terminal has no modem lines: inputs read False, outputs keep what was set.
    QVERIFY(c.modemChangesNotified());
    QVERIFY(!c.CTSHolding());
    QVERIFY(!c.DSRHolding());
    QVERIFY(!c.CDHolding());
    QVERIFY(c.DTREnable());
    QVERIFY(c.RTSEnable());
    c.setDTREnable(false);
    QVERIFY(!c.DTREnable());
    QVERIFY(c.RTSEnable());
    c.setRTSEnable(false);
    QVERIFY(!c.RTSEnable());
    c.setDTREnable(true);
    QVERIFY(c.DTREnable());
    QVERIFY(c.PortOpen());
}

void TestSerialComm::hangupClosesPort() {
    Pty pty;
    QVERIFY(pty.ok());
    // Counted while the master is still open. After the hang-up the count must drop by one, which
    // means the master and the component's own descriptor are both closed.
    const int fdsBefore = openFdCount(); // with the master
    SerialComm c;
    QVERIFY(openCom1(c));
    QList<int> events;
    connect(&c, &SerialComm::OnComm, this, [&] { events.append(c.CommEvent()); });
    QVERIFY(::write(pty.master, "hi", 2) == 2);
    QTRY_VERIFY(events.contains(SerialComm::comEvReceive));
    QCOMPARE(c.Input(), "hi"_ba);

    pty.closeMaster();
    QTRY_VERIFY(!c.PortOpen());
    // The loss is reported exactly once.
    QTRY_COMPARE(events.count(SerialComm::comEvPortGone), 1);
    QCOMPARE(c.lastError().kind, SerialErrorKind::Gone);
    QCOMPARE(c.CommID(), -1);
    QCOMPARE(openFdCount(), fdsBefore - 1);
    QVERIFY2(QDir(lockDir_.path()).entryList(QDir::Files).isEmpty(), "lock released");

    // Nothing spins on the dead descriptor: the event loop comes to rest and
    // no other thread keeps running; a second notice of the loss would have
    // been delivered by then.
    QVERIFY2(barrier::settles(), "the event loop keeps finding work after the hang-up");
    QTRY_VERIFY2(barrier::busyThreads().isEmpty(), qPrintable(barrier::busyThreads().join(u", ")));
    QCOMPARE(events.count(SerialComm::comEvPortGone), 1);
    // After the loss, Output accepts nothing.
    QCOMPARE(c.Output("late"_ba), 0);
    QVERIFY(!c.PortOpen());
}

// A device that comes back under the same mapped path (a USB adapter replugged,
// here a new pty behind the same link) is opened again with what the port ran.
void TestSerialComm::reopenAfterLoss() {
    // The port map names a symlink, so a different pty can take the place of the first under the
    // same path.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(u"ttyLINK"_s);
    auto first = std::make_unique<TestPty>();
    QVERIFY(first->ok());
    QVERIFY(QFile::link(first->slave, link));
    PortMap::setCurrent({{1, link}});
    SerialComm c;
    QVERIFY(openCom1(c));
    QCOMPARE(c.state(), SerialComm::State::Open);
    QVERIFY(c.setSettings(u"19200,n,8,2"_s));
    c.setDTREnable(false);
    QList<int> events;
    connect(&c, &SerialComm::OnComm, this, [&] { events.append(c.CommEvent()); });

    first->closeMaster();
    QTRY_COMPARE(events.count(SerialComm::comEvPortGone), 1);
    QCOMPARE(c.state(), SerialComm::State::Lost);
    QVERIFY(!c.PortOpen());
    QVERIFY2(QDir(lockDir_.path()).entryList(QDir::Files).isEmpty(), "lock released on loss");

    // Nothing behind the link yet: still lost, with the cause.
    QVERIFY(QFile::remove(link));
    SerialError err;
    // With nothing behind the link, reopen fails as NotFound and the port stays Lost, so a later
    // reopen can still try.
    QVERIFY(!testport::noted(c.reopen(), &err));
    QCOMPARE(err.kind, SerialErrorKind::NotFound);
    QCOMPARE(c.state(), SerialComm::State::Lost);

    TestPty second;
    QVERIFY(second.ok());
    QVERIFY(QFile::link(second.slave, link));
    QVERIFY2(testport::noted(c.reopen(), &err), qPrintable(err.message));
    QCOMPARE(c.state(), SerialComm::State::Open);
    QVERIFY(c.PortOpen());
    // devicePath reports the mapped link, not its target.
    QCOMPARE(c.devicePath(), link);
    LineSettings now;
    QVERIFY(testport::into(c.readLineSettings(), now));
    QCOMPARE(settingsText(now), u"19200,n,8,2"_s);
    QCOMPARE(c.Settings(), u"19200,n,8,2"_s);
    // The 19200 8N2 and DTR off set before the loss are applied to the new device, while RTS stays
    // on.
    QVERIFY2(!c.DTREnable(), "DTR as the window had set it, not the device's default");
    QVERIFY(c.RTSEnable());

    QCOMPARE(c.Output("again"_ba), 5);
    QCOMPARE(second.read(5), "again"_ba);
    QVERIFY(second.write("back"_ba));
    QTRY_COMPARE(c.inputWaiting(), 4);
    QCOMPARE(c.Input(), "back"_ba);
    // Reopening raises no further PortGone.
    QCOMPARE(events.count(SerialComm::comEvPortGone), 1);
}

// Walks the states. Closed refuses reopen with NotOpen, and Open accepts reopen as a no-op. Lost
// then closed becomes Closed and refuses reopen. A failed open from Closed stays Closed rather
// than Lost.
void TestSerialComm::reopenStates() {
    Pty pty;
    QVERIFY(pty.ok());
    SerialComm c;
    QCOMPARE(c.state(), SerialComm::State::Closed);
    SerialError err;
    QVERIFY2(!testport::noted(c.reopen(), &err), "nothing was open, so nothing to reopen");
    QCOMPARE(err.kind, SerialErrorKind::NotOpen);
    QVERIFY(openCom1(c));
    QVERIFY(testport::noted(c.reopen(), &err)); // open already: nothing to do
    QCOMPARE(c.state(), SerialComm::State::Open);
    pty.closeMaster();
    QTRY_COMPARE(c.state(), SerialComm::State::Lost);
    // Closing a lost port forgets it.
    QVERIFY(c.setPortOpen(false));
    QCOMPARE(c.state(), SerialComm::State::Closed);
    QVERIFY(!testport::noted(c.reopen(), &err));
    // A failed open stays Closed.
    PortMap::setCurrent({{1, u"/nonexistent/ttyQ0"_s}});
    QVERIFY(!testport::noted(c.setPortOpen(true), &err));
    QCOMPARE(c.state(), SerialComm::State::Closed);
}

QTEST_GUILESS_MAIN(TestSerialComm)
#include "tst_serialcomm.moc"

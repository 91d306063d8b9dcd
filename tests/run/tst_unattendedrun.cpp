// qarvelo --run, the real executable as a subprocess on real pseudo-terminals,
// with no display at all: DISPLAY and WAYLAND_DISPLAY unset and a platform
// plugin named that does not exist, so any use of a GUI application aborts.

#include "serial/ownership/portlock.h"
#include "tests/support/barrier.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>

using namespace Qt::StringLiterals;

namespace {

// The real program, started as a CI job starts it.
struct Run {
    QProcess p;
    QByteArray out, err;
    int code = -1;

    void start(const QStringList &args, const QString &ports) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        env.insert(u"QT_QPA_PLATFORM"_s, u"no-such-platform"_s);
        env.insert(u"QARVELO_PORTS"_s, ports);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QARVELO_EXE), args);
    }
    // False when it has not ended within ms (it is killed then).
    bool finish(int ms = 20000) {
        const bool ended = p.waitForFinished(ms);
        if (!ended) {
            p.kill();
            p.waitForFinished(5000);
        }
        out = p.readAllStandardOutput();
        err = p.readAllStandardError();
        code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return ended;
    }
    QByteArray what() const { return "exit " + QByteArray::number(code) + ", stderr: " + err; }
};

QString writeScript(const QTemporaryDir &dir, const QString &name, const QByteArray &text) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return {};
    return path;
}

// A board on the master side: waits for what the script sends, then answers.
struct Board {
    explicit Board(const TestPty &p) : pty(p) {}
    const TestPty &pty;
    QByteArray heard;
    qsizetype from = 0;

    bool waitFor(const QByteArray &needle, int ms = 10000) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            pty.drainInto(heard);
            if (const qsizetype at = heard.indexOf(needle, from); at >= 0) {
                from = at + needle.size();
                return true;
            }
            if (deadline.hasExpired())
                return false;
            barrier::untilReady(pty.master, POLLIN, deadline);
        }
    }
    // The login dialogue a small Linux board holds.
    bool play() {
        return waitFor("\r") && pty.write("login: ") && waitFor("root\r") &&
               pty.write("Password: ") && waitFor("secret\r") && pty.write("\r\n# ") &&
               waitFor("uname\r") && pty.write("uname\r\nLinux board 6.1.0\r\n# ");
    }
};

const QByteArray kLogin = R"(write("\r")
if expect("login: ", 10000) ~= 1 then exit(10) end
write("root\r")
if expect("Password: ", 10000) ~= 1 then exit(11) end
write("secret\r")
expect("# ", 10000)
write("uname\r")
local found, line = expect("Linux[^\r\n]*", 10000)
if found ~= 1 then exit(12) end
print(line)
print("logged in")
exit(3)
)";

// The slave's settings as a program opening it would find them.
bool slaveTermios(const QString &slave, termios *t) {
    const int fd = ::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool ok = ::tcgetattr(fd, t) == 0;
    ::close(fd);
    return ok;
}

bool sameTermios(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Processes handed to this test (a child subreaper) because their parent
// ended before them. The dead ones are reaped; those still alive after a
// moment were left running: they are named, and killed.
QStringList leftRunning() {
    QStringList alive;
    QDeadlineTimer deadline(3000);
    for (;;) {
        alive.clear();
        for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
            bool isPid = false;
            const pid_t pid = entry.toInt(&isPid);
            if (!isPid)
                continue;
            QFile stat(u"/proc/%1/stat"_s.arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            const QList<QByteArray> f = text.mid(close + 2).split(' ');
            if (f.size() < 2 || f.at(1).toInt() != ::getpid())
                continue;
            if (f.at(0) == "Z") {
                ::waitpid(pid, nullptr, WNOHANG);
                continue;
            }
            alive << u"%1 %2"_s.arg(pid).arg(
                QString::fromLocal8Bit(text.mid(text.indexOf('('), close - text.indexOf('(') + 1)));
        }
        // A child of ours is a QProcess still running, or one killed a moment ago.
        if (alive.isEmpty() || deadline.hasExpired())
            break;
        QTest::qWait(5);
    }
    for (const QString &a : alive)
        ::kill(pid_t(a.section(u' ', 0, 0).toInt()), SIGKILL);
    return alive;
}

} // namespace

class tst_UnattendedRun : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString lockDir;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir.isValid());
        lockDir = PortLock::lockDirectory();
        QVERIFY2(!lockDir.isEmpty() && qEnvironmentVariableIsSet("QARVELO_LOCK_DIR"),
                 "the tests' lock directory is set up by ctest");
        // What a run leaves running comes to this process when the run ends.
        QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    // The whole point: a script logs into a board, its prints on standard
    // output, its exit code the verdict; no display anywhere.
    void loginWithoutDisplay() {
        TestPty pty;
        QVERIFY(pty.ok());
        const QString script = writeScript(dir, u"login.lua"_s, kLogin);
        Run run;
        run.start({u"--run"_s, script, u"COM1"_s}, u"COM1="_s + pty.slave);
        Board board(pty);
        QVERIFY2(board.play(), board.heard.constData());
        QVERIFY(run.finish());
        QCOMPARE(run.code, 3);
        QCOMPARE(run.out, QByteArray("Linux board 6.1.0\nlogged in\n"));
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(board.heard, QByteArray("\rroot\rsecret\runame\r"));
        QCOMPARE(testproc::lockFiles(lockDir), QStringList());
    }

    // --echo: the traffic on standard error in the text log's lines; --log:
    // a capture, its format by the extension.
    void echoAndLog_data() {
        QTest::addColumn<QString>("logName");
        QTest::newRow("text log") << u"dialogue.log"_s;
        QTest::newRow("raw") << u"dialogue.bin"_s;
    }
    void echoAndLog() {
        QFETCH(QString, logName);
        TestPty pty;
        QVERIFY(pty.ok());
        const QString script = writeScript(dir, u"login.lua"_s, kLogin);
        const QString log = dir.filePath(logName);
        QFile::remove(log);
        Run run;
        run.start({u"--run"_s, script, u"--echo"_s, u"--log"_s, log, u"COM1"_s},
                  u"COM1="_s + pty.slave);
        Board board(pty);
        QVERIFY2(board.play(), board.heard.constData());
        QVERIFY(run.finish());
        QCOMPARE(run.code, 3);
        QCOMPARE(run.out, QByteArray("Linux board 6.1.0\nlogged in\n"));

        // Every line stamped; sent and received each in their own lines.
        static const QRegularExpression line(
            u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (RX|TX) (.*)$"_s);
        auto body = [](const QByteArray &text, const QString &dirName) {
            QStringList out;
            for (const QString &l : QString::fromLatin1(text).split(u'\n', Qt::SkipEmptyParts)) {
                const auto m = line.match(l);
                if (!m.hasMatch())
                    return QStringList{u"unstamped: "_s + l};
                if (m.captured(1) == dirName)
                    out << m.captured(2);
            }
            return out;
        };
        // Lines end at a line feed or after a quiet spell: a fast dialogue's
        // sent bytes may share one.
        const QString tx = u"<0D>root<0D>secret<0D>uname<0D>"_s;
        QCOMPARE(body(run.err, u"TX"_s).join(QString()), tx);
        QCOMPARE(body(run.err, u"RX"_s).join(QString()),
                 u"login: Password: <0D><0A># uname<0D><0A>Linux board 6.1.0<0D><0A># "_s);

        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray captured = f.readAll();
        if (logName.endsWith(u".bin"_s)) {
            QCOMPARE(captured,
                     QByteArray("login: Password: \r\n# uname\r\nLinux board 6.1.0\r\n# "));
        } else {
            QCOMPARE(body(captured, u"TX"_s).join(QString()), tx);
            QCOMPARE(body(captured, u"RX"_s).join(QString()),
                     body(run.err, u"RX"_s).join(QString()));
        }
    }

    // Every way a run ends, and its exit code.
    void exitCodes_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QStringList>("args"); // before PORT; FILE stands for the script
        QTest::addColumn<QString>("port");     // "": none given
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QString>("err"); // a regular expression stderr must match

        const QStringList run = {u"--run"_s, u"FILE"_s};
        QTest::newRow("ends by itself")
            << QByteArray("print('hi')") << run << u"COM1"_s << 0 << QByteArray("hi\n") << u"^$"_s;
        QTest::newRow("exit(n)") << QByteArray("print('a') exit(7) print('b')") << run << u"COM1"_s
                                 << 7 << QByteArray("a\n") << u"^$"_s;
        QTest::newRow("os.exit(n)")
            << QByteArray("os.exit(5)") << run << u"COM1"_s << 5 << QByteArray() << u"^$"_s;
        QTest::newRow("exit(false)")
            << QByteArray("exit(false)") << run << u"COM1"_s << 1 << QByteArray() << u"^$"_s;
        QTest::newRow("exit out of range is no success")
            << QByteArray("exit(256)") << run << u"COM1"_s << 255 << QByteArray() << u"^$"_s;
        QTest::newRow("exit inside pcall") << QByteArray("pcall(function() exit(4) end) exit(0)")
                                           << run << u"COM1"_s << 4 << QByteArray() << u"^$"_s;
        QTest::newRow("Lua error")
            << QByteArray("print('before')\nerror('the board did not answer')") << run << u"COM1"_s
            << 1 << QByteArray("before\n") << u"^qarvelo: s\\.lua:2: the board did not answer\n$"_s;
        QTest::newRow("runtime error")
            << QByteArray("local x\n\nx()") << run << u"COM1"_s << 1 << QByteArray()
            << u"^qarvelo: s\\.lua:3: attempt to call a nil value"_s;
        QTest::newRow("syntax error") << QByteArray("if then") << run << u"COM1"_s << 1
                                      << QByteArray() << u"^qarvelo: s\\.lua:1: "_s;
        QTest::newRow("no such script")
            << QByteArray() << QStringList{u"--run"_s, u"/nonexistent/s.lua"_s} << u"COM1"_s << 1
            << QByteArray() << u"^qarvelo: .*s\\.lua"_s;
        QTest::newRow("timeout") << QByteArray("print('waiting') msleep(60000)")
                                 << QStringList{u"--run"_s, u"FILE"_s, u"--timeout"_s, u"0.3"_s}
                                 << u"COM1"_s << 124 << QByteArray("waiting\n")
                                 << u"^qarvelo: .*--timeout 0.3 s"_s;
        QTest::newRow("timeout in a busy loop")
            << QByteArray("while true do end")
            << QStringList{u"--run"_s, u"FILE"_s, u"--timeout"_s, u"0.2"_s} << u"COM1"_s << 124
            << QByteArray() << u"--timeout"_s;
        QTest::newRow("port not mapped") << QByteArray("exit(0)") << run << u"COM9"_s << 69
                                         << QByteArray() << u"^qarvelo: .*COM9"_s;
        QTest::newRow("no such device")
            << QByteArray("exit(0)") << run << u"/nonexistent/ttyX"_s << 69 << QByteArray()
            << u"^qarvelo: COM2 \\(/nonexistent/ttyX\\) could not be opened: .*No such file"_s;
        QTest::newRow("no port") << QByteArray("exit(0)") << run << QString() << 2 << QByteArray()
                                 << u"^qarvelo: --run needs exactly one PORT"_s;
        QTest::newRow("two ports") << QByteArray("exit(0)") << run << u"COM1 COM2"_s << 2
                                   << QByteArray() << u"^qarvelo: --run needs exactly one PORT"_s;
        QTest::newRow("bad timeout")
            << QByteArray("exit(0)")
            << QStringList{u"--run"_s, u"FILE"_s, u"--timeout"_s, u"soon"_s} << u"COM1"_s << 2
            << QByteArray() << u"^qarvelo: --timeout soon"_s;
        QTest::newRow("echo without run")
            << QByteArray() << QStringList{u"--echo"_s} << u"COM1"_s << 2 << QByteArray()
            << u"^qarvelo: --echo goes with --run"_s;
        QTest::newRow("log is a folder")
            << QByteArray("exit(0)") << QStringList{u"--run"_s, u"FILE"_s, u"--log"_s, u"/tmp"_s}
            << u"COM1"_s << 2 << QByteArray() << u"^qarvelo: --log /tmp: "_s;
    }
    void exitCodes() {
        QFETCH(QByteArray, script);
        QFETCH(QStringList, args);
        QFETCH(QString, port);
        QFETCH(int, code);
        QFETCH(QByteArray, out);
        QFETCH(QString, err);
        TestPty pty;
        QVERIFY(pty.ok());
        const QString file = writeScript(dir, u"s.lua"_s, script);
        QVERIFY(!file.isEmpty());
        args.replaceInStrings(QRegularExpression(u"^FILE$"_s), file);
        if (!port.isEmpty())
            args << port.split(u' ');
        Run run;
        run.start(args, u"COM1="_s + pty.slave);
        QVERIFY(run.finish());
        QVERIFY2(QRegularExpression(err).match(QString::fromLocal8Bit(run.err)).hasMatch(),
                 run.what());
        QCOMPARE(run.code, code);
        QCOMPARE(run.out, out);
        QCOMPARE(testproc::lockFiles(lockDir), QStringList());
        QCOMPARE(leftRunning(), QStringList());
    }

    // A write returns once its bytes are in the port's queue, up to a quarter
    // second ahead of the line: a script that writes and ends at once must
    // still have all of them go out. The loopback plug paces them at the line's
    // rate and hands them back, and the raw capture keeps what came back.
    void lastWriteGoesOut() {
        const QString script = writeScript(
            dir, u"last.lua"_s, "write(string.rep('0123456789abcdef', 640)) exit(0)");
        const QString log = dir.filePath(u"looped.bin"_s);
        QFile::remove(log);
        Run run;
        run.start({u"--run"_s, script, u"--settings"_s, u"115200,n,8,1"_s, u"--log"_s, log,
                   u"COM1"_s},
                  u"COM1=loopback"_s);
        QVERIFY(run.finish());
        QCOMPARE(run.code, 0);
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray back = f.readAll();
        QCOMPARE(back.size(), 16 * 640);
        QCOMPARE(back, QByteArray("0123456789abcdef").repeated(640));
    }

    // SIGINT and SIGTERM stop a script waiting on the port, and the port is
    // given back as the program gives it back on exit.
    void signals_data() {
        QTest::addColumn<int>("sig");
        QTest::addColumn<QString>("logName");
        QTest::newRow("SIGINT") << int(SIGINT) << QString();
        QTest::newRow("SIGTERM") << int(SIGTERM) << QString();
        QTest::newRow("SIGTERM, capturing") << int(SIGTERM) << u"signal.log"_s;
        QTest::newRow("SIGHUP") << int(SIGHUP) << QString();
    }
    void signals() {
        QFETCH(int, sig);
        QFETCH(QString, logName);
        TestPty pty;
        QVERIFY(pty.ok());
        termios before{};
        QVERIFY(slaveTermios(pty.slave, &before));
        // It started something of its own too: that goes with it.
        const QString script = writeScript(dir, u"wait.lua"_s, R"(os.execute('sleep 60 &')
write('ready')
expect('half a line')
write('got')
expect('never')
)");
        QStringList args = {u"--run"_s, script};
        const QString log = logName.isEmpty() ? QString() : dir.filePath(logName);
        if (!log.isEmpty()) {
            QFile::remove(log);
            args << u"--log"_s << log;
        }
        Run run;
        run.start(args << u"COM1"_s, u"COM1="_s + pty.slave);
        Board board(pty);
        QVERIFY(board.waitFor("ready"));
        QVERIFY(pty.write("half a line")); // no line end: the capture must still have it
        QVERIFY(board.waitFor("got"));
        ::kill(pid_t(run.p.processId()), sig);
        QVERIFY(run.finish());
        QCOMPARE(run.code, 128 + sig);
        QCOMPARE(testproc::lockFiles(lockDir), QStringList());
        termios after{};
        QVERIFY(slaveTermios(pty.slave, &after));
        QVERIFY(sameTermios(before, after));
        QCOMPARE(leftRunning(), QStringList());
        if (!log.isEmpty()) {
            QFile f(log);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray text = f.readAll();
            QVERIFY2(text.contains(" RX half a line\n") && text.contains("got\n"),
                     text.constData());
        }
    }

    // The lock: a second run on the same port is refused as Port/Open refuses.
    void secondRunRefused() {
        TestPty pty;
        QVERIFY(pty.ok());
        const QString waits = writeScript(dir, u"hold.lua"_s, "write('ready') expect('never')");
        const QString other = writeScript(dir, u"other.lua"_s, "write('second') exit(0)");
        Run first;
        first.start({u"--run"_s, waits, u"COM1"_s}, u"COM1="_s + pty.slave);
        Board board(pty);
        QVERIFY(board.waitFor("ready"));
        Run second;
        second.start({u"--run"_s, other, pty.slave}, u"COM1="_s + pty.slave);
        QVERIFY(second.finish());
        QCOMPARE(second.code, 69);
        QVERIFY2(second.err.startsWith("qarvelo: COM1") &&
                     second.err.contains(pty.slave.toLatin1()),
                 second.err.constData());
        ::kill(pid_t(first.p.processId()), SIGTERM);
        QVERIFY(first.finish());
        QCOMPARE(first.code, 143);
        QVERIFY(!board.heard.contains("second"));
    }

    // A port that goes and does not come back: the script's calls return -1,
    // and the run ends when the script gives up, with the script's verdict.
    void lostPort() {
        auto pty = std::make_unique<TestPty>();
        QVERIFY(pty->ok());
        const QString script = writeScript(dir, u"lost.lua"_s, R"(write("x")
local n = read(1, 30000)
if n ~= -1 then exit(8) end
if write("y") ~= -1 then exit(9) end
print("gone")
exit(6)
)");
        Run run;
        run.start({u"--run"_s, script, u"COM1"_s}, u"COM1="_s + pty->slave);
        Board board(*pty);
        QVERIFY(board.waitFor("x"));
        pty.reset(); // the device goes away for good
        QVERIFY(run.finish());
        QCOMPARE(run.code, 6);
        QCOMPARE(run.out, QByteArray("gone\n"));
        QCOMPARE(testproc::lockFiles(lockDir), QStringList());
    }

    // Run after run on one pty: nothing is left behind, and the pty's settings
    // are what they were before each run.
    void hundredRuns() {
        TestPty pty;
        QVERIFY(pty.ok());
        // Settings of its own, which no run would leave behind by chance.
        termios start{};
        QVERIFY(::tcgetattr(pty.master, &start) == 0);
        start.c_lflag |= ICANON | ISIG;
        start.c_oflag |= OPOST | ONLCR;
        ::cfsetspeed(&start, B1200);
        QVERIFY(::tcsetattr(pty.master, TCSANOW, &start) == 0);
        QVERIFY(slaveTermios(pty.slave, &start));
        const QString script = writeScript(dir, u"ping.lua"_s, R"(os.execute("sleep 60 &")
write("ping\r")
if expect("pong", 5000) ~= 1 then exit(1) end
exit(0)
)");
        Board board(pty);
        for (int i = 0; i < 100; ++i) {
            Run run;
            run.start({u"--run"_s, script, u"--settings"_s, u"115200,n,8,1"_s, u"COM1"_s},
                      u"COM1="_s + pty.slave);
            QVERIFY2(board.waitFor("ping\r"), qPrintable(u"run %1"_s.arg(i)));
            QVERIFY(pty.write("pong"));
            QVERIFY(run.finish());
            QVERIFY2(run.code == 0,
                     qPrintable(u"run %1: "_s.arg(i) + QString::fromLocal8Bit(run.what())));
            QCOMPARE(testproc::lockFiles(lockDir), QStringList());
            termios now{};
            QVERIFY(slaveTermios(pty.slave, &now));
            QVERIFY2(sameTermios(start, now), qPrintable(u"after run %1"_s.arg(i)));
            QCOMPARE(leftRunning(), QStringList());
        }
    }
};

QTEST_GUILESS_MAIN(tst_UnattendedRun)
#include "tst_unattendedrun.moc"

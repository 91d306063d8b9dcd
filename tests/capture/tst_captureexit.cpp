#include "tests/support/frozenfuse.h"
#include "tests/support/testpty.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>
#include <termios.h>

namespace {

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool sameSettings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// The process's own end is over: its main thread has left. A thread the
// kernel keeps waiting for a disk that does not answer (the last close of a
// file there) may still hold the process back from being reaped.
bool mainThreadEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype at = text.lastIndexOf(") ");
    return at < 0 || text.mid(at + 2, 1) == "Z" || text.mid(at + 2, 1) == "X";
}

// Waits until a line the child printed ends with `tail`.
bool waitForLine(QProcess &child, QByteArray *seen, const QByteArray &tail) {
    for (int i = 0; i < 200; ++i) {
        const QList<QByteArray> lines = seen->split('\n');
        for (const QByteArray &line : lines)
            if (line.endsWith(tail))
                return true;
        if (child.state() != QProcess::Running)
            return false;
        child.waitForReadyRead(100);
        *seen += child.readAllStandardOutput();
    }
    return false;
}

} // namespace

class TestCaptureExit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void endsWholeAndGivesThePortBack_data();
    void endsWholeAndGivesThePortBack();
};

void TestCaptureExit::endsWholeAndGivesThePortBack_data() {
    QTest::addColumn<QString>("how"); // sigterm, or exit() inside the loop
    QTest::addColumn<bool>("frozen"); // the capture's disk stops answering first
    QTest::newRow("SIGTERM") << "sigterm" << false;
    QTest::newRow("exit() inside the loop, as on a lost display") << "exit" << false;
    QTest::newRow("SIGTERM, the disk not answering") << "sigterm" << true;
    QTest::newRow("exit() inside the loop, the disk not answering") << "exit" << true;
}

// However the program ends, a capture going on ends with its open line
// written; a disk that does not answer holds the end up for about a second,
// not until it answers; and the port gets back its settings and lock file.
void TestCaptureExit::endsWholeAndGivesThePortBack() {
    QFETCH(QString, how);
    QFETCH(bool, frozen);
    QTemporaryDir dir;
    std::optional<FrozenFuse> fuse;
    QString path = dir.filePath(QStringLiteral("cap.log"));
    if (frozen) {
        fuse.emplace(0, "cap.log");
        if (!fuse->ok())
            QSKIP(qPrintable(QStringLiteral("NOT RUN (mounting FUSE needs root): ") + fuse->why()));
        path = fuse->file();
    }
    const QDir locks(QFile::decodeName(qgetenv("QARVELO_LOCK_DIR")));
    TestPty pty;
    QVERIFY(pty.ok());
    // A user's terminal settings, as the port had them before.
    termios before{};
    QVERIFY(::tcgetattr(pty.master, &before) == 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL;
    before.c_oflag |= OPOST;
    cfsetspeed(&before, B115200);
    QVERIFY(::tcsetattr(pty.master, TCSANOW, &before) == 0);
    QVERIFY(::tcgetattr(pty.master, &before) == 0);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(CAPTURE_EXIT_CHILD), {how, pty.slave, path});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray seen;
    QVERIFY(waitForLine(child, &seen, "open"));
    termios running{};
    QVERIFY(::tcgetattr(pty.master, &running) == 0);
    QVERIFY(!sameSettings(running, before));
    if (!locks.path().isEmpty() && locks.path() != QLatin1String("."))
        QVERIFY(!locks.entryList(QDir::Files | QDir::System).isEmpty());

    QVERIFY(pty.write("boot\r\n"));
    QTRY_VERIFY(fileBytes(path).endsWith(" RX boot<0D><0A>\n"));
    if (fuse)
        fuse->freeze();
    if (how == QLatin1String("exit")) {
        QVERIFY(pty.write("prompt> \x04"));
    } else {
        QVERIFY(pty.write("prompt> "));
        QVERIFY(waitForLine(child, &seen, "prompt><20>"));
        ::kill(pid_t(child.processId()), SIGTERM);
    }
    const qint64 pid = child.processId();
    const auto portBack = [&] {
        termios after{};
        return ::tcgetattr(pty.master, &after) == 0 && sameSettings(after, before) &&
               (locks.path().isEmpty() || locks.path() == QLatin1String(".") ||
                locks.entryList(QDir::Files | QDir::System).isEmpty());
    };
    // All of it while the disk still does not answer: the process ends
    // whole (it is reaped), its last close of the file left to the keeper.
    QTRY_VERIFY2_WITH_TIMEOUT(mainThreadEnded(pid), "the end waited for the disk", 10000);
    QVERIFY2(child.state() == QProcess::NotRunning || child.waitForFinished(10000),
             "the process stayed until the disk answered");
    QTRY_VERIFY2(portBack(), "the port's settings or lock file were not given back");
    if (fuse)
        fuse->thaw();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), how == QLatin1String("exit") ? 1 : 128 + SIGTERM);
    if (!fuse) {
        const QByteArray log = fileBytes(path);
        QVERIFY2(log.contains(" RX boot<0D><0A>\n"), log.constData());
        QVERIFY2(log.endsWith(how == QLatin1String("exit") ? "<04>\n" : " RX prompt> \n"),
                 log.constData());
    }
}

QTEST_GUILESS_MAIN(TestCaptureExit)
#include "tst_captureexit.moc"

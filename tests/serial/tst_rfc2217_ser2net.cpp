// The RFC 2217 engine against the real ser2net, in front of a pseudo-terminal
// the test holds. ser2net runs in the foreground as our child and is stopped by
// PID when each test ends (and by the kernel if the test dies first).

#include "serial/rfc2217.h"
#include "tests/support/testpty.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using Client = Rfc2217Client;
using Cmd = Client::Command;

namespace {

Client::TimePoint now() {
    return Client::Clock::now();
}

QByteArray allByteValues() {
    QByteArray b;
    for (int v = 0; v < 256; ++v)
        b.append(char(v));
    return b;
}

// The inode of the socket listening on 127.0.0.1:port, 0 if none.
quint64 listeningInode(quint16 port) {
    QFile f(u"/proc/net/tcp"_s);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() > 9 && cols[1] == local && cols[3] == "0A")
            return cols[9].toULongLong();
    }
    return 0;
}

bool processHoldsSocket(pid_t pid, quint64 inode) {
    const QByteArray target = "socket:[" + QByteArray::number(inode) + "]";
    const QDir fds(u"/proc/%1/fd"_s.arg(pid));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        char link[64] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(fd));
        if (::readlink(path.constData(), link, sizeof link - 1) > 0 && target == link)
            return true;
    }
    return false;
}

// A TCP port nobody listens on now: bind to port 0 and read the number back.
quint16 unusedPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// ser2net as a foreground child: RFC 2217 on 127.0.0.1:port in front of `device`.
class Ser2net {
public:
    static QString program() { return QStandardPaths::findExecutable(u"ser2net"_s); }

    // Picks a port and starts; another port is tried when one was taken in between.
    bool start(const QString &device, QString *why) {
        if (!dir_.isValid()) {
            *why = u"no temporary directory"_s;
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            stop();
            port_ = unusedPort();
            if (port_ == 0) {
                *why = u"no free TCP port on 127.0.0.1"_s;
                return false;
            }
            if (!launch(device, why))
                return false;
            const QDeadlineTimer deadline(10s);
            while (!deadline.hasExpired()) {
                const quint64 inode = listeningInode(port_);
                if (inode != 0 && processHoldsSocket(pid_, inode))
                    return true;
                if (log().contains("Address already in use") || !running())
                    break;
                QTest::qWait(10);
            }
            if (!log().contains("Address already in use")) {
                *why = u"ser2net did not start listening: "_s + QString::fromLocal8Bit(log());
                return false;
            }
        }
        *why = u"every port tried was taken"_s;
        return false;
    }

    ~Ser2net() { stop(); }

    quint16 port() const { return port_; }
    QByteArray log() const {
        QFile f(dir_.filePath(u"ser2net.log"_s));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    bool launch(const QString &device, QString *why) {
        const QString config = dir_.filePath(u"ser2net.yaml"_s);
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *why = u"cannot write "_s + config;
            return false;
        }
        f.write(u"%YAML 1.1\n---\n"
                "connection: &con0\n"
                "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                "  connector: serialdev,%2,9600n81,local\n"_s.arg(port_)
                    .arg(device)
                    .toUtf8());
        f.close();

        const QByteArray exe = QFile::encodeName(program());
        const QByteArray cfg = QFile::encodeName(config);
        const QByteArray logPath = QFile::encodeName(dir_.filePath(u"ser2net.log"_s));
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            *why = u"fork failed"_s;
            return false;
        }
        if (pid_ == 0) {
            // Dies with the test even when the test never reaches its cleanup.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            const int out = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            // -n -d: foreground, log to stdout; -u: no UUCP lock files in the
            // system's lock directory.
            ::execl(exe.constData(), "ser2net", "-n", "-d", "-u", "-c", cfg.constData(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        return true;
    }

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        // ser2net has been seen to sit through a SIGTERM; it gets two seconds.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            const timespec tick{0, 10'000'000};
            ::nanosleep(&tick, nullptr);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    QTemporaryDir dir_;
    pid_t pid_ = -1;
    quint16 port_ = 0;
};

// A plain socket with the engine over it, as the network device will run it.
class Link : public QObject {
public:
    QTcpSocket socket;
    Client engine;
    QByteArray payload;
    std::vector<Client::Event> events;

    Link() {
        connect(&socket, &QTcpSocket::readyRead, this, &Link::pump);
        connect(&socket, &QTcpSocket::connected, this, [this] {
            socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            engine.start(now());
            pump();
        });
    }
    void open(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }

    void pump() {
        const QByteArray in = socket.readAll();
        engine.feed(in);
        engine.expire(now());
        payload += engine.takeReceived();
        for (auto &e : engine.takeEvents())
            events.push_back(std::move(e));
        if (engine.hasOutgoing())
            socket.write(engine.takeOutgoing());
    }
    void send(const QByteArray &bytes) {
        engine.send(bytes);
        pump();
    }

    // The engine's answer to a request, once one came.
    const Client::Event *answer(Cmd command) const {
        for (const auto &e : events)
            if (e.command == command && (e.type == Client::Event::Type::Confirmed ||
                                         e.type == Client::Event::Type::NotConfirmed))
                return &e;
        return nullptr;
    }
    bool has(Client::Event::Type type) const {
        return std::any_of(events.begin(), events.end(),
                           [type](const Client::Event &e) { return e.type == type; });
    }
};

} // namespace

class TestRfc2217Ser2net : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void negotiatesAndConfirmsSettings();
    void allByteValuesCrossBothWays();
    void unansweredRequestStallsNothing_data();
    void unansweredRequestStallsNothing();
    void secondClientTurnedAway();

private:
    // Everything a test needs: the pty, ser2net in front of it, a connected link.
    struct Setup {
        TestPty pty;
        Ser2net server;
        Link link;
    };
    bool bringUp(Setup &s);
};

void TestRfc2217Ser2net::init() {
    if (Ser2net::program().isEmpty())
        QSKIP("ser2net is not installed (Debian package ser2net; scripts/deps.sh installs it)");
}

bool TestRfc2217Ser2net::bringUp(Setup &s) {
    if (!s.pty.ok()) {
        qWarning("no pseudo-terminal");
        return false;
    }
    QString why;
    if (!s.server.start(s.pty.slave, &why)) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    s.link.open(s.server.port());
    if (!QTest::qWaitFor([&] { return s.link.engine.negotiated(); }, 5000)) {
        qWarning("no negotiation; ser2net says: %s", s.server.log().constData());
        return false;
    }
    return true;
}

void TestRfc2217Ser2net::negotiatesAndConfirmsSettings() {
    Setup s;
    QVERIFY(bringUp(s));
    QVERIFY(s.link.engine.binaryIn());
    QVERIFY(s.link.engine.binaryOut());
    QVERIFY(s.link.engine.comPort());
    // ser2net tells the modem state at once, unasked.
    QTRY_VERIFY(s.link.has(Client::Event::Type::ModemState));

    s.link.engine.setBaudRate(115200, now());
    s.link.engine.setStopSize(Client::StopSize::Two, now());
    s.link.pump();
    QTRY_VERIFY(s.link.answer(Cmd::SetBaudRate) && s.link.answer(Cmd::SetStopSize));
    QVERIFY(s.link.answer(Cmd::SetBaudRate)->matches());
    QCOMPARE(s.link.answer(Cmd::SetBaudRate)->value, 115200u);
    QVERIFY(s.link.answer(Cmd::SetStopSize)->matches());

    // The far line really runs it.
    const int fd = ::open(QFile::encodeName(s.pty.slave).constData(),
                          O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY2(fd >= 0, strerror(errno));
    termios t{};
    const int got = ::tcgetattr(fd, &t);
    ::close(fd);
    QCOMPARE(got, 0);
    QCOMPARE(::cfgetospeed(&t), speed_t(B115200));
    QVERIFY(t.c_cflag & CSTOPB);
}

void TestRfc2217Ser2net::allByteValuesCrossBothWays() {
    Setup s;
    QVERIFY(bringUp(s));
    const QByteArray all = allByteValues();

    // Far line to us: the server doubles 0xFF, the engine undoubles it.
    QVERIFY(s.pty.write(all));
    QTRY_COMPARE(s.link.payload.size(), all.size());
    QCOMPARE(s.link.payload, all);

    // Us to the far line: 0xFF arrives single, CR gains nothing. A marker sent
    // last shows that nothing was added in between.
    s.link.send(all + "\r"_ba + "Z"_ba);
    const QByteArray far = s.pty.read(all.size() + 2);
    QCOMPARE(far, all + "\rZ"_ba);
}

// ser2net in front of a pty leaves some requests unanswered. It handles
// commands in order, so once the reply to a later SET-BAUDRATE is in, no
// answer to the earlier request is coming; the deadline is then run forward
// instead of waited out.
void TestRfc2217Ser2net::unansweredRequestStallsNothing_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("line"); // -1: not a line request

    QTest::newRow("DTR on (no modem control)")
        << int(Cmd::SetControl) << int(Client::DtrOn) << int(Client::Line::Dtr);
    QTest::newRow("RTS off (no modem control)")
        << int(Cmd::SetControl) << int(Client::RtsOff) << int(Client::Line::Rts);
    QTest::newRow("1.5 stop bits (refused)")
        << int(Cmd::SetStopSize) << int(Client::StopSize::OneAndHalf) << -1;
}

void TestRfc2217Ser2net::unansweredRequestStallsNothing() {
    QFETCH(int, command);
    QFETCH(int, value);
    QFETCH(int, line);
    Setup s;
    QVERIFY(bringUp(s));
    const auto asked = now();
    const auto cmd = Cmd(command);
    if (cmd == Cmd::SetControl)
        s.link.engine.setControl(quint8(value), asked);
    else
        s.link.engine.setStopSize(Client::StopSize(value), asked);
    s.link.engine.setBaudRate(19200, asked);
    s.link.pump();
    QTRY_VERIFY(s.link.answer(Cmd::SetBaudRate));
    QVERIFY(s.link.answer(Cmd::SetBaudRate)->matches());
    QVERIFY(!s.link.answer(cmd));

    QVERIFY(s.pty.write("still flowing"_ba));
    QTRY_VERIFY(s.link.payload.endsWith("still flowing"));

    s.link.engine.expire(asked + Client::kReplyTimeout);
    s.link.pump();
    const Client::Event *answer = s.link.answer(cmd);
    QVERIFY(answer);
    QCOMPARE(answer->type, Client::Event::Type::NotConfirmed);
    QCOMPARE(answer->requested, quint32(value));
    if (line >= 0)
        QCOMPARE(s.link.engine.line(Client::Line(line)), Client::LineState::Unknown);
    QCOMPARE(s.link.engine.pendingRequests(), qsizetype(0));
}

// ser2net lets one client hold a port. A second one gets the option offers,
// the text "Port already in use" as data, and the connection closed.
void TestRfc2217Ser2net::secondClientTurnedAway() {
    Setup s;
    QVERIFY(bringUp(s));

    Link second;
    bool closed = false;
    connect(&second.socket, &QTcpSocket::disconnected, this, [&] { closed = true; });
    second.open(s.server.port());
    QTRY_VERIFY(closed);
    second.pump();
    QVERIFY2(second.payload.contains("Port already in use"), second.payload.constData());

    // The first client keeps its port.
    QVERIFY(s.pty.write("mine"_ba));
    QTRY_VERIFY(s.link.payload.endsWith("mine"));
    QCOMPARE(s.link.socket.state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(TestRfc2217Ser2net)
#include "tst_rfc2217_ser2net.moc"

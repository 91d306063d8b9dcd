// The RFC 2217 engine against the real ser2net, in front of a pseudo-terminal
// the test holds. ser2net runs in the foreground as our child and is stopped by
// PID when each test ends (and by the kernel if the test dies first).

#include "serial/rfc2217/rfc2217.h"
#include "tests/support/ser2net.h"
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

// A network port through the serial component: against the real ser2net in
// front of a pseudo-terminal the test holds, and against a small scripted
// RFC 2217 peer for what a pty cannot show (modem-state notifications, control
// acknowledgements, a server that answers nothing).

#include "serial/ports/portmap.h"
#include "serial/reconnect/autoreopen.h"
#include "serial/rfc2217/rfc2217device.h"
#include "serial/serialcomm.h"
#include "tests/support/barrier.h"
#include "tests/support/outcomes.h"
#include "tests/support/rfc2217peer.h"
#include "tests/support/ser2net.h"
#include "tests/support/testpty.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>

using namespace Qt::StringLiterals;

using namespace rfc2217peer;

namespace {

QByteArray allByteValues() {
    QByteArray b;
    for (int v = 0; v < 256; ++v)
        b.append(char(v));
    return b;
}

QString address(quint16 port, const QString &host = u"127.0.0.1"_s) {
    return u"rfc2217://%1:%2"_s.arg(host).arg(port);
}

// Runs the event loop until the component answered what it was asked
// (answered() says when).
bool settle(SerialComm &c, int ms = 10000) {
    QSignalSpy answered(&c, &SerialComm::answered);
    QDeadlineTimer deadline(ms);
    while (c.answerPending() && !deadline.hasExpired())
        answered.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    return !c.answerPending();
}

bool openPort(SerialComm &c, int port, SerialError *err) {
    (void)c.setCommPort(port);
    if (!testport::noted(c.setPortOpen(true), err))
        return false;
    if (!settle(c))
        return false;
    if (err)
        *err = c.lastError();
    return c.PortOpen();
}

QByteArray readComm(SerialComm &c, qsizetype atLeast) {
    QByteArray got;
    (void)QTest::qWaitFor([&] { return (got += c.Input()).size() >= atLeast; }, 10000);
    return got;
}

// A listening socket whose accept queue is full: connecting there gets no answer.
struct Blackhole {
    int fd = -1;
    quint16 port = 0;
    std::vector<QTcpSocket *> fillers;
    Blackhole() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(fd, 0) != 0)
            return;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // Connections that the kernel completes wait in the queue, never
        // accepted, until the kernel says the queue is full.
        for (int i = 0; i < 3 && !full(); ++i) {
            auto *s = new QTcpSocket;
            s->connectToHost(QHostAddress::LocalHost, port);
            fillers.push_back(s);
            if (s->waitForConnected(5000))
                (void)QTest::qWaitFor([this] { return full(); }, 5000);
        }
    }
    // The kernel's own measure: a listener's TCP_INFO counts the connections
    // in its accept queue (unacked) against the queue's length (sacked).
    bool full() const {
        tcp_info info{};
        socklen_t len = sizeof info;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
               info.tcpi_unacked > info.tcpi_sacked;
    }
    ~Blackhole() {
        qDeleteAll(fillers);
        ::close(fd);
    }
};

} // namespace

class TestRfc2217Device : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void settingsReachTheFarLine();
    void allByteValuesCrossBothWays();
    void serverKilledMidStream();
    void secondClientIsBusy();
    void connectFailuresAreNamed_data();
    void connectFailuresAreNamed();
    void modemStateDrivesTheInputLines();
    void controlAcknowledgements_data();
    void controlAcknowledgements();
    void unconfirmedSettingIsRefused();
    void reopenDialsAgainWithTheKeptLines();
    void serverWithoutComPortIsRefused();
    void serverClosingEveryConnection_data();
    void serverClosingEveryConnection();
    void flowControlFromTheServer();
    void unusableConfirmations_data();
    void unusableConfirmations();
    void unaskedChangeIsReported();
    void serverThatNeverReadsIsDropped();
    void compressionEndsTheConnection();
    void breakBetweenThePayload();

private:
    struct Setup {
        TestPty pty;
        Ser2net server;
    };
    bool bringUp(Setup &s);
};

void TestRfc2217Device::init() {
    if (Ser2net::program().isEmpty())
        QFAIL("ser2net is not installed (scripts/deps.sh installs it)");
}

bool TestRfc2217Device::bringUp(Setup &s) {
    QString why;
    if (!s.pty.ok() || !s.server.start(s.pty.slave, &why)) {
        qWarning().noquote() << "ser2net:" << why;
        return false;
    }
    PortMap::setCurrent({{3, address(s.server.port())}});
    return true;
}

void TestRfc2217Device::settingsReachTheFarLine() {
    Setup s;
    QVERIFY(bringUp(s));
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 3, &err), qPrintable(err.message));

    const LineSettings wanted{115200, 8, Parity::None, StopBits::Two, false};
    QVERIFY(testport::noted(comm.writeLineSettings(wanted), &err));
    QVERIFY(settle(comm));
    QCOMPARE(comm.lastError().kind, SerialErrorKind::None);
    LineSettings confirmed;
    QVERIFY(testport::into(comm.readLineSettings(), confirmed));
    QCOMPARE(confirmed, wanted);

    termios t{};
    QTRY_VERIFY((::tcgetattr(s.pty.master, &t), ::cfgetospeed(&t) == B115200));
    QVERIFY(t.c_cflag & CSTOPB);
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
}

void TestRfc2217Device::allByteValuesCrossBothWays() {
    Setup s;
    QVERIFY(bringUp(s));
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 3, &err), qPrintable(err.message));
    const QByteArray all = allByteValues() + "\r\n\r\xff\xff\r";

    QCOMPARE(comm.Output(all), all.size());
    QCOMPARE(s.pty.read(all.size()), all); // 0xFF single, no NUL after CR

    QVERIFY(s.pty.write(all));
    QCOMPARE(readComm(comm, all.size()), all);
}

void TestRfc2217Device::serverKilledMidStream() {
    Setup s;
    QVERIFY(bringUp(s));
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 3, &err), qPrintable(err.message));
    QSignalSpy events(&comm, &SerialComm::OnComm);
    comm.setRThreshold(1);

    QVERIFY(s.pty.write(QByteArray(4096, 'x')));
    QVERIFY(!readComm(comm, 1).isEmpty());
    comm.Output(QByteArray(256 * 1024, 'y'));
    s.server.kill();

    QTRY_COMPARE(comm.state(), SerialComm::State::Lost);
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Gone);
    QVERIFY2(comm.lastError().message.contains(u"closed"_s) ||
                 comm.lastError().message.contains(u"lost"_s),
             qPrintable(comm.lastError().message));
    QTRY_VERIFY(std::any_of(events.begin(), events.end(), [&](const QList<QVariant> &) {
        return comm.CommEvent() == SerialComm::comEvPortGone;
    }));

    // Nothing keeps waking: the event loop comes to rest (no socket keeps
    // being reported ready) and no timer of the component, or of anything it
    // owns, is left to tick for nothing.
    QVERIFY2(barrier::settles(), "the event loop keeps finding work after the loss");
    const QStringList timers = barrier::timersUnder(&comm);
    QVERIFY2(timers.isEmpty(), qPrintable(timers.join(u", ")));

    // A dead server is dialled anew on reopen (and named); a live one opens.
    QVERIFY(testport::noted(comm.reopen(), &err));
    QVERIFY(settle(comm));
    QCOMPARE(comm.state(), SerialComm::State::Lost);
    QVERIFY2(comm.lastError().message.contains(u"refused"_s), qPrintable(comm.lastError().message));

    Ser2net again;
    QString why;
    QVERIFY2(again.start(s.pty.slave, &why), qPrintable(why));
    PortMap::setCurrent({{3, address(again.port())}});
    QVERIFY(testport::noted(comm.reopen(), &err));
    QVERIFY(settle(comm));
    QVERIFY2(comm.PortOpen(), qPrintable(comm.lastError().message));
    QCOMPARE(comm.Output("again"), 5);
    QByteArray got; // after what the old server passed on before it died
    QTRY_VERIFY((got += s.pty.read(0, 10)).endsWith("again"));
}

void TestRfc2217Device::secondClientIsBusy() {
    Setup s;
    QVERIFY(bringUp(s));
    SerialComm first, second;
    SerialError err;
    QVERIFY2(openPort(first, 3, &err), qPrintable(err.message));
    QVERIFY(!openPort(second, 3, &err));
    QCOMPARE(err.kind, SerialErrorKind::Busy);
    QVERIFY2(err.message.contains(u"in use"_s), qPrintable(err.message));
    QCOMPARE(second.state(), SerialComm::State::Closed);
    // The first is untouched.
    QCOMPARE(first.Output("ok"), 2);
    QCOMPARE(s.pty.read(2), "ok");
}

void TestRfc2217Device::connectFailuresAreNamed_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("named");
    QTest::newRow("refused") << u"refused"_s << u"refused"_s;
    QTest::newRow("unknown host") << u"unknown"_s << u"unknown"_s;
    QTest::newRow("no answer") << u"blackhole"_s << u"within 5 s"_s;
}

void TestRfc2217Device::connectFailuresAreNamed() {
    QFETCH(QString, kind);
    QFETCH(QString, named);
    Blackhole hole;
    QString where;
    if (kind == u"refused")
        where = address(unusedPort());
    else if (kind == u"unknown")
        where = u"rfc2217://no-such-board.invalid:7001"_s;
    else
        where = address(hole.port);
    PortMap::setCurrent({{4, where}});

    SerialComm comm;
    (void)comm.setCommPort(4);
    SerialError err;
    // The call itself never waits for the network.
    QVERIFY(testport::noted(comm.setPortOpen(true), &err));
    QCOMPARE(comm.state(), SerialComm::State::Opening);
    QVERIFY(comm.answerPending());
    QSignalSpy answered(&comm, &SerialComm::answered);
    QVERIFY(answered.wait(15000));
    QCOMPARE(comm.state(), SerialComm::State::Closed);
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Network);
    QVERIFY2(comm.lastError().message.contains(named), qPrintable(comm.lastError().message));
}

void TestRfc2217Device::modemStateDrivesTheInputLines() {
    Peer peer;
    peer.modemStateOnConnect = 0x10; // CTS
    PortMap::setCurrent({{5, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 5, &err), qPrintable(err.message));
    QTRY_VERIFY(comm.CTSHolding());
    QVERIFY(!comm.CDHolding());

    QList<int> seen;
    connect(&comm, &SerialComm::OnComm, this, [&] { seen << comm.CommEvent(); });
    peer.sendModemState(0x80 | 0x20 | 0x08 | 0x02); // DCD and DSR up, CTS dropped
    QTRY_VERIFY(comm.CDHolding() && comm.DSRHolding() && !comm.CTSHolding());
    QTRY_VERIFY(seen.contains(SerialComm::comEvCD) && seen.contains(SerialComm::comEvDSR) &&
                seen.contains(SerialComm::comEvCTS));

    // The mask asked for every line.
    QVERIFY(peer.commands.contains(bytes({char(11), char(0xFF)})));
}

void TestRfc2217Device::controlAcknowledgements_data() {
    QTest::addColumn<int>("reply");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("dtrShown"); // after DTR was switched off
    QTest::newRow("acknowledged") << int(Peer::Reply::Echo) << true << false;
    QTest::newRow("server did the opposite") << int(Peer::Reply::Opposite) << true << true;
    QTest::newRow("no answer at all") << int(Peer::Reply::None) << false << false;
}

void TestRfc2217Device::controlAcknowledgements() {
    QFETCH(int, reply);
    QFETCH(bool, known);
    QFETCH(bool, dtrShown);
    Peer peer;
    peer.control = Peer::Reply(reply);
    PortMap::setCurrent({{6, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 6, &err), qPrintable(err.message));

    comm.setDTREnable(false);
    QVERIFY(!comm.modemChangesNotified()); // polled while the answer is awaited
    QTRY_VERIFY_WITH_TIMEOUT(comm.modemChangesNotified(), 5000);
    const ModemLines l = comm.modemLines();
    QCOMPARE(l.dtrKnown, known);
    if (known)
        QCOMPARE(l.dtr, dtrShown);
    // The port carries on either way.
    QCOMPARE(comm.Output("x"), 1);
    QTRY_VERIFY(peer.client && peer.commands.size() > 0);
}

void TestRfc2217Device::unconfirmedSettingIsRefused() {
    Peer peer;
    PortMap::setCurrent({{7, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 7, &err), qPrintable(err.message));
    peer.settings = Peer::Reply::None;

    const LineSettings wanted{115200, 8, Parity::Space, StopBits::One, false};
    QVERIFY(testport::noted(comm.writeLineSettings(wanted), &err));
    QVERIFY(comm.answerPending());
    QVERIFY(settle(comm));
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Unsupported);
    QVERIFY2(comm.lastError().message.contains(u"did not confirm"_s),
             qPrintable(comm.lastError().message));
    LineSettings now;
    QVERIFY(testport::into(comm.readLineSettings(), now));
    QCOMPARE(now.baud, 9600u); // what the server last confirmed
    QCOMPARE(comm.Settings(), u"9600,n,8,1"_s);
    // Mark and space parity were asked for on the wire all the same.
    QVERIFY(peer.commands.contains(bytes({char(3), char(5)})));
}

void TestRfc2217Device::reopenDialsAgainWithTheKeptLines() {
    Peer peer;
    PortMap::setCurrent({{9, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 9, &err), qPrintable(err.message));
    QVERIFY(comm.setSettings(u"115200,n,8,2"_s));
    QVERIFY(settle(comm));
    comm.setDTREnable(false);
    QTRY_VERIFY(peer.commands.contains(bytes({5, 9})));

    peer.client->disconnectFromHost(); // the server drops the connection
    QTRY_COMPARE(comm.state(), SerialComm::State::Lost);
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Gone);
    peer.commands.clear();

    QVERIFY(testport::noted(comm.reopen(), &err));
    QVERIFY(settle(comm));
    QVERIFY2(comm.PortOpen(), qPrintable(comm.lastError().message));
    // Dialled anew: the kept settings and DTR off, RTS as it was.
    QTRY_VERIFY(peer.commands.contains(bytes({5, 9})));
    QVERIFY(peer.commands.contains(bytes({4, 2})));
    QVERIFY(peer.commands.contains(bytes({1, 0, 1, char(0xC2), 0})));
    QVERIFY(!comm.DTREnable());
    QVERIFY(comm.RTSEnable());
}

void TestRfc2217Device::serverWithoutComPortIsRefused() {
    Peer peer;
    peer.agreeComPort = false;
    PortMap::setCurrent({{8, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY(!openPort(comm, 8, &err));
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QVERIFY2(err.message.contains(u"serial port commands"_s), qPrintable(err.message));
}

void TestRfc2217Device::serverClosingEveryConnection_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("phase"); // while it retries
    QTest::addColumn<QString>("named");
    QTest::newRow("closed at once, without a word")
        << QByteArray() << int(SerialErrorKind::Network) << int(AutoReopen::Phase::Retrying)
        << u"without a word"_s;
    QTest::newRow("says the port is in use")
        << "\r\nPort already in use\r\n"_ba << int(SerialErrorKind::Busy)
        << int(AutoReopen::Phase::Held) << u"in use by another client"_s;
    // Its text reaches the message as it was sent: no markup is taken from it.
    QTest::newRow("says something else")
        << "<h1>Login</h1><font color=red>Enter your password</font>"_ba
        << int(SerialErrorKind::Network) << int(AutoReopen::Phase::Retrying)
        << u"saying: <h1>Login</h1><font color=red>Enter your password</font>"_s;
    QTest::newRow("a megabyte of text, cut short")
        << QByteArray(1024 * 1024, 'b') << int(SerialErrorKind::Network)
        << int(AutoReopen::Phase::Retrying) << QString(Rfc2217Device::kServerTextLimit, u'b');
}

// A server that takes every connection and drops it again: dialled on the
// backoff, and given up once the limit has passed, whatever it says.
void TestRfc2217Device::serverClosingEveryConnection() {
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(int, phase);
    QFETCH(QString, named);
    Peer peer;
    PortMap::setCurrent({{10, address(peer.port())}});
    SerialComm comm;
    AutoReopen reopen(&comm);
    qint64 now = 0;
    reopen.setBackoff({20, 80, 1000});
    reopen.setClock([&now] { return now; });
    SerialError err;
    QVERIFY2(openPort(comm, 10, &err), qPrintable(err.message));

    // From now on it closes every connection; each dial moves the clock 300 ms.
    peer.closeWith = text;
    QList<int> delays; // the backoff in force when each dial came
    QList<AutoReopen::Phase> phases;
    peer.onDial = [&] {
        now += 300;
        delays << reopen.reconnector()->retryDelayMs();
    };
    connect(&reopen, &AutoReopen::phaseChanged, this, [&] { phases << reopen.phase(); });
    peer.client->disconnectFromHost();

    QTRY_COMPARE_WITH_TIMEOUT(reopen.phase(), AutoReopen::Phase::GaveUp, 10000);
    QCOMPARE(comm.state(), SerialComm::State::Lost);
    // Failures at 300, 600, 900, 1200 ms; at 1500 the 1000 ms limit has passed.
    QCOMPARE(peer.dials, 1 + 5);
    QCOMPARE(delays, (QList<int>{20, 20, 40, 80, 80}));
    QVERIFY2(phases.contains(AutoReopen::Phase(phase)), qPrintable(reopen.cause().message));
    QCOMPARE(int(reopen.cause().kind), kind);
    QVERIFY2(reopen.cause().message.contains(named), qPrintable(reopen.cause().message));
    QVERIFY(reopen.cause().message.size() < Rfc2217Device::kServerTextLimit + 200);
    QVERIFY(reopenText(reopen.phase(), {}, reopen.cause()).startsWith(u"gave up: "_s));
    // Nothing dials any more.
    QVERIFY(!reopen.reconnector()->isActive());
    QVERIFY(!reopen.reconnector()->retryPending());
}

// The server's SUSPEND holds our payload back until RESUME; a round trip of
// option requests shows what has been sent meanwhile (nothing).
void TestRfc2217Device::flowControlFromTheServer() {
    Peer peer;
    PortMap::setCurrent({{11, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 11, &err), qPrintable(err.message));
    const auto roundTrip = [&](quint8 option) {
        peer.client->write(bytes({char(IAC), char(DO), char(option)}));
        return QTest::qWaitFor([&] {
            return peer.verbs.contains(bytes({char(IAC), char(WONT), char(option)}));
        });
    };

    QCOMPARE(comm.Output("before"), 6);
    QTRY_COMPARE(peer.payload, "before"_ba);
    peer.sendCommand(108); // FLOWCONTROL-SUSPEND
    QVERIFY(roundTrip(97));
    QCOMPARE(comm.Output("held"), 4);
    QVERIFY(roundTrip(98));
    QCOMPARE(peer.payload, "before"_ba);
    QCOMPARE(comm.outputQueued(), 4);

    peer.sendCommand(109); // FLOWCONTROL-RESUME
    QTRY_COMPARE(peer.payload, "beforeheld"_ba);
    QCOMPARE(comm.Output("after"), 5);
    QTRY_COMPARE(peer.payload, "beforeheldafter"_ba);
}

void TestRfc2217Device::unusableConfirmations_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("atOpen");
    QTest::addColumn<QString>("named");
    QTest::newRow("baud 0") << 1 << bytes({0, 0, 0, 0}) << false << u"answered 0, not a baud"_s;
    QTest::newRow("baud 0xFFFFFFFF")
        << 1 << QByteArray(4, char(0xFF)) << false << u"answered 4294967295"_s;
    QTest::newRow("baud no rate we run")
        << 1 << bytes({0, 0, 0x30, 0x39}) << false << u"answered 12345"_s;
    QTest::newRow("data size 200") << 2 << bytes({char(200)}) << false << u"answered 200"_s;
    QTest::newRow("parity 9") << 3 << bytes({9}) << false << u"answered 9, not a parity"_s;
    QTest::newRow("stop size 7") << 4 << bytes({7}) << false << u"answered 7"_s;
    QTest::newRow("baud 0xFFFFFFFF at open")
        << 1 << QByteArray(4, char(0xFF)) << true << u"answered 4294967295"_s;
}

// A confirmation that is no value we can run counts as refused: the port keeps
// what the server last confirmed, and a reconnect restores only that.
void TestRfc2217Device::unusableConfirmations() {
    QFETCH(int, code);
    QFETCH(QByteArray, answer);
    QFETCH(bool, atOpen);
    QFETCH(QString, named);
    Peer peer;
    PortMap::setCurrent({{12, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    if (atOpen) {
        peer.answers[quint8(code)] = answer;
        QVERIFY(!openPort(comm, 12, &err));
        QCOMPARE(err.kind, SerialErrorKind::Unsupported);
        QVERIFY2(err.message.contains(named), qPrintable(err.message));
        peer.answers.clear();
        QVERIFY2(openPort(comm, 12, &err), qPrintable(err.message));
        return;
    }
    QVERIFY2(openPort(comm, 12, &err), qPrintable(err.message));
    peer.answers[quint8(code)] = answer;

    const LineSettings wanted{115200, 7, Parity::Odd, StopBits::Two, true};
    QVERIFY(testport::noted(comm.writeLineSettings(wanted), &err));
    QVERIFY(settle(comm));
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Unsupported);
    QVERIFY2(comm.lastError().message.contains(named), qPrintable(comm.lastError().message));
    LineSettings now;
    QVERIFY(testport::into(comm.readLineSettings(), now));
    QVERIFY2(unusableReason(now).isEmpty(), qPrintable(unusableReason(now)));
    QVERIFY(now != wanted);

    // The server is sane again: after a drop the dial restores runnable settings.
    peer.answers.clear();
    peer.client->disconnectFromHost();
    QTRY_COMPARE(comm.state(), SerialComm::State::Lost);
    QVERIFY(testport::noted(comm.reopen(), &err));
    QVERIFY(settle(comm));
    QVERIFY2(comm.PortOpen(), qPrintable(comm.lastError().message));
    LineSettings back;
    QVERIFY(testport::into(comm.readLineSettings(), back));
    QCOMPARE(back, now);
}

void TestRfc2217Device::unaskedChangeIsReported() {
    Peer peer;
    PortMap::setCurrent({{13, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 13, &err), qPrintable(err.message));
    QSignalSpy changed(&comm, &SerialComm::settingsChanged);

    peer.sendCommand(101, bytes({0, 0, 0x4B, 0})); // 19200, nobody asked
    QVERIFY(changed.wait(5000));
    QCOMPARE(comm.Settings(), u"19200,n,8,1"_s);
    LineSettings now;
    QVERIFY(testport::into(comm.readLineSettings(), now));
    QCOMPARE(now.baud, 19200u);

    // Garbage, or the value it runs already, changes nothing; the next real change does.
    peer.sendCommand(101, QByteArray(4, char(0xFF)));
    peer.sendCommand(102, bytes({char(200)}));
    peer.sendCommand(101, bytes({0, 0, 0x4B, 0}));
    peer.sendCommand(104, bytes({2}));
    QVERIFY(changed.wait(5000));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(comm.Settings(), u"19200,n,8,2"_s);
}

// A server that keeps asking and never reads the answers: they wait under the
// same bound as the user's bytes, and past it the connection is dropped.
void TestRfc2217Device::serverThatNeverReadsIsDropped() {
    Peer peer;
    PortMap::setCurrent({{14, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 14, &err), qPrintable(err.message));
    QObject::disconnect(peer.client, &QTcpSocket::readyRead, &peer, nullptr);
    peer.client->setReadBufferSize(1);

    // Each pair turns BINARY off and on again: a fair request that wants an answer.
    QByteArray flip;
    for (int i = 0; i < 64 * 1024; ++i)
        flip += bytes({char(IAC), char(WONT), 0, char(IAC), char(WILL), 0});
    qsizetype sent = 0;
    const auto more = [&] {
        if (peer.client && peer.client->bytesToWrite() < flip.size() && sent < 256 * 1024 * 1024) {
            peer.client->write(flip);
            sent += flip.size();
        }
        return comm.state() == SerialComm::State::Lost;
    };
    QTRY_VERIFY_WITH_TIMEOUT(more(), 60000);
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Gone);
    QVERIFY2(comm.lastError().message.contains(u"does not read"_s),
             qPrintable(comm.lastError().message));
}

void TestRfc2217Device::compressionEndsTheConnection() {
    Peer peer;
    PortMap::setCurrent({{15, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 15, &err), qPrintable(err.message));
    comm.setRThreshold(1);

    peer.client->write("plain" + bytes({char(IAC), char(SB), 86, char(IAC), char(SE)}) +
                       qCompress("inflated"_ba).mid(4));
    QTRY_COMPARE(comm.state(), SerialComm::State::Lost);
    QVERIFY2(comm.lastError().message.contains(u"compress"_s),
             qPrintable(comm.lastError().message));
    QCOMPARE(comm.Input(), "plain"_ba);
}

void TestRfc2217Device::breakBetweenThePayload() {
    Peer peer;
    PortMap::setCurrent({{8, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 8, &err), qPrintable(err.message));
    QCOMPARE(comm.breakUnsupported(), QString());
    QTRY_VERIFY(peer.trace.endsWith("[11]")); // the opening DTR and RTS requests
    peer.trace.clear();
    peer.controlAtMs.clear();

    QCOMPARE(comm.Output("before"), 6);
    QVERIFY2(testport::noted(comm.sendBreak(), &err), qPrintable(err.message));
    QVERIFY(testport::noted(comm.sendBreak(), &err)); // joins the one under way
    QCOMPARE(comm.Output("after"), 5);
    // Break on (5) after what was queued before it; off (6) a break's time later;
    // what was written meanwhile follows.
    QTRY_COMPARE(peer.trace, QByteArray("before[5][6]after"));
    QCOMPARE(peer.controlAtMs.size(), 2);
    QVERIFY2(peer.controlAtMs[1] - peer.controlAtMs[0] >= kBreakMs - 10,
             qPrintable(QString::number(peer.controlAtMs[1] - peer.controlAtMs[0])));
    // The acknowledgements leave the DTR/RTS bookkeeping alone.
    QVERIFY(comm.modemChangesNotified());
    const ModemLines l = comm.modemLines();
    QVERIFY(l.dtrKnown && l.rtsKnown && l.dtr && l.rts);
}

QTEST_GUILESS_MAIN(TestRfc2217Device)
#include "tst_rfc2217device.moc"

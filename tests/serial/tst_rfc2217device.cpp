// A network port through the serial component: against the real ser2net in
// front of a pseudo-terminal the test holds, and against a small scripted
// RFC 2217 peer for what a pty cannot show (modem-state notifications, control
// acknowledgements, a server that answers nothing).

#include "serial/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/ser2net.h"
#include "tests/support/testpty.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>

using namespace Qt::StringLiterals;

namespace {

// Telnet command bytes as the telnet protocol defines them, and kComPort, the option number RFC
// 2217 gives its COM-PORT-OPTION. Peer parses and writes both directions with these.
constexpr quint8 IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr quint8 kComPort = 44;

// Builds a byte array from a brace list. Values above 127, such as char(IAC), can be written
// directly, and a NUL does not end the array the way it would end a C string.
QByteArray bytes(std::initializer_list<char> list) {
    return QByteArray(list.begin(), qsizetype(list.size()));
}

// Holds every value from 0 to 255 once, in order, so one buffer exercises IAC (255) escaping and
// the handling of NUL and CR.
QByteArray allByteValues() {
    QByteArray b;
    for (int v = 0; v < 256; ++v)
        b.append(char(v));
    return b;
}

QString address(quint16 port, const QString &host = u"127.0.0.1"_s) {
    return u"rfc2217://%1:%2"_s.arg(host).arg(port);
}

// Runs the event loop until the component answered what it was asked.
bool settle(SerialComm &c, int ms = 10000) {
    // Polls every 5 ms instead of waiting on a signal, so it returns at once when nothing was
    // pending. The result is true only if the answer came before the deadline, so a timeout reads
    // as false.
    QDeadlineTimer deadline(ms);
    while (c.answerPending() && !deadline.hasExpired())
        QTest::qWait(5);
    return !c.answerPending();
}

// For a network port, setPortOpen only starts the dial, so its true means "started". The outcome
// is read after settle, from lastError and PortOpen. err is optional and is filled only when
// given.
bool openPort(SerialComm &c, int port, SerialError *err) {
    c.setCommPort(port);
    if (!c.setPortOpen(true, err))
        return false;
    if (!settle(c))
        return false;
    if (err)
        *err = c.lastError();
    return c.PortOpen();
}

// Gathers input in 2 ms steps until at least atLeast bytes came or 10 s passed. It can return more
// than asked, or fewer on timeout, so callers compare the whole result.
QByteArray readComm(SerialComm &c, qsizetype atLeast) {
    QByteArray got;
    QDeadlineTimer deadline(10000);
    while (got.size() < atLeast && !deadline.hasExpired()) {
        QTest::qWait(2);
        got += c.Input();
    }
    return got;
}

// Counts what wakes the process: socket activations and timer events, anywhere.
struct WakeCounter : QObject {
    int sockets = 0;
    int timers = 0;
    WakeCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~WakeCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::SockAct)
            ++sockets;
        else if (e->type() == QEvent::Timer)
            ++timers;
        return false;
    }
};

// A scripted RFC 2217 server: agrees to the options (or not), answers settings
// and control requests as its table says, and sends what the test tells it.
class Peer : public QObject {
public:
    // Echo answers with the value that was asked. None sends no answer. Opposite answers
    // SET-CONTROL with the other state of the same line.
    enum class Reply { Echo, None, Opposite };
    bool agreeComPort = true;
    Reply settings = Reply::Echo;
    Reply control = Reply::Echo;
    // When set, a modem-state notification with these bits goes out right after the peer agrees to
    // the COM-PORT option, so the component sees line state while it is still opening.
    std::optional<quint8> modemStateOnConnect;
    QList<QByteArray> commands; // every COM-PORT-OPTION subnegotiation received
    // Payload and SET-CONTROL requests in the order they came, a request as "[value]",
    // with when each request came.
    QByteArray trace;
    // Milliseconds on clock at each SET-CONTROL request, kept parallel to the "[value]" marks in
    // trace. breakBetweenThePayload measures the break length from it.
    QList<qint64> controlAtMs;
    QElapsedTimer clock;

    // Listens on an ephemeral loopback port, which port() reports, and keeps only the latest
    // connection in client. On accept it offers WILL BINARY and WILL SGA unasked, which is why
    // negotiate sends no reply to a DO for those two.
    Peer() {
        clock.start();
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            client = server.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, &Peer::onData);
            QByteArray hello;
            for (quint8 opt : {quint8(0), quint8(3)}) // BINARY, SGA
                hello += bytes({char(IAC), char(WILL), char(opt)});
            client->write(hello);
        });
    }
    quint16 port() const { return server.serverPort(); }

    // Sends the server's modem-state notification, code 7 plus the 100 that server replies add,
    // with bits as the state byte. A client must already be connected.
    void sendModemState(quint8 bits) {
        client->write(bytes(
            {char(IAC), char(SB), char(kComPort), char(107), char(bits), char(IAC), char(SE)}));
    }

    QTcpServer server;
    // A QPointer, so tests can check that a connection exists; it clears itself when the socket is
    // destroyed.
    QPointer<QTcpSocket> client;

private:
    // Parses incrementally. Bytes before an IAC are payload and go to trace. A command whose end
    // has not arrived yet (a lone IAC, an SB without IAC SE, or a WILL without its option) stays
    // in buf for the next readyRead. Subnegotiation bodies are unescaped (IAC IAC becomes one
    // 0xFF) before they are parsed. Any other two-byte sequence, including a doubled IAC in the
    // payload, is removed without reaching trace.
    void onData() {
        buf += client->readAll();
        for (;;) {
            const qsizetype iac = buf.indexOf(char(IAC));
            if (iac < 0) {
                trace += buf;
                buf.clear();
                return;
            }
            trace += buf.left(iac);
            buf.remove(0, iac);
            if (buf.size() < 2)
                return;
            const quint8 cmd = quint8(buf[1]);
            if (cmd == SB) {
                const qsizetype end = buf.indexOf(bytes({char(IAC), char(SE)}));
                if (end < 0)
                    return;
                subnegotiation(buf.mid(2, end - 2).replace("\xff\xff", "\xff"));
                buf.remove(0, end + 2);
                continue;
            }
            if (cmd >= WILL && cmd <= DONT) {
                if (buf.size() < 3)
                    return;
                negotiate(cmd, quint8(buf[2]));
                buf.remove(0, 3);
                continue;
            }
            buf.remove(0, 2);
        }
    }
    // Accepts BINARY and SGA, and accepts COM-PORT only while agreeComPort holds; every other
    // option is refused. serverWithoutComPortIsRefused relies on the DONT for COM-PORT. The modem
    // state is written after the DO for COM-PORT, so the two reach the component in that order.
    void negotiate(quint8 cmd, quint8 opt) {
        const bool ours = opt == 0 || opt == 3 || (opt == kComPort && agreeComPort);
        if (cmd == WILL)
            client->write(bytes({char(IAC), char(ours ? DO : DONT), char(opt)}));
        else if (cmd == DO && opt != 0 && opt != 3) // BINARY and SGA were offered already
            client->write(bytes({char(IAC), char(ours ? WILL : WONT), char(opt)}));
        if (cmd == WILL && opt == kComPort && agreeComPort && modemStateOnConnect)
            sendModemState(*modemStateOnConnect);
    }
    // Records every COM-PORT command from its code onward. For example, DTR off arrives as {44, 5,
    // 9} and is stored as {5, 9}. Only codes 1 to 4 (line settings) and 5 (SET-CONTROL) are
    // answered, with code + 100 and the value; masks and other codes get no reply. Under Opposite
    // the control value becomes 9 for 8, 8 for 9, 12 for 11, and 11 for anything else.
    void subnegotiation(const QByteArray &sb) {
        if (sb.size() < 2 || quint8(sb[0]) != kComPort)
            return;
        commands << sb.mid(1);
        const quint8 code = quint8(sb[1]);
        if (code == 5 && sb.size() > 2) {
            trace += '[' + QByteArray::number(quint8(sb[2])) + ']';
            controlAtMs << clock.elapsed();
        }
        QByteArray value = sb.mid(2);
        Reply how = code == 5 ? control : code >= 1 && code <= 4 ? settings : Reply::None;
        if (how == Reply::None)
            return;
        if (how == Reply::Opposite && code == 5) // DTR on <-> off, RTS on <-> off
            value[0] = char(quint8(value[0]) == 8    ? 9
                            : quint8(value[0]) == 9  ? 8
                            : quint8(value[0]) == 11 ? 12
                                                     : 11);
        client->write(bytes({char(IAC), char(SB), char(kComPort), char(code + 100)}) + value +
                      bytes({char(IAC), char(SE)}));
    }
    QByteArray buf;
};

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
        for (int i = 0; i < 3; ++i) {
            auto *s = new QTcpSocket;
            s->connectToHost(QHostAddress::LocalHost, port);
            s->waitForConnected(200);
            fillers.push_back(s);
        }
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
    void breakBetweenThePayload();

private:
    // Members are destroyed in reverse order, so ser2net is stopped before the pty it holds is
    // torn down.
    struct Setup {
        TestPty pty;
        Ser2net server;
    };
    bool bringUp(Setup &s);
};

// Runs before every test function, so each test fails on its own when ser2net cannot be found.
void TestRfc2217Device::init() {
    if (Ser2net::program().isEmpty())
        QFAIL("ser2net is not installed (scripts/deps.sh installs it)");
}

// Starts ser2net on the pty slave and maps COM3 to its port. It returns false, logging ser2net's
// reason, when either the pty or the server did not come up. Every real-server test opens COM3.
bool TestRfc2217Device::bringUp(Setup &s) {
    QString why;
    if (!s.pty.ok() || !s.server.start(s.pty.slave, &why)) {
        qWarning().noquote() << "ser2net:" << why;
        return false;
    }
    PortMap::setCurrent({{3, address(s.server.port())}});
    return true;
}

// The settings must come back as confirmed from readLineSettings and must also reach the pty's
// termios.
void TestRfc2217Device::settingsReachTheFarLine() {
    Setup s;
    QVERIFY(bringUp(s));
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 3, &err), qPrintable(err.message));

    const LineSettings wanted{115200, 8, Parity::None, StopBits::Two, false};
    QVERIFY(comm.writeLineSettings(wanted, &err));
    QVERIFY(settle(comm));
    QCOMPARE(comm.lastError().kind, SerialErrorKind::None);
    LineSettings confirmed;
    QVERIFY(comm.readLineSettings(confirmed));
    QCOMPARE(confirmed, wanted);

    termios t{};
    // QTRY re-evaluates the comma expression on each retry, so t is refreshed before the speed is
    // compared; the far line can change a moment after the answer.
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
    // Appends CR LF, a lone CR, two 0xFF bytes and a final CR. These check that a run of 0xFF is
    // escaped and unescaped byte for byte, and that CR, even at the very end, gets no NUL.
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
    // The spy exists before RThreshold is set, so every event from here on is recorded.
    QSignalSpy events(&comm, &SerialComm::OnComm);
    comm.setRThreshold(1);

    // 4096 bytes in and 256 KiB out keep both directions busy, so the kill lands mid-stream.
    QVERIFY(s.pty.write(QByteArray(4096, 'x')));
    QVERIFY(!readComm(comm, 1).isEmpty());
    comm.Output(QByteArray(256 * 1024, 'y'));
    s.server.kill();

    QTRY_COMPARE(comm.state(), SerialComm::State::Lost);
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Gone);
    QVERIFY2(comm.lastError().message.contains(u"closed"_s) ||
                 comm.lastError().message.contains(u"lost"_s),
             qPrintable(comm.lastError().message));
    // The predicate ignores each recorded call and reads CommEvent, which holds the latest event,
    // so it passes once that latest event is comEvPortGone.
    QTRY_VERIFY(std::any_of(events.begin(), events.end(), [&](const QList<QVariant> &) {
        return comm.CommEvent() == SerialComm::comEvPortGone;
    }));

    // Nothing keeps waking: no socket activity and no timer ticking for nothing.
    {
        // A socket still watched on the dead connection, or a timer retrying, would show up here.
        // Up to two timer events are tolerated.
        WakeCounter wakes;
        QTest::qWait(300);
        QCOMPARE(wakes.sockets, 0);
        QVERIFY2(wakes.timers <= 2, qPrintable(QString::number(wakes.timers)));
    }

    // A dead server is dialled anew on reopen (and named); a live one opens.
    QVERIFY(comm.reopen(&err));
    QVERIFY(settle(comm));
    QCOMPARE(comm.state(), SerialComm::State::Lost);
    QVERIFY2(comm.lastError().message.contains(u"refused"_s), qPrintable(comm.lastError().message));

    Ser2net again;
    QString why;
    QVERIFY2(again.start(s.pty.slave, &why), qPrintable(why));
    // reopen reads the port map anew, so pointing COM3 at the second server is what lets it
    // connect.
    PortMap::setCurrent({{3, address(again.port())}});
    QVERIFY(comm.reopen(&err));
    QVERIFY(settle(comm));
    QVERIFY2(comm.PortOpen(), qPrintable(comm.lastError().message));
    QCOMPARE(comm.Output("again"), 5);
    // The pty may still hold bytes the first server passed on before it died, so reads accumulate
    // and only the end is compared.
    QByteArray got; // after what the old server passed on before it died
    QTRY_VERIFY((got += s.pty.read(0, 10)).endsWith("again"));
}

// A second connection to the same ser2net port is expected back as Busy, naming "in use", and it
// must not disturb the first.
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

// Each row gives the failure to provoke and the text the error message must contain. The no-answer
// row expects the connect time limit to be named.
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
    // Built for every row; only the blackhole row dials its port.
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
    comm.setCommPort(4);
    SerialError err;
    // The call itself never waits for the network.
    QVERIFY(comm.setPortOpen(true, &err));
    // A failed first dial ends Closed, not Lost, because the port was never open. One answered
    // signal marks the end of the attempt.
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
    // Sent during the open, so CTS already holds when the open completes, with no later
    // notification needed.
    peer.modemStateOnConnect = 0x10; // CTS
    PortMap::setCurrent({{5, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 5, &err), qPrintable(err.message));
    QTRY_VERIFY(comm.CTSHolding());
    QVERIFY(!comm.CDHolding());

    QList<int> seen;
    connect(&comm, &SerialComm::OnComm, this, [&] { seen << comm.CommEvent(); });
    // Unlike the state sent at connect, these bits leave out CTS, so CTS falls while DCD and DSR
    // rise. Each line that changed must raise its own OnComm event.
    peer.sendModemState(0x80 | 0x20 | 0x08 | 0x02); // DCD and DSR up, CTS dropped
    QTRY_VERIFY(comm.CDHolding() && comm.DSRHolding() && !comm.CTSHolding());
    QTRY_VERIFY(seen.contains(SerialComm::comEvCD) && seen.contains(SerialComm::comEvDSR) &&
                seen.contains(SerialComm::comEvCTS));

    // The mask asked for every line.
    QVERIFY(peer.commands.contains(bytes({char(11), char(0xFF)})));
}

// dtrShown is the DTR the component reports after asking for DTR off. An echo shows off. The
// opposite answer (8 for the 9 asked) shows on. With no answer, DTR is reported unknown.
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
    // Within 5 s the change must count as notified even when the peer never answers, so the
    // component ends the wait on its own.
    QVERIFY(!comm.modemChangesNotified()); // polled while the answer is awaited
    QTRY_VERIFY_WITH_TIMEOUT(comm.modemChangesNotified(), 5000);
    const ModemLines l = comm.modemLines();
    QCOMPARE(l.dtrKnown, known);
    if (known)
        QCOMPARE(l.dtr, dtrShown);
    // The port carries on either way.
    QCOMPARE(comm.Output("x"), 1);
    // Waits until the peer has a client and has recorded commands, which shows the connection is
    // still up at the end.
    QTRY_VERIFY(peer.client && peer.commands.size() > 0);
}

void TestRfc2217Device::unconfirmedSettingIsRefused() {
    Peer peer;
    PortMap::setCurrent({{7, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 7, &err), qPrintable(err.message));
    // Set only after the open, so the open-time settings (9600) were confirmed. From here on,
    // setting requests go unanswered.
    peer.settings = Peer::Reply::None;

    const LineSettings wanted{115200, 8, Parity::Space, StopBits::One, false};
    QVERIFY(comm.writeLineSettings(wanted, &err));
    // writeLineSettings returns true for having sent the request. The refusal comes with the
    // missing confirmation as Unsupported, and the port keeps reporting what was last confirmed.
    QVERIFY(comm.answerPending());
    QVERIFY(settle(comm));
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Unsupported);
    QVERIFY2(comm.lastError().message.contains(u"did not confirm"_s),
             qPrintable(comm.lastError().message));
    LineSettings now;
    QVERIFY(comm.readLineSettings(now));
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
    // {5, 9} is SET-CONTROL with DTR off. Waiting for it makes sure the request left before the
    // connection drops.
    QTRY_VERIFY(peer.commands.contains(bytes({5, 9})));

    peer.client->disconnectFromHost(); // the server drops the connection
    QTRY_COMPARE(comm.state(), SerialComm::State::Lost);
    QCOMPARE(comm.lastError().kind, SerialErrorKind::Gone);
    // Cleared so the checks after reopen see only what the new connection sent.
    peer.commands.clear();

    QVERIFY(comm.reopen(&err));
    QVERIFY(settle(comm));
    QVERIFY2(comm.PortOpen(), qPrintable(comm.lastError().message));
    // Dialled anew: the kept settings and DTR off, RTS as it was.
    QTRY_VERIFY(peer.commands.contains(bytes({5, 9})));
    QVERIFY(peer.commands.contains(bytes({4, 2})));
    // SET-BAUDRATE carries the rate in four bytes, high byte first. 115200 is 0x0001C200, which
    // gives 0, 1, 0xC2, 0. {4, 2} asks for two stop bits.
    QVERIFY(peer.commands.contains(bytes({1, 0, 1, char(0xC2), 0})));
    QVERIFY(!comm.DTREnable());
    QVERIFY(comm.RTSEnable());
}

void TestRfc2217Device::serverWithoutComPortIsRefused() {
    Peer peer;
    // The peer answers the component's WILL COM-PORT with DONT, so the open must fail as
    // Unsupported instead of running as a plain telnet link.
    peer.agreeComPort = false;
    PortMap::setCurrent({{8, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY(!openPort(comm, 8, &err));
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QVERIFY2(err.message.contains(u"serial port commands"_s), qPrintable(err.message));
}

void TestRfc2217Device::breakBetweenThePayload() {
    Peer peer;
    PortMap::setCurrent({{8, address(peer.port())}});
    SerialComm comm;
    SerialError err;
    QVERIFY2(openPort(comm, 8, &err), qPrintable(err.message));
    // An empty reason means the network port can send a break.
    QCOMPARE(comm.breakUnsupported(), QString());
    // The open ends with the DTR and RTS requests, RTS on (11) last. Waiting for it before
    // clearing keeps those requests out of trace and controlAtMs.
    QTRY_VERIFY(peer.trace.endsWith("[11]")); // the opening DTR and RTS requests
    peer.trace.clear();
    peer.controlAtMs.clear();

    QCOMPARE(comm.Output("before"), 6);
    QVERIFY2(comm.sendBreak(&err), qPrintable(err.message));
    // The second call succeeds without a request of its own, since the trace allows only one
    // [5][6] pair.
    QVERIFY(comm.sendBreak(&err)); // joins the one under way
    QCOMPARE(comm.Output("after"), 5);
    // Break on (5) after what was queued before it; off (6) a break's time later;
    // what was written meanwhile follows.
    QTRY_COMPARE(peer.trace, QByteArray("before[5][6]after"));
    QCOMPARE(peer.controlAtMs.size(), 2);
    // The gap between break on and break off is measured at the peer, with 10 ms allowed for timer
    // granularity.
    QVERIFY2(peer.controlAtMs[1] - peer.controlAtMs[0] >= kBreakMs - 10,
             qPrintable(QString::number(peer.controlAtMs[1] - peer.controlAtMs[0])));
    // The acknowledgements leave the DTR/RTS bookkeeping alone.
    QVERIFY(comm.modemChangesNotified());
    const ModemLines l = comm.modemLines();
    QVERIFY(l.dtrKnown && l.rtsKnown && l.dtr && l.rts);
}

QTEST_GUILESS_MAIN(TestRfc2217Device)
#include "tst_rfc2217device.moc"

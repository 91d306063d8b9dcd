#pragma once
// A scripted RFC 2217 server on 127.0.0.1 for tests: what a pty behind ser2net
// cannot show (modem-state notifications, control acknowledgements, answers no
// sane server gives, a server that closes every connection).

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>

namespace rfc2217peer {

constexpr quint8 IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr quint8 kComPort = 44;

inline QByteArray bytes(std::initializer_list<char> list) {
    return QByteArray(list.begin(), qsizetype(list.size()));
}

// A scripted RFC 2217 server: agrees to the options (or not), answers settings
// and control requests as its table says, and sends what the test tells it.
class Peer : public QObject {
public:
    enum class Reply { Echo, None, Opposite };
    bool agreeComPort = true;
    Reply settings = Reply::Echo;
    Reply control = Reply::Echo;
    // Answers for settings commands (1..4) given here instead of the echo.
    std::map<quint8, QByteArray> answers;
    std::optional<quint8> modemStateOnConnect;
    QList<QByteArray> commands; // every COM-PORT-OPTION subnegotiation received
    QByteArray payload;         // data bytes received (0xFF not undoubled)
    QList<QByteArray> verbs;    // WILL/WONT/DO/DONT received, as IAC verb option
    // Set: every connection gets this text and is closed at once.
    std::optional<QByteArray> closeWith;
    int dials = 0;
    std::function<void()> onDial;
    // Payload and SET-CONTROL requests in the order they came, a request as "[value]",
    // with when each request came.
    QByteArray trace;
    QList<qint64> controlAtMs;
    QElapsedTimer clock;

    Peer() {
        clock.start();
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            client = server.nextPendingConnection();
            ++dials;
            if (onDial)
                onDial();
            if (closeWith) {
                client->write(*closeWith);
                client->disconnectFromHost();
                return;
            }
            connect(client, &QTcpSocket::readyRead, this, &Peer::onData);
            QByteArray hello;
            for (quint8 opt : {quint8(0), quint8(3)}) // BINARY, SGA
                hello += bytes({char(IAC), char(WILL), char(opt)});
            client->write(hello);
        });
    }
    quint16 port() const { return server.serverPort(); }

    // A server command: IAC SB COM-PORT code value IAC SE (value escaped).
    void sendCommand(int code, QByteArray value = {}) {
        value.replace("\xff", "\xff\xff");
        client->write(bytes({char(IAC), char(SB), char(kComPort), char(code)}) + value +
                      bytes({char(IAC), char(SE)}));
    }

    void sendModemState(quint8 bits) {
        client->write(bytes(
            {char(IAC), char(SB), char(kComPort), char(107), char(bits), char(IAC), char(SE)}));
    }

    QTcpServer server;
    QPointer<QTcpSocket> client;

private:
    void onData() {
        buf += client->readAll();
        for (;;) {
            const qsizetype iac = buf.indexOf(char(IAC));
            if (iac < 0) {
                payload += buf;
                trace += buf;
                buf.clear();
                return;
            }
            payload += buf.left(iac);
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
                verbs << buf.left(3);
                negotiate(cmd, quint8(buf[2]));
                buf.remove(0, 3);
                continue;
            }
            buf.remove(0, 2);
        }
    }
    void negotiate(quint8 cmd, quint8 opt) {
        const bool ours = opt == 0 || opt == 3 || (opt == kComPort && agreeComPort);
        if (cmd == WILL)
            client->write(bytes({char(IAC), char(ours ? DO : DONT), char(opt)}));
        else if (cmd == DO && opt != 0 && opt != 3) // BINARY and SGA were offered already
            client->write(bytes({char(IAC), char(ours ? WILL : WONT), char(opt)}));
        if (cmd == WILL && opt == kComPort && agreeComPort && modemStateOnConnect)
            sendModemState(*modemStateOnConnect);
    }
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
        if (const auto fixed = answers.find(code); fixed != answers.end()) {
            value = fixed->second;
            how = Reply::Echo;
        }
        if (how == Reply::None)
            return;
        if (how == Reply::Opposite && code == 5) // DTR on <-> off, RTS on <-> off
            value[0] = char(quint8(value[0]) == 8    ? 9
                            : quint8(value[0]) == 9  ? 8
                            : quint8(value[0]) == 11 ? 12
                                                     : 11);
        sendCommand(code + 100, value);
    }
    QByteArray buf;
};

} // namespace rfc2217peer

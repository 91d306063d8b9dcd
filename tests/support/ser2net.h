#pragma once

// ser2net as a foreground child of the test: RFC 2217 (and optionally a raw TCP
// accepter) on 127.0.0.1 in front of a device the test names, on ports nobody
// listens on. Stopped by PID when the object goes, and by the kernel
// (PR_SET_PDEATHSIG) if the test dies first.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ser2net_detail {
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The inode of the socket listening on 127.0.0.1:port, 0 if none.
inline quint64 listeningInode(quint16 port) {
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

inline bool processHoldsSocket(pid_t pid, quint64 inode) {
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
inline quint16 unusedPort() {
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
            if (rawPort_) {
                rawPort_ = unusedPort();
                if (rawPort_ == port_)
                    continue;
            }
            if (port_ == 0 || (rawPort_ == 0 && !rawDevice_.isEmpty())) {
                *why = u"no free TCP port on 127.0.0.1"_s;
                return false;
            }
            if (!launch(device, why))
                return false;
            if (listening())
                return true;
            if (!log().contains("Address already in use")) {
                *why = u"ser2net did not start listening: "_s + QString::fromLocal8Bit(log());
                return false;
            }
        }
        *why = u"every port tried was taken"_s;
        return false;
    }

    // After kill(): the server back on the same port(s), as a rebooted one comes back.
    bool restart(const QString &device, QString *why) {
        stop();
        if (!launch(device, why))
            return false;
        if (listening())
            return true;
        *why = u"ser2net did not listen again: "_s + QString::fromLocal8Bit(log());
        return false;
    }

    ~Ser2net() { stop(); }

    quint16 port() const { return port_; }

    // Also a raw TCP accepter (no Telnet) in front of another device; call before start().
    void addRaw(const QString &device) {
        rawDevice_ = device;
        rawPort_ = 1;
    }
    quint16 rawPort() const { return rawPort_; }

    // Gone at once, no goodbye on its connections' behalf.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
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
        if (rawPort_)
            f.write(u""
                    "connection: &con1\n"
                    "  accepter: tcp,127.0.0.1,%1\n"
                    "  connector: serialdev,%2,9600n81,local\n"_s.arg(rawPort_)
                        .arg(rawDevice_)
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

    // Looks at the kernel's socket table until ser2net listens (nothing tells
    // a process outside when another one starts listening), or has given up.
    bool listening() {
        bool listens = false;
        (void)QTest::qWaitFor(
            [&] {
                const quint64 inode = listeningInode(port_);
                const quint64 raw = rawPort_ ? listeningInode(rawPort_) : 0;
                listens = inode != 0 && processHoldsSocket(pid_, inode) &&
                          (!rawPort_ || (raw != 0 && processHoldsSocket(pid_, raw)));
                return listens || log().contains("Address already in use") || !running();
            },
            10000);
        return listens;
    }

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop() {
        if (pid_ <= 0)
            return;
        // Its pidfd turns readable when it has ended.
        const int exited = int(::syscall(SYS_pidfd_open, pid_, 0));
        ::kill(pid_, SIGTERM);
        // ser2net has been seen to sit through a SIGTERM; it gets two seconds.
        pollfd p{exited, POLLIN, 0};
        if (exited >= 0) {
            while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
            }
            ::close(exited);
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    QTemporaryDir dir_;
    pid_t pid_ = -1;
    quint16 port_ = 0;
    QString rawDevice_;
    quint16 rawPort_ = 0;
};

} // namespace ser2net_detail

using ser2net_detail::Ser2net;
using ser2net_detail::unusedPort;

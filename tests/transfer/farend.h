#pragma once

// The far end of a transfer: one of lrzsz's programs on a test pty's master,
// as a board's boot loader or a shell's rz would sit on the line. It runs on a
// socketpair that the test's event loop relays to the master: on a terminal
// lrzsz reads with VTIME (a tenth of a second after the last byte), which
// makes every XMODEM block wait for that timer, as no board does.

#include <QByteArray>
#include <QFile>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct FarEnd {
    pid_t pid = -1;
    int status = -1; // its wait status once ended
    int sock = -1;
    QSocketNotifier *fromLine = nullptr;
    QSocketNotifier *fromProgram = nullptr;
    QByteArray toProgram, toLine;

    // Runs `args` (program first, found in PATH) in `dir` on `master`, its
    // standard error into `dir`/farend.err.
    FarEnd(int master, const QString &dir, const QStringList &args) {
        std::vector<QByteArray> a;
        for (const QString &s : args)
            a.push_back(QFile::encodeName(s));
        std::vector<char *> argv;
        for (QByteArray &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const QByteArray cwd = QFile::encodeName(dir);
        const QByteArray err = QFile::encodeName(dir + QStringLiteral("/farend.err"));
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int e = ::open(err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::chdir(cwd.constData()) != 0)
                ::_exit(126);
            ::dup2(sv[1], 0);
            ::dup2(sv[1], 1);
            if (e >= 0)
                ::dup2(e, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(sv[1]);
        sock = sv[0];
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        fromLine = new QSocketNotifier(master, QSocketNotifier::Read);
        fromProgram = new QSocketNotifier(sock, QSocketNotifier::Read);
        QObject::connect(fromLine, &QSocketNotifier::activated,
                         [this, master] { relay(master, sock, toProgram, fromLine); });
        QObject::connect(fromProgram, &QSocketNotifier::activated,
                         [this, master] { relay(sock, master, toLine, fromProgram); });
    }
    // Reads what `from` has and writes it on to `to` as far as it takes it;
    // the rest waits in `pending` (the reading pauses meanwhile, and a write
    // notifier would not fire on a master: it is retried on a short timer).
    void relay(int from, int to, QByteArray &pending, QSocketNotifier *reading) {
        char buf[65536];
        if (pending.isEmpty()) {
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    reading->setEnabled(false);
                return;
            }
            pending.append(buf, n);
        }
        while (!pending.isEmpty()) {
            // To the program: a closed socket is an error, not SIGPIPE.
            const ssize_t n =
                to == sock ? ::send(to, pending.constData(), size_t(pending.size()), MSG_NOSIGNAL)
                           : ::write(to, pending.constData(), size_t(pending.size()));
            if (n > 0)
                pending.remove(0, n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                pending.clear(); // nobody reads there any more
            else
                break;
        }
        if (!pending.isEmpty()) {
            reading->setEnabled(false);
            QTimer::singleShot(1, reading, [this, from, to, &pending, reading] {
                reading->setEnabled(true);
                relay(from, to, pending, reading);
            });
        }
    }
    // Stops relaying: the line is the test's again.
    void detach() {
        delete fromLine;
        delete fromProgram;
        fromLine = fromProgram = nullptr;
        if (sock >= 0)
            ::close(sock);
        sock = -1;
    }
    ~FarEnd() {
        detach();
        if (pid > 0 && !ended()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    FarEnd(const FarEnd &) = delete;
    FarEnd &operator=(const FarEnd &) = delete;

    bool ended() {
        if (status != -1)
            return true;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid;
    }
    bool succeeded() { return ended() && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// 1 MiB holding every byte value, in no simple order.
inline QByteArray allByteValues(qsizetype size = 1 << 20) {
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 0x2545f491;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(i < 256 ? i : x >> 24);
    }
    return b;
}

// Is a process with this pid still there (not even a zombie)?
inline bool processExists(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

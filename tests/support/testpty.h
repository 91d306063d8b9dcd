#pragma once

// A pseudo-terminal for tests: the test holds the raw master, the program under
// test opens the slave as a serial port.

#include "tests/support/barrier.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

struct TestPty {
    int master = -1;
    QString slave;

    TestPty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        slave = QString::fromLocal8Bit(::ptsname(master));
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
    }
    ~TestPty() { closeMaster(); }
    TestPty(const TestPty &) = delete;
    TestPty &operator=(const TestPty &) = delete;

    bool ok() const { return master >= 0 && !slave.isEmpty(); }
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    bool write(const QByteArray &bytes) const {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::write(master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else // stays: a master's poll() is not woken when the slave's reader
                 // makes room (only when it was throttled); the program reads meanwhile
                QTest::qWait(1);
        }
        return true;
    }
    // Appends what the master holds now; the errno that ended the reading (0
    // at end of file), EIO meaning nobody has the slave open.
    int drainInto(QByteArray &out) const {
        for (;;) {
            char buf[65536];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, n);
            else
                return n < 0 ? errno : 0;
        }
    }
    // Everything the program has written so far (keeps the event loop running
    // until at least `atLeast` bytes came or the deadline passed).
    QByteArray read(qsizetype atLeast = 0, int timeoutMs = 5000) const {
        QByteArray out;
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const bool noSlave = drainInto(out) == EIO;
            if (out.size() >= atLeast || deadline.hasExpired())
                return out;
            if (noSlave) // the event loop runs until somebody opens the slave
                untilSlaveOpened(deadline);
            else // the event loop runs until the master has bytes
                barrier::untilReady(master, POLLIN, deadline);
        }
    }
    // Runs the event loop until the slave is open (a master whose slave nobody
    // has open polls as hung up and reads EIO) or until the deadline.
    void untilSlaveOpened(QDeadlineTimer deadline) const {
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 ||
            ::inotify_add_watch(watch, QFile::encodeName(slave).constData(), IN_OPEN) < 0) {
            if (watch >= 0)
                ::close(watch);
            QTest::qWait(2); // no watch to be had: look again in a moment
            return;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) // still nobody: wait for an open
            barrier::untilReady(watch, POLLIN, deadline);
        ::close(watch);
    }
    // Everything the program wrote until nobody had the slave open any more (the
    // master reads EIO then, after the last byte): nothing can follow it. Stops
    // at the deadline too; `closed` says which.
    QByteArray readUntilClosed(int timeoutMs = 5000, bool *closed = nullptr) const {
        QByteArray out;
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const bool eio = drainInto(out) == EIO;
            if (eio || deadline.hasExpired()) {
                if (closed)
                    *closed = eio;
                return out;
            }
            barrier::untilReady(master, POLLIN, deadline);
        }
    }
};

#pragma once

// What a test process holds (descriptors, memory, CPU time), and other
// processes that hold a port.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testproc {

inline int openFdCount() {
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Descriptors of this process open on `path`.
inline int fdsOn(const QString &path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    const QDir fdDir(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fdDir.entryList(QDir::Files | QDir::System))
        if (QFile::symLinkTarget(fdDir.filePath(fd)) == target)
            ++n;
    return n;
}

inline double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// VmRSS of this process in KiB.
inline qint64 rssKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

inline QStringList lockFiles(const QString &dir) {
    return QDir(dir).entryList({QStringLiteral("LCK..*")}, QDir::Files | QDir::System);
}

// The PID of a process that has just ended: what a stale lock file names.
inline pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return pid;
}

// A UUCP lock file naming `pid`, in the format minicom and picocom write. It
// goes away with this object, also when a check fails first, unless the file
// has been replaced meanwhile (then it is no longer ours to remove).
class LockFile {
public:
    LockFile(const QString &path, pid_t pid)
        : path_(path), content_(QByteArray::number(pid).rightJustified(10, ' ') + '\n') {
        QFile lock(path_);
        written_ = lock.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
                   lock.write(content_) == content_.size();
    }
    ~LockFile() {
        if (!written_)
            return;
        QFile lock(path_);
        if (lock.open(QIODevice::ReadOnly) && lock.readAll() == content_)
            QFile::remove(path_);
    }
    bool written() const { return written_; }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

private:
    QString path_;
    QByteArray content_;
    bool written_ = false;
};

// A child process that lives (and, for the other modes, holds `path` open: plainly,
// under flock, under a POSIX record lock, or with TIOCEXCL) until this object goes
// away. pid is -1 when the
// child could not take hold.
struct Holder {
    pid_t pid = -1;
    int release = -1;

    enum Mode { JustLive, Flock, Exclusive, PlainOpen, PosixLock };
    Holder(const QString &path, Mode mode) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0)
            return;
        const QByteArray native = QFile::encodeName(path);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]); // else our own copy keeps the pipe from ever closing
            char c = 'r';
            if (mode != JustLive) {
                const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                if (fd < 0 || (mode == Flock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ||
                    (mode == Exclusive && ::ioctl(fd, TIOCEXCL) != 0))
                    c = 'x';
                if (fd >= 0 && mode == PosixLock) {
                    struct flock fl {};
                    fl.l_type = F_WRLCK;
                    fl.l_whence = SEEK_SET;
                    if (::fcntl(fd, F_SETLK, &fl) != 0)
                        c = 'x';
                }
            }
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1); // until the parent lets go or dies
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        release = go[1];
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c != 'r')
            pid = -1;
        ::close(ready[0]);
    }
    ~Holder() {
        if (release >= 0)
            ::close(release);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
};

// Runs a shell command as the unprivileged user nobody (needs root); true when it
// ran and exited 0. What a hostile local user could do, done for real.
inline bool runAsNobody(const QString &shellCommand, QByteArray *output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("setpriv"),
            {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
             QStringLiteral("--clear-groups"), QStringLiteral("sh"), QStringLiteral("-c"),
             shellCommand});
    const bool done = p.waitForFinished(30000);
    if (output)
        *output = p.readAll();
    return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs body in a forked child that has become nobody (needs root) and returns
// what the body reported; false when the child could not become nobody or did
// not finish cleanly. For checks that must run this program's own code.
inline bool runAsNobody(const std::function<QByteArray()> &body, QByteArray *report) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const QByteArray out = body();
        (void)!::write(fds[1], out.constData(), size_t(out.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    report->clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        report->append(buf, n);
    ::close(fds[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace testproc

#include "serial/ownership/portlock.h"

#include "serial/ownership/portholder.h"

#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isWritableDir(const QByteArray &path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path.constData(), W_OK | X_OK) == 0;
}

QString typeName(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// 1..INT_MAX in ASCII on the first line, padded with blanks as the tools write it;
// else 0. What follows the first line (a program name, a host name, as QLockFile
// writes them) is not ours to judge.
qint64 parsePid(const char *buf, ssize_t n) {
    ssize_t i = 0;
    while (i < n && (buf[i] == ' ' || buf[i] == '\t'))
        ++i;
    const ssize_t start = i;
    qint64 pid = 0;
    while (i < n && buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        if (pid > INT_MAX)
            return 0;
        ++i;
    }
    if (i == start) {
        // Some old tools wrote a binary int.
        if (n == ssize_t(sizeof(int))) {
            int bin = 0;
            std::memcpy(&bin, buf, sizeof bin);
            return bin > 0 ? bin : 0;
        }
        return 0;
    }
    while (i < n && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r'))
        ++i;
    return i == n || buf[i] == '\n' ? pid : 0;
}

bool isAlive(qint64 pid) {
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Reads what sits at `path` without following links or waiting on anything.
PortLock::Entry readEntry(const QString &path, ino_t *inode = nullptr) {
    PortLock::Entry e;
    e.path = path;
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return e;
        e.kind = PortLock::Entry::Invalid;
        struct stat st {};
        if (err == ELOOP || (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)))
            e.why = QStringLiteral("lock file %1 is a symbolic link, not a lock file; "
                                   "remove it to use the port")
                        .arg(path);
        else
            e.why = QStringLiteral("lock file %1 cannot be read: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(err)));
        return e;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        e.kind = PortLock::Entry::Invalid;
        e.why = QStringLiteral("lock file %1 is %2, not a lock file; remove it to use the port")
                    .arg(path, typeName(st.st_mode));
        return e;
    }
    if (inode)
        *inode = st.st_ino;
    char buf[64];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n == 0) {
        const time_t age = std::time(nullptr) - st.st_mtime;
        if (age > -PortLock::kEmptyLockGrace && age < PortLock::kEmptyLockGrace) {
            e.kind = PortLock::Entry::Pending;
            e.why = QStringLiteral("lock file %1 is being created by another program").arg(path);
        } else {
            e.kind = PortLock::Entry::Stale;
        }
        return e;
    }
    // Only the first line counts, however much follows it.
    ssize_t first = n;
    if (n > 0) {
        const char *nl = static_cast<const char *>(std::memchr(buf, '\n', size_t(n)));
        if (nl)
            first = nl - buf + 1;
        else if (n == ssize_t(sizeof buf))
            first = 0; // a first line longer than any PID
    }
    e.pid = first > 0 ? parsePid(buf, first) : 0;
    if (e.pid == 0 && n == ssize_t(sizeof(int)))
        e.pid = parsePid(buf, n); // a binary PID may hold a newline byte
    e.kind = isAlive(e.pid) ? PortLock::Entry::Live : PortLock::Entry::Stale;
    return e;
}

} // namespace

namespace PortLock {

QString lockDirectory() {
    const QByteArray env = qgetenv("QARVELO_LOCK_DIR");
    if (!env.isEmpty())
        return isWritableDir(env) ? QFile::decodeName(env) : QString();
    for (const char *dir : {"/var/lock", "/run/lock"}) {
        if (isWritableDir(dir))
            return QString::fromLatin1(dir);
    }
    return {};
}

QString lockFilePath(const QString &devicePath) {
    const QString dir = lockDirectory();
    if (dir.isEmpty() || devicePath.isEmpty())
        return {};
    return dir + QStringLiteral("/LCK..") + QFileInfo(devicePath).fileName();
}

Entry inspect(const QString &devicePath) {
    const QString path = lockFilePath(devicePath);
    if (path.isEmpty())
        return {};
    return readEntry(path);
}

qint64 livePid(const QString &devicePath) {
    const Entry e = inspect(devicePath);
    return e.kind == Entry::Live ? e.pid : 0;
}

} // namespace PortLock

Outcome<void> UucpLock::acquire(const QString &devicePath) {
    release();
    const QString path = PortLock::lockFilePath(devicePath);
    if (path.isEmpty())
        return {}; // no writable lock directory: flock and TIOCEXCL still apply
    const QByteArray native = QFile::encodeName(path);
    auto busy = [&](const QString &message, const QString &holder = {}) {
        SerialError err = makeError(SerialErrorKind::Busy, devicePath, message, EBUSY);
        err.holder = holder;
        return err;
    };
    // The PID goes into a file of our own first and is linked into place whole:
    // nobody ever sees our lock empty.
    const QByteArray temp = native + ".qarvelo." + QByteArray::number(qint64(::getpid()));
    ::unlink(temp.constData());
    const int fd =
        ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return {}; // lock directory not usable for us
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10ld\n", long(::getpid()));
    const bool written = ::write(fd, text, size_t(len)) == len;
    ::fchmod(fd, 0644); // whatever our umask, other tools must read it
    ::close(fd);
    if (!written) {
        ::unlink(temp.constData());
        return {}; // a lock we cannot write protects nobody; go on without it
    }
    struct TempGone {
        const QByteArray &p;
        ~TempGone() { ::unlink(p.constData()); }
    } tempGone{temp};

    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::link(temp.constData(), native.constData()) == 0) {
            path_ = path;
            return {};
        }
        if (errno != EEXIST)
            return {}; // a lock directory without hard links: flock and TIOCEXCL still apply
        ino_t inode = 0;
        const PortLock::Entry e = readEntry(path, &inode);
        switch (e.kind) {
        case PortLock::Entry::None:
            continue; // gone meanwhile
        case PortLock::Entry::Live: {
            const QString holder = describeProcess(e.pid);
            return busy(QStringLiteral("%1 is locked by %2 (lock file %3)")
                            .arg(devicePath,
                                 holder.isEmpty() ? QStringLiteral("pid %1").arg(e.pid) : holder,
                                 path),
                        holder);
        }
        case PortLock::Entry::Pending:
        case PortLock::Entry::Invalid:
            return busy(QStringLiteral("%1: %2").arg(devicePath, e.why));
        case PortLock::Entry::Stale: {
            // Remove only the file we judged, not one another program put there since.
            struct stat st {};
            if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_ino == inode && ::unlink(native.constData()) != 0 && errno != ENOENT) {
                const QString sys = QString::fromLocal8Bit(std::strerror(errno));
                return busy(QStringLiteral("%1: stale lock file %2 cannot be removed: %3")
                                .arg(devicePath, path, sys));
            }
            continue;
        }
        }
    }
    return busy(QStringLiteral("%1: lock file %2 keeps coming back").arg(devicePath, path));
}

void UucpLock::release() {
    if (path_.isEmpty())
        return;
    const PortLock::Entry e = readEntry(path_);
    if (e.kind == PortLock::Entry::Live && e.pid == ::getpid())
        ::unlink(QFile::encodeName(path_).constData());
    path_.clear();
}

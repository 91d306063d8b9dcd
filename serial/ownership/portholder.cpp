/*
 * Finds which process holds a serial device. A live PID in the device's UUCP lock file is tried
 * first, unless it is this process. Otherwise every numeric entry under procRoot is walked, and
 * each fd/ link is matched against the device's number. FdLinkDevices turns a link's text into a
 * device number by lstat-ing the /dev path the text names, never the descriptor itself. One
 * instance caches every text for the whole walk, so a tty open in many processes costs one stat.
 * describeProcess formats "name (pid N)" from comm, and findProcess looks up a PID by its comm.
 */
#include "serial/ownership/portholder.h"

#include "serial/ownership/portlock.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

// The empty string is refused. "." and ".." fail the digit test.
bool isNumber(const char *s) {
    if (!*s)
        return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

struct FdLinkDevices::Cache {
    // Keyed by the exact link text. A 0 value records a text that is not a character device, so
    // misses are cached too.
    std::unordered_map<std::string, unsigned long long> rdev;
};

FdLinkDevices::FdLinkDevices() : cache_(new Cache) {}

FdLinkDevices::~FdLinkDevices() {
    delete cache_;
}

unsigned long long FdLinkDevices::rdevOf(int fdDir, const char *name) {
    char text[512];
    // At most 510 bytes are read, with no NUL added. A result of 511 may be truncated and is
    // refused below, as is anything no longer than "/dev/".
    const ssize_t n = ::readlinkat(fdDir, name, text, sizeof text - 1);
    // Sockets, pipes, anon inodes and files elsewhere: not a port, not looked at.
    if (n <= 5 || n >= ssize_t(sizeof text - 1) || std::memcmp(text, "/dev/", 5) != 0)
        return 0;
    // The terminator is written only after the length checks, so it always lands inside the
    // buffer.
    text[n] = '\0';
    // Where any user may make entries (and links into a mount of their own), no
    // tty lives.
    for (const char *open : {"/dev/shm/", "/dev/mqueue/"})
        if (std::strncmp(text, open, std::strlen(open)) == 0)
            return 0;
    const auto it = cache_->rdev.find(std::string(text, size_t(n)));
    if (it != cache_->rdev.end())
        return it->second;
    // Our own /dev, the node itself: a link there is no descriptor's text.
    struct stat st {};
    // Without following links, a /dev path that is itself a symbolic link yields 0, as does any
    // node that is not a character device.
    const unsigned long long rdev =
        ::fstatat(AT_FDCWD, text, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev
                                                                                        : 0;
    // Failures are stored as 0 so the same text is never stat-ed twice.
    cache_->rdev.emplace(std::string(text, size_t(n)), rdev);
    return rdev;
}

namespace {

// Does process pid hold a descriptor on the character device rdev?
bool holds(const QByteArray &procRoot, const char *pidName, dev_t rdev, FdLinkDevices &links) {
    // A process whose fd directory cannot be opened, such as another user's process, counts as not
    // holding the device.
    const QByteArray dirPath = procRoot + '/' + pidName + "/fd";
    DIR *dir = ::opendir(dirPath.constData());
    if (!dir)
        return false;
    bool found = false;
    while (dirent *e = ::readdir(dir)) {
        if (isNumber(e->d_name) && links.rdevOf(::dirfd(dir), e->d_name) == rdev) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

// Reads the comm file of the real /proc. For pid 1234 with comm "minicom\n" the result is "minicom
// (pid 1234)". An empty comm shows as "?". A comm that cannot be opened, for example because the
// process has exited, gives empty.
QString describeProcess(qint64 pid) {
    if (pid <= 0)
        return {};
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    const QString name = QString::fromLocal8Bit(comm.readAll()).trimmed();
    return QStringLiteral("%1 (pid %2)")
        .arg(name.isEmpty() ? QStringLiteral("?") : name, QString::number(pid));
}

QString findPortHolder(const QString &devicePath, const QString &procRoot) {
    if (devicePath.isEmpty())
        return {};
    // Our own lock file says nothing: it may be the one taken for this very open.
    if (const qint64 pid = PortLock::livePid(devicePath); pid > 0 && pid != ::getpid()) {
        const QString who = describeProcess(pid);
        if (!who.isEmpty())
            return who;
    }
    // stat follows links, so a by-id path reaches the tty node. Anything that is not a character
    // device ends the search empty.
    struct stat dev {};
    if (::stat(QFile::encodeName(devicePath).constData(), &dev) != 0 || !S_ISCHR(dev.st_mode))
        return {};
    const QByteArray root = QFile::encodeName(procRoot);
    DIR *proc = ::opendir(root.constData());
    if (!proc)
        return {};
    FdLinkDevices links;
    QString who;
    while (dirent *e = ::readdir(proc)) {
        // If a holder's comm cannot be read, the scan goes on to the next holder.
        if (!isNumber(e->d_name) || !holds(root, e->d_name, dev.st_rdev, links))
            continue;
        who = describeProcess(std::atoll(e->d_name));
        if (!who.isEmpty())
            break;
    }
    ::closedir(proc);
    return who;
}

// Returns the first match in readdir order. It returns 0 when procRoot cannot be opened or no comm
// equals name after trimming.
qint64 findProcess(const QString &name, const QString &procRoot) {
    const QByteArray root = QFile::encodeName(procRoot);
    DIR *proc = ::opendir(root.constData());
    if (!proc)
        return 0;
    const QByteArray want = name.toLocal8Bit();
    qint64 found = 0;
    while (dirent *e = ::readdir(proc)) {
        if (!isNumber(e->d_name))
            continue;
        QFile comm(QFile::decodeName(root + '/' + e->d_name + "/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == want) {
            found = std::atoll(e->d_name);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

/*
 * Finds the process holding a serial device. A live PID in its UUCP lock file comes first, unless
 * that PID is this process. Otherwise every numeric /proc entry is walked, and each descriptor
 * under fd/ is stat-ed through its link and compared by device number with the device node. The
 * first holder whose comm can be read is returned as "name (pid N)". findProcess separately finds
 * a PID by command name under a given root.
 */
#include "serial/portholder.h"

#include "serial/portlock.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool isNumber(const char *s) {
    if (!*s)
        return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

namespace {

// Does process pid hold a descriptor on the character device rdev?
bool holds(const char *pidName, dev_t rdev) {
    // "/proc/" plus a directory name of at most 255 bytes plus "/fd" and a NUL is 265 bytes, which
    // fits in 300.
    char dirPath[300];
    std::snprintf(dirPath, sizeof dirPath, "/proc/%s/fd", pidName);
    DIR *dir = ::opendir(dirPath);
    if (!dir)
        return false;
    bool found = false;
    while (dirent *e = ::readdir(dir)) {
        if (!isNumber(e->d_name))
            continue;
        struct stat st {};
        // Flag 0 follows the descriptor's link to the open object. Pipes and sockets come back
        // with a non-character mode and are skipped.
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == rdev) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

QString describeProcess(qint64 pid) {
    if (pid <= 0)
        return {};
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    const QString name = QString::fromLocal8Bit(comm.readAll()).trimmed();
    // For pid 42 with comm "picocom", the result is "picocom (pid 42)".
    return QStringLiteral("%1 (pid %2)").arg(name.isEmpty() ? QStringLiteral("?") : name).arg(pid);
}

QString findPortHolder(const QString &devicePath) {
    if (devicePath.isEmpty())
        return {};
    // Our own lock file says nothing: it may be the one taken for this very open.
    if (const qint64 pid = PortLock::livePid(devicePath); pid > 0 && pid != ::getpid()) {
        const QString who = describeProcess(pid);
        if (!who.isEmpty())
            return who;
    }
    struct stat dev {};
    if (::stat(QFile::encodeName(devicePath).constData(), &dev) != 0 || !S_ISCHR(dev.st_mode))
        return {};
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return {};
    QString who;
    while (dirent *e = ::readdir(proc)) {
        // Processes whose fd directory cannot be opened count as not holding the device.
        if (!isNumber(e->d_name) || !holds(e->d_name, dev.st_rdev))
            continue;
        // If the holder exited before its comm was read, the walk continues to the next process.
        who = describeProcess(std::atoll(e->d_name));
        if (!who.isEmpty())
            break;
    }
    ::closedir(proc);
    return who;
}

// Returns the first process in readdir order whose trimmed comm equals name, or 0.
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

#pragma once

#include <QString>

// The program holding a serial device open, as "name (pid N)": first the live PID
// of its UUCP lock file, then a scan of /proc/*/fd for the device. Empty when
// nobody is found (or the holder's /proc entries cannot be read).
// procRoot is a seam for tests; it is /proc otherwise.
QString findPortHolder(const QString &devicePath,
                       const QString &procRoot = QStringLiteral("/proc"));

// "name (pid N)" for a running process, empty when it does not exist.
QString describeProcess(qint64 pid);

// The PID of a running process whose command name (<procRoot>/<pid>/comm) is
// `name`, or 0. procRoot is a seam for tests; it is /proc otherwise.
qint64 findProcess(const QString &name, const QString &procRoot = QStringLiteral("/proc"));

// The device numbers behind descriptors in /proc/<pid>/fd, told from the link
// text alone: a character device node under /dev, else 0. The link itself is
// never followed: behind it may sit a file on a frozen FUSE mount, and a stat
// there would wait for its daemon. Texts seen once are not looked at again.
class FdLinkDevices {
public:
    FdLinkDevices();
    ~FdLinkDevices();
    FdLinkDevices(const FdLinkDevices &) = delete;
    FdLinkDevices &operator=(const FdLinkDevices &) = delete;

    // `name` is an entry of the descriptor directory open as fdDir.
    unsigned long long rdevOf(int fdDir, const char *name);

private:
    struct Cache;
    Cache *cache_;
};

// A /proc entry named by digits only: a process, or a descriptor under fd/.
bool isNumber(const char *s);

#pragma once

#include <QString>

// The program holding a serial device open, as "name (pid N)": first the live PID
// of its UUCP lock file, then a scan of /proc/*/fd for the device. Empty when
// nobody is found (or the holder's /proc entries cannot be read).
QString findPortHolder(const QString &devicePath);

// "name (pid N)" for a running process, empty when it does not exist.
QString describeProcess(qint64 pid);

// The PID of a running process whose command name (<procRoot>/<pid>/comm) is
// `name`, or 0. procRoot is a seam for tests; it is /proc otherwise.
qint64 findProcess(const QString &name, const QString &procRoot = QStringLiteral("/proc"));

// A /proc entry named by digits only: a process, or a descriptor under fd/.
bool isNumber(const char *s);

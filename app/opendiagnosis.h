#pragma once

#include "serial/base/serialerror.h"

#include <QList>
#include <QString>

#include <optional>
#include <sys/types.h>

// Where the diagnosis looks. Left as they are, the machine's own: the group
// database, /proc, /sys, the effective user and this process's groups. Tests point
// them at fixtures.
struct DiagnosisSources {
    QString groupFile;                          // empty: the system's group database
    QString procRoot = QStringLiteral("/proc"); // the process list
    QString sysfsRoot = QStringLiteral("/sys");
    QString userName;                          // empty: the effective user's
    std::optional<QList<gid_t>> processGroups; // unset: getgroups() and getegid()
    std::optional<qint64> msSinceSeen;         // unset: when Select Port last saw it
};

// What a person needs to know when a port will not open: which port, which
// device, why, and what to do about it where that is known.
QString describeOpenFailure(const QString &portName, const SerialError &err,
                            const DiagnosisSources &src = {});

// The group that owns a device file ("dialout" on most systems), or empty.
QString deviceGroup(const QString &devicePath, const QString &groupFile = {});

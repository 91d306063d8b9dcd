#pragma once

// serial/ownership: who else holds a port (UUCP lock files, locks and open
// descriptors of other processes), decided without opening the device.

#include "serial/base/outcome.h"

#include <QString>

// UUCP lock files as minicom and picocom write them: LCK..<device basename> in the
// system lock directory holding the owner's PID as ten right-aligned digits and a
// newline. QARVELO_LOCK_DIR overrides the directory (tests); otherwise /var/lock,
// then /run/lock. Without a writable directory no lock file is used.
//
// The directory is world-writable, so whatever sits at the lock name may be
// hostile. It is opened O_NONBLOCK|O_NOFOLLOW and only a regular file counts:
// a FIFO, device, socket, symbolic link or directory there is reported by name
// and never read. A PID outside 1..INT_MAX is no PID.
// An empty file is how minicom and picocom's lock looks between creating it
// (O_EXCL) and writing their PID: while it is younger than kEmptyLockGrace
// seconds it is taken as held by a program still starting; older, it is stale.
namespace PortLock {

inline constexpr int kEmptyLockGrace = 10;

struct Entry {
    enum Kind {
        None,    // nothing at the lock name
        Live,    // a running process holds it (pid)
        Pending, // empty and young: its creator is still writing the PID
        Stale,   // a regular file naming no running process: may be replaced
        Invalid  // not a regular file, or unreadable: left alone, reported
    };
    Kind kind = None;
    qint64 pid = 0;
    QString path;
    QString why; // Invalid and Pending: for people, naming the lock file
};

QString lockDirectory();
QString lockFilePath(const QString &devicePath); // empty when no lock directory
// What sits at the device's lock name now. Never blocks.
Entry inspect(const QString &devicePath);
// PID written in the device's lock file when that process is alive, else 0.
qint64 livePid(const QString &devicePath);

} // namespace PortLock

// Holds the lock file of one device while it lives.
class UucpLock {
public:
    UucpLock() = default;
    ~UucpLock() { release(); }
    UucpLock(const UucpLock &) = delete;
    UucpLock &operator=(const UucpLock &) = delete;

    // Busy when a live process holds the lock, when it is being created, or when
    // something that is not a lock file sits at its name; a stale one (dead PID,
    // no PID, an old empty file) is replaced.
    Outcome<void> acquire(const QString &devicePath);
    void release();
    // Lock file held now, empty when none.
    const QString &path() const { return path_; }

private:
    QString path_;
};

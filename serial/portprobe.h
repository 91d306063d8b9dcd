#pragma once

#include <QMap>
#include <QString>

// Decides which mapped ports can be offered without opening any of them: opening a
// tty raises DTR and RTS, and many boards wire those to reset or boot-mode pins.
// A port is offered when its device exists, is a tty endpoint, the user may read and
// write it, and no other program holds it (a live UUCP lock, a flock or POSIX lock in
// /proc/locks, or a descriptor of another process in /proc/*/fd). The loopback plug
// is always offered.
namespace PortProbe {

enum class Verdict { Listable, Missing, NotATty, NoAccess, Held };

// One pass for all ports: /proc/locks and /proc/*/fd are read once.
QMap<int, Verdict> check(const QMap<int, QString> &map);

// Milliseconds since a check last saw the device present, -1 when never: a device
// that was there a moment ago and is gone at open was taken away.
qint64 msSinceSeen(const QString &devicePath);

} // namespace PortProbe

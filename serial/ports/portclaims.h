#pragma once

#include "serial/ports/deviceaddress.h"
#include "serial/ports/deviceidentity.h"

#include <QSet>
#include <QString>

// The ports this program's own components hold: open, opening, or lost and
// waiting to come back. Nothing outside shows a loopback plug or a network
// connection as taken, and a lost tty has no descriptor left, so the port list
// asks here as well as the system. A claim is counted per key; every component
// takes at most one. Thread-safe: the probe reads a snapshot off the GUI thread.
namespace PortClaims {

// One key per thing that can be held: the identity path of a tty, the plug of
// one COM number, the canonical address of a network port. Empty for None.
QString keyOf(const DeviceAddress &address, const DeviceIdentity &identity);

void claim(const QString &key);
void release(const QString &key);
QSet<QString> snapshot();

} // namespace PortClaims

#pragma once

// serial/ports: which ports exist and which are free: addresses, the COM map,
// device identity, the ports our own windows hold, and the probe. Opens nothing.

#include "serial/ports/deviceaddress.h"
#include "serial/ports/deviceidentity.h"

#include <QMap>
#include <QString>
#include <QStringList>

// Which device is COMn. QARVELO_PORTS="COM1=/dev/pts/7,COM2=loopback,
// COM3=rfc2217://host:7001" maps COM numbers 1..32 explicitly; unset, the machine's serial devices
// are found in sysfs (console and phantom UARTs skipped) and numbered from COM1.
namespace PortMap {

inline constexpr auto kLoopback = "loopback";

// Parses the variable's text. Malformed entries are skipped and described in
// errors (one line each).
QMap<int, QString> parse(const QString &text, QStringList *errors);
// The variable's raw bytes: entries whose path is not valid in the system's
// encoding are reported, the rest parsed as above.
QMap<int, QString> parseEnvironment(const QByteArray &raw, QStringList *errors);
// Why an existing path is no serial port (not a character device, a
// pseudo-terminal master such as /dev/ptmx); empty when it may be one or does
// not exist yet.
QString notAPort(const QString &devicePath);

// Scans <sysfsRoot>/class/tty: built-in UARTs first, then ttyUSB, ttyACM, rest.
QStringList detectDevices(const QString &sysfsRoot = QStringLiteral("/sys"));

// The map the program uses: QARVELO_PORTS when set, detection otherwise.
// Errors go to standard error once.
const QMap<int, QString> &current();
// Replace the program's map (tests, and the run script's loopback fallback).
void setCurrent(const QMap<int, QString> &map);
QString deviceFor(int port); // the entry's text; empty when COMport does not exist
// The typed address of COMport; invalid when it does not exist.
DeviceAddress addressFor(int port);

// The device COMport stands for, decided when the map was made (a device that
// comes back is this one or none). Empty path when COMport does not exist.
DeviceIdentity identityFor(int port);
// The identity of an address: identityOf() for a tty path, the address text for
// the loopback plug and network ports.
DeviceIdentity identityFor(const DeviceAddress &address,
                           const QString &devRoot = QStringLiteral("/dev"));
// A detected device under its by-id name when it has one, so that COM numbers
// keep to their adapters whatever order they are plugged in.
QString stableName(const QString &device, const QString &devRoot = QStringLiteral("/dev"));
// Where identities are looked up ("/dev"); tests set a fake tree before the map
// is made.
void setDevRoot(const QString &devRoot);
QString devRoot();

} // namespace PortMap

#pragma once

// serial/ports: which ports exist and which are free: addresses, the COM map,
// device identity, the ports our own windows hold, and the probe. Opens nothing.

#include "serial/base/outcome.h"
#include "serial/ports/deviceaddress.h"
#include "serial/ports/deviceidentity.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// Which device is COMn. QARVELO_PORTS="COM1=/dev/pts/7,COM2=loopback,
// COM3=rfc2217://host:7001" maps COM numbers 1..32 explicitly; unset, the entries of
// the port map file ($XDG_CONFIG_HOME/qarvelo/ports) come first and the machine's
// serial devices, found in sysfs (console and phantom UARTs skipped), take the
// numbers left free from COM1 on. See portmapsources.h.
namespace PortMap {

inline constexpr auto kLoopback = "loopback";

// Where an entry of the map came from.
enum class Origin { Environment, File, Machine, CommandLine };
QString originName(Origin origin); // "environment", "file", "machine", "command line"

struct Entry {
    QString device; // the map text: a path, "loopback" or "rfc2217://host:port"
    Origin origin = Origin::Environment;
    QString description; // File: the comment after the entry on its line
    QString where;       // File: "<file>:<line>"

    friend bool operator==(const Entry &, const Entry &) = default;
};

// The map text of one device as a person writes it ("/dev/ttyUSB0", "Loopback",
// "rfc2217://Host:7001"): canonical, or why it is no device.
Outcome<QString> deviceText(const QString &device);
struct ParsedEntry {
    int port = 0;
    QString device; // map text
};
// One "COMn=device" entry: its COM number and map text, or why not.
Outcome<ParsedEntry> parseEntry(const QString &entry);
// The COM number of an entry alone (its device not looked at), or why not.
Outcome<int> entryPort(const QString &entry);
// Parses the variable's text. Malformed entries are skipped and described in
// errors (one line each).
QMap<int, QString> parse(const QString &text, QStringList *errors);
// The variable's raw bytes: entries whose path is not valid in the system's
// encoding are reported, the rest parsed as above.
QMap<int, QString> parseEnvironment(const QByteArray &raw, QStringList *errors);
// Why an existing path is no serial port (not a character device, a
// pseudo-terminal master such as /dev/ptmx, or on a mount that does not answer
// within PathLook::kAnswerMs); empty when it may be one or does not exist yet.
QString notAPort(const QString &devicePath);

// Scans <sysfsRoot>/class/tty: built-in UARTs first, then ttyUSB, ttyACM, rest.
QStringList detectDevices(const QString &sysfsRoot = QStringLiteral("/sys"));

// The map the program uses: QARVELO_PORTS when set, the file and detection
// otherwise. Made on first use; errors go to standard error then, once. A copy:
// the map grows when a port named on the command line takes a number.
QMap<int, QString> current();
// The same map with where each entry came from and its description.
QMap<int, Entry> entries();
// What the port map file had that was skipped, one "<file>:<line>: ..." each.
QStringList fileErrors();
// Replace the program's map (tests, and the run script's loopback fallback).
void setCurrent(const QMap<int, QString> &map);
void setCurrentEntries(const QMap<int, Entry> &map);
// The COM number of a device named by its map text (a port named on the command
// line): the map's entry for the same device, else the lowest free number, which
// it then stands for (origin CommandLine, identity recorded as for any entry).
// Numbers in `skip` are not used (two loopback plugs named are two plugs). Fails
// for a path that is no port, or when no number is free.
Outcome<int> portFor(const QString &device, const QSet<int> &skip);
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

#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The file-transfer protocols, all of them lrzsz's programs: what to run for
// each direction, and the names users and scripts give them.
namespace Transfer {

enum class Protocol { Xmodem, Xmodem1k, Ymodem, Zmodem };
enum class Direction { Send, Receive };

// "xmodem", "xmodem-1k", "ymodem", "zmodem" (any case); nothing otherwise.
std::optional<Protocol> protocolNamed(const QString &name);
QString protocolName(Protocol p); // as the menus show it: "XMODEM-1K"

// YMODEM and ZMODEM carry file names: a receive goes to a folder. XMODEM
// carries none: a receive goes to a file the user names.
inline bool carriesNames(Protocol p) {
    return p == Protocol::Ymodem || p == Protocol::Zmodem;
}

// lrzsz's program for the job ("sx", "rz", ...).
QString programName(Protocol p, Direction d);
// Its arguments: binary, verbose enough to follow on standard error, and for
// a send the file; for an XMODEM receive the file name to write.
QStringList arguments(Protocol p, Direction d, const QString &file);

// The program's full path from PATH, or empty.
QString findProgram(Protocol p, Direction d);
// What a user is told when it is missing.
QString missingText(Protocol p, Direction d);

} // namespace Transfer

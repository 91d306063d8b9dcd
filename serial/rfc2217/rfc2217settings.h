#pragma once

#include "serial/base/linesettings.h"
#include "serial/rfc2217/rfc2217.h"

#include <QString>

// Line settings to and from their RFC 2217 wire values; only values we can run
// are taken from a server.
namespace Rfc2217Settings {

Rfc2217Client::Parity toWire(Parity p);
Rfc2217Client::StopSize toWire(StopBits s);
// "the baud rate", "the parity", ... for messages.
QString settingName(Rfc2217Client::Command c);
// Takes a server's value for one setting into s; false when it names none we
// can run (what is kept is what a reconnect restores).
bool takeValue(Rfc2217Client::Command c, quint32 v, LineSettings *s);
// Why a server's value for one setting is none we can run, for messages; empty
// when it is one, or when c is no line setting.
QString unusable(Rfc2217Client::Command c, quint32 v);

} // namespace Rfc2217Settings

/*
 * Converts line settings between this program's enums and the RFC 2217 wire values in both
 * directions, and builds the message text used when a server's answer cannot be used. takeValue()
 * is the single gate for server values: unusable() reuses it on a scratch copy, so both always
 * agree on which values are refused.
 */
#include "serial/rfc2217/rfc2217settings.h"

#include "serial/base/linesettings.h"

using namespace Qt::StringLiterals;
using Client = Rfc2217Client;
using Cmd = Client::Command;

namespace {

// Reads a wire parity value into *p; on any value outside 1..5 it returns false and leaves *p
// untouched.
bool fromWire(quint32 v, Parity *p) {
    switch (v) {
    case 1:
        *p = Parity::None;
        return true;
    case 2:
        *p = Parity::Odd;
        return true;
    case 3:
        *p = Parity::Even;
        return true;
    case 4:
        *p = Parity::Mark;
        return true;
    case 5:
        *p = Parity::Space;
        return true;
    default:
        return false;
    }
}

// Reads a wire stop size into *s; only 1, 2 and 3 are accepted, and *s is untouched otherwise.
bool fromWire(quint32 v, StopBits *s) {
    switch (v) {
    case 1:
        *s = StopBits::One;
        return true;
    case 2:
        *s = StopBits::Two;
        return true;
    case 3:
        *s = StopBits::OneAndHalf;
        return true;
    default:
        return false;
    }
}

} // namespace

namespace Rfc2217Settings {

Client::Parity toWire(Parity p) {
    switch (p) {
    case Parity::None:
        return Client::Parity::None;
    case Parity::Odd:
        return Client::Parity::Odd;
    case Parity::Even:
        return Client::Parity::Even;
    case Parity::Mark:
        return Client::Parity::Mark;
    case Parity::Space:
        return Client::Parity::Space;
    }
    // Reached only for a value outside the enum, which falls back to no parity.
    return Client::Parity::None;
}

Client::StopSize toWire(StopBits s) {
    switch (s) {
    case StopBits::One:
        return Client::StopSize::One;
    case StopBits::OneAndHalf:
        return Client::StopSize::OneAndHalf;
    case StopBits::Two:
        return Client::StopSize::Two;
    }
    // Reached only for a value outside the enum, which falls back to one stop bit.
    return Client::StopSize::One;
}

QString settingName(Cmd c) {
    switch (c) {
    case Cmd::SetBaudRate:
        return u"the baud rate"_s;
    case Cmd::SetDataSize:
        return u"the data bits"_s;
    case Cmd::SetParity:
        return u"the parity"_s;
    case Cmd::SetStopSize:
        return u"the stop bits"_s;
    default:
        return u"a setting"_s;
    }
}

// Each case writes into s only after the value passes its check, so on false s keeps what it held
// before. For example, SetDataSize with 9 returns false and dataBits stays as it was.
bool takeValue(Cmd c, quint32 v, LineSettings *s) {
    switch (c) {
    case Cmd::SetBaudRate:
        if (!isStandardRate(v))
            return false;
        s->baud = v;
        return true;
    case Cmd::SetDataSize:
        if (v < 5 || v > 8)
            return false;
        s->dataBits = int(v);
        return true;
    case Cmd::SetParity:
        return fromWire(v, &s->parity);
    case Cmd::SetStopSize:
        return fromWire(v, &s->stopBits);
    default:
        return false;
    }
}

QString unusable(Cmd c, quint32 v) {
    LineSettings scratch;
    // The range test relies on the four line-setting commands being consecutive in Command; any
    // other command gives an empty string rather than a message.
    if (c < Cmd::SetBaudRate || c > Cmd::SetStopSize || takeValue(c, v, &scratch))
        return {};
    const QString what = c == Cmd::SetBaudRate   ? u"a baud rate"_s
                         : c == Cmd::SetDataSize ? u"a number of data bits"_s
                         : c == Cmd::SetParity   ? u"a parity"_s
                                                 : u"a number of stop bits"_s;
    // For example, SetParity answered with 7 gives "the server answered 7, not a parity".
    return u"the server answered %1, not %2"_s.arg(QString::number(v), what);
}

} // namespace Rfc2217Settings

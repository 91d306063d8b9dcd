/*
 * Translates LineSettings to and from termios. Rates go through the standardRates() table in both
 * directions. apply() rewrites only the frame and parity bits and INPCK, and read() rebuilds a
 * LineSettings from the same bits.
 */
#include "serial/device/termiosmap.h"

#include "serial/base/rates.h"

bool TermiosMap::speedCode(quint32 baud, speed_t *code) {
    for (const StandardRate &r : standardRates()) {
        if (r.baud != baud)
            continue;
        // A table rate with no B constant can only be passed as its literal value, which requires
        // literal speed_t.
        if (r.code == kNoSpeedCode && !kLiteralSpeeds)
            return false;
        *code = r.code == kNoSpeedCode ? speed_t(baud) : r.code;
        return true;
    }
    return false;
}

quint32 TermiosMap::speedBaud(speed_t code) {
    for (const StandardRate &r : standardRates()) {
        if (r.code == code && r.code != kNoSpeedCode)
            return r.baud;
    }
    // Under literal speeds an unlisted code is the rate itself; otherwise 0 means the rate is
    // unknown.
    if constexpr (kLiteralSpeeds)
        return quint32(code);
    return 0;
}

void TermiosMap::apply(termios &t, const LineSettings &s, speed_t speed) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // Expects dataBits from 5 to 8, indexing CS5 through CS8.
    t.c_cflag |= sizes[s.dataBits - 5];
    if (s.stopBits != StopBits::One)
        t.c_cflag |= CSTOPB; // with CS5 the UART sends 1.5 stop bits
    switch (s.parity) {
    case Parity::Odd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case Parity::Even:
        t.c_cflag |= PARENB;
        break;
    case Parity::Mark:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case Parity::Space:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    case Parity::None:
        break;
    }
    if (s.parity != Parity::None && s.parityCheck)
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~tcflag_t(INPCK);
}

LineSettings TermiosMap::read(const termios &t) {
    LineSettings s;
    s.baud = speedBaud(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5:
        s.dataBits = 5;
        break;
    case CS6:
        s.dataBits = 6;
        break;
    case CS7:
        s.dataBits = 7;
        break;
    default:
        s.dataBits = 8;
        break;
    }
    // CSTOPB reads as 1.5 stop bits with CS5 and as 2 otherwise, mirroring apply().
    if (t.c_cflag & CSTOPB)
        s.stopBits = s.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    else
        s.stopBits = StopBits::One;
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        if (t.c_cflag & CMSPAR)
            s.parity = odd ? Parity::Mark : Parity::Space;
        else
            s.parity = odd ? Parity::Odd : Parity::Even;
        // parityCheck is set only when parity is enabled: CS7|PARENB|INPCK reads as 7 data bits,
        // even parity, checked.
        s.parityCheck = t.c_iflag & INPCK;
    }
    return s;
}

/*
 * Translates between a LineSettings block and termios flags. speedCode and speedBaud map rates to
 * speed_t codes through the standard rate table. apply writes speed, data size, stop bits and
 * parity into a termios, and read recovers the block from one.
 */
#include "serial/termiosmap.h"

#include "serial/rates.h"

bool TermiosMap::speedCode(quint32 baud, speed_t *code) {
    for (const StandardRate &r : standardRates()) {
        if (r.baud != baud)
            continue;
        // For a standard rate with no B constant, the baud itself serves as the code when literal
        // speeds are allowed; otherwise the lookup fails.
        if (r.code == kNoSpeedCode && !kLiteralSpeeds)
            return false;
        *code = r.code == kNoSpeedCode ? speed_t(baud) : r.code;
        return true;
    }
    // A rate that is not in the table fails.
    return false;
}

quint32 TermiosMap::speedBaud(speed_t code) {
    for (const StandardRate &r : standardRates()) {
        if (r.code == code && r.code != kNoSpeedCode)
            return r.baud;
    }
    // A code not in the table is taken as the literal baud, or 0 without literal speeds.
    if constexpr (kLiteralSpeeds)
        return quint32(code);
    return 0;
}

void TermiosMap::apply(termios &t, const LineSettings &s, speed_t speed) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // Every field is cleared first so bits from the previous settings cannot mix in.
    t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // ByteSize must be 5 to 8; for example, 7 indexes CS7.
    t.c_cflag |= sizes[s.ByteSize - 5];
    if (s.StopBits != 0)
        t.c_cflag |= CSTOPB; // with CS5 the UART sends 1.5 stop bits
    switch (s.Parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
    case 3:
        // With CMSPAR, PARODD selects mark parity (3); without PARODD it is space parity (4).
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (s.Parity != 0 && s.fParity)
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~tcflag_t(INPCK);
}

LineSettings TermiosMap::read(const termios &t) {
    LineSettings s;
    s.BaudRate = speedBaud(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5:
        s.ByteSize = 5;
        break;
    case CS6:
        s.ByteSize = 6;
        break;
    case CS7:
        s.ByteSize = 7;
        break;
    default:
        s.ByteSize = 8;
        break;
    }
    if (t.c_cflag & CSTOPB)
        s.StopBits = s.ByteSize == 5 ? 1 : 2;
    else
        s.StopBits = 0;
    // Without PARENB, Parity and fParity keep the LineSettings defaults.
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        if (t.c_cflag & CMSPAR)
            s.Parity = odd ? 3 : 4;
        else
            s.Parity = odd ? 1 : 2;
        s.fParity = t.c_iflag & INPCK;
    }
    return s;
}

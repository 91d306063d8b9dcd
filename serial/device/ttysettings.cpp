// A tty's line settings: the block mapped to termios (and termios2 for rates
// without a B constant), set, read back and compared, restored on refusal.
#include "serial/device/termios2.h"
#include "serial/device/termiosmap.h"
#include "serial/device/ttydevice.h"
#include "serial/device/ttysys.h"

#include <QFileInfo>

#include <cerrno>

using namespace TtySys;

namespace {

// A B constant where one names the rate; otherwise the rate goes through termios2
// after the rest is set, and speed keeps what t had.
bool pickSpeed(quint32 baud, const termios &t, speed_t *speed, bool *viaTermios2) {
    *viaTermios2 = false;
    if (TermiosMap::speedCode(baud, speed))
        return true;
    if (!isStandardRate(baud))
        return false;
    *speed = cfgetospeed(&t);
    *viaTermios2 = true;
    return true;
}

bool setTermios(int fd, const termios &t, quint32 baud, bool viaTermios2) {
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return false;
    return !viaTermios2 || Termios2::setRate(fd, baud);
}

// The kernel driver behind a device node ("ftdi_sio"), from sysfs; empty for a
// pty or anything sysfs does not know.
QString driverOf(const QString &path) {
    const QString tty = QFileInfo(QFileInfo(path).canonicalFilePath()).fileName();
    if (tty.isEmpty())
        return {};
    return QFileInfo(QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(tty))
                         .canonicalFilePath())
        .fileName();
}

// What a driver accepts and reads back but the chip cannot run. ftdi_sio sends
// CS5 to the chip as "0 data bits" (FTDI UARTs have 7 or 8), and below 184 baud
// its divisor overflows the chip's 14 bits and the line runs some other rate.
QString chipCannot(const QString &driver, const LineSettings &s) {
    if (driver != QLatin1String("ftdi_sio"))
        return {};
    if (s.baud < 184)
        return QStringLiteral("an FTDI adapter cannot run %1 baud (184 is its slowest)")
            .arg(s.baud);
    if (s.dataBits < 7)
        return QStringLiteral("an FTDI adapter runs 7 or 8 data bits, not %1").arg(s.dataBits);
    return {};
}

} // namespace

namespace TtySys {

LineSettings running(int fd, const termios &t) {
    LineSettings s = TermiosMap::read(t);
    quint32 rate = 0;
    if (Termios2::outputRate(fd, &rate))
        s.baud = rate;
    return s;
}

void restore(int fd, const termios &t, quint32 rate) {
    ::tcsetattr(fd, TCSANOW, &t);
    quint32 now = 0;
    if (rate && Termios2::outputRate(fd, &now) && now != rate)
        Termios2::setRate(fd, rate);
}

} // namespace TtySys

// The settings as the device must run them, checked once for open and apply.
Outcome<void> TtyDevice::validate(const LineSettings &settings) const {
    QString why = unusableReason(settings);
    if (why.isEmpty())
        why = chipCannot(driverOf(path_), settings);
    if (!why.isEmpty())
        return fail(SerialErrorKind::Unsupported, 0, path_ + QStringLiteral(": ") + why);
    return {};
}

bool TtyDevice::save(int fd, Saved *out) {
    if (::tcgetattr(fd, &out->t) != 0)
        return false;
    out->rate = 0;
    Termios2::outputRate(fd, &out->rate);
    return true;
}

// Sets the line block on top of base and reads it back: tcsetattr reports success
// when any part applied. On any difference the port gets restoreTo back.
Outcome<void> TtyDevice::applyAndVerify(int fd, const termios &base, const LineSettings &wanted,
                                        const Saved &restoreTo) const {
    termios t = base;
    speed_t speed{};
    bool viaTermios2 = false;
    pickSpeed(wanted.baud, t, &speed, &viaTermios2);
    TermiosMap::apply(t, wanted, speed);
    LineSettings expected = TermiosMap::read(t);
    expected.baud = wanted.baud;
    termios back{};
    if (!setTermios(fd, t, wanted.baud, viaTermios2) || ::tcgetattr(fd, &back) != 0) {
        const int e = errno;
        restore(fd, restoreTo.t, restoreTo.rate);
        return fail(
            SerialErrorKind::Unsupported, e,
            QStringLiteral("%1: cannot set %2: %3").arg(path_, settingsText(wanted), sysText(e)));
    }
    constexpr tcflag_t kModes = CLOCAL | CREAD | CRTSCTS;
    const LineSettings got = running(fd, back);
    if (got != expected || (back.c_cflag & kModes) != (t.c_cflag & kModes)) {
        restore(fd, restoreTo.t, restoreTo.rate);
        return fail(SerialErrorKind::Unsupported, 0,
                    QStringLiteral("%1 does not take %2 (runs %3)")
                        .arg(path_, settingsText(wanted), settingsText(got)));
    }
    return {};
}

Outcome<LineSettings> TtyDevice::readSettings() const {
    termios t{};
    if (fd_ < 0)
        return fail(SerialErrorKind::NotOpen, 0, QStringLiteral("%1 is not open").arg(path_));
    if (::tcgetattr(fd_, &t) != 0) {
        const int e = errno;
        return fail(SerialErrorKind::Io, e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    return running(fd_, t);
}

Outcome<void> TtyDevice::applyNow(const LineSettings &in) {
    if (fd_ < 0)
        return fail(SerialErrorKind::NotOpen, 0, QStringLiteral("%1 is not open").arg(path_));
    if (Outcome<void> usable = validate(in); !usable)
        return usable;
    Saved before;
    if (!save(fd_, &before)) {
        const int e = errno;
        return fail(SerialErrorKind::Io, e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    return applyAndVerify(fd_, before.t, in, before); // refused: the port keeps what it ran
}

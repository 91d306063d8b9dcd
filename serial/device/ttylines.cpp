// A tty's modem lines: which it has, reading and switching them, and turning
// what the watch thread noticed into modem events.
#include "serial/device/ttydevice.h"
#include "serial/device/ttysys.h"

#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

using namespace TtySys;

// Which modem lines the device has, and whether the kernel can wait on them.
void TtyDevice::probeModemControl() {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
        noModemControl_ = false;
        lastBits_ = bits;
        dtr_ = bits & TIOCM_DTR;
        rts_ = bits & TIOCM_RTS;
        serial_icounter_struct ic{};
        icountWorks_ = ::ioctl(fd_, TIOCGICOUNT, &ic) == 0;
        lastCts_ = ic.cts;
        lastDsr_ = ic.dsr;
        lastDcd_ = ic.dcd;
        if (icountWorks_)
            startModemWatch();
    } else {
        // A pseudo-terminal: no modem lines; DTR and RTS are what was last set.
        noModemControl_ = true;
        dtr_ = true;
        rts_ = true;
    }
}

ModemLines TtyDevice::lines() const {
    ModemLines l;
    l.dtr = dtr_;
    l.rts = rts_;
    if (fd_ < 0 || noModemControl_)
        return l;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
        l.cd = bits & TIOCM_CD;
        l.cts = bits & TIOCM_CTS;
        l.dsr = bits & TIOCM_DSR;
    }
    return l;
}

bool TtyDevice::setLine(int bit, bool on) {
    if (fd_ < 0 || noModemControl_)
        return true;
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0)
        return true;
    if (noSuchIoctl(errno)) {
        noModemControl_ = true;
        return true;
    }
    return false;
}

void TtyDevice::setDtr(bool on) {
    if (setLine(TIOCM_DTR, on))
        dtr_ = on;
}

void TtyDevice::setRts(bool on) {
    if (setLine(TIOCM_RTS, on))
        rts_ = on;
}

bool TtyDevice::modemChangesNotified() const {
    if (noModemControl_)
        return true; // lines that cannot change need no polling
    return icountWorks_ && watch_.running() && !watch_.unsupported();
}

void TtyDevice::onModemPoke() {
    if (fd_ < 0)
        return;
    if (watch_.finished() && !watch_.unsupported()) {
        // The wait ended with an error: see whether the device is still there.
        int bits = 0;
        if (::ioctl(fd_, TIOCMGET, &bits) != 0 && isGoneErrno(errno))
            return vanish(errno, "modem status");
    }
    bool cts = false, dsr = false, dcd = false;
    serial_icounter_struct ic{};
    int bits = 0;
    const bool haveBits = ::ioctl(fd_, TIOCMGET, &bits) == 0;
    if (icountWorks_ && ::ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
        cts = ic.cts != lastCts_;
        dsr = ic.dsr != lastDsr_;
        dcd = ic.dcd != lastDcd_;
        lastCts_ = ic.cts;
        lastDsr_ = ic.dsr;
        lastDcd_ = ic.dcd;
    }
    if (haveBits) {
        const int changed = bits ^ lastBits_;
        cts = cts || (changed & TIOCM_CTS);
        dsr = dsr || (changed & TIOCM_DSR);
        dcd = dcd || (changed & TIOCM_CD);
        lastBits_ = bits;
    }
    if (cts)
        sink_->deviceModemEvent(ModemSignal::Cts);
    if (dsr)
        sink_->deviceModemEvent(ModemSignal::Dsr);
    if (dcd)
        sink_->deviceModemEvent(ModemSignal::Cd);
}

void TtyDevice::startModemWatch() {
    watch_.start(fd_, ctx_, [this] { onModemPoke(); });
}

#pragma once

// What the files of the tty device share: errno tests, the termios read-back
// and the register of open ttys for the way out.

#include "serial/base/linesettings.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <termios.h>

class TtyDevice;

namespace TtySys {

constexpr int kReadChunk = 64 * 1024;
constexpr int kENOIOCTLCMD = 515; // kernel-internal, seen from some drivers

inline bool noSuchIoctl(int e) {
    return e == ENOTTY || e == EINVAL || e == kENOIOCTLCMD;
}

inline bool isGoneErrno(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EBADF;
}

inline QString sysText(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}

// What the port runs: its termios bits, with the rate as the kernel reports it.
LineSettings running(int fd, const termios &t);
// Puts back termios saved earlier, and its rate where no B constant carried it.
void restore(int fd, const termios &t, quint32 rate);

// The open ttys, restored by TtyDevice::restoreAllForExit. Main thread only.
void rememberOpen(TtyDevice *dev);
void forgetOpen(TtyDevice *dev);

} // namespace TtySys

#include "serial/device/termios2.h"

// <termios.h> and the kernel's termbits define the same names: keep them apart.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace Termios2 {

bool outputRate(int fd, quint32 *baud) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    *baud = t.c_ospeed;
    return true;
}

bool setRate(int fd, quint32 baud) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = baud;
    t.c_ispeed = baud;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace Termios2

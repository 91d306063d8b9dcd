#pragma once

#include <QtGlobal>

// The kernel's own view of a tty's rate (struct termios2): the rate as a number,
// whatever the C library makes of speed_t, and rates no B constant names (BOTHER).
namespace Termios2 {
bool outputRate(int fd, quint32 *baud);
bool setRate(int fd, quint32 baud); // both directions
} // namespace Termios2

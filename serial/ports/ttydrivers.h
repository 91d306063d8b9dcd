#pragma once

#include <sys/types.h>

#include <vector>

// Which character devices are terminal line endpoints: the device numbers of
// the tty drivers the kernel lists in /proc/tty/drivers, without /dev/tty, the
// console, ptmx and pty masters. Looks at numbers only; opens no device.
namespace TtyDrivers {

struct Range {
    unsigned major = 0, minLo = 0, minHi = 0;
};

// *known is false when the list cannot be read; then nothing can be ruled out.
std::vector<Range> endpoints(bool *known, const char *driversFile = "/proc/tty/drivers");
bool isEndpoint(dev_t rdev, const std::vector<Range> &ranges);

} // namespace TtyDrivers

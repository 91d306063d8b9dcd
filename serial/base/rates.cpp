/*
 * Pairs each rate the program runs, from 50 to 4000000 in rising order, with the termios constant
 * that names it. A rate the headers do not name is still listed, with kNoSpeedCode, so
 * isStandardRate gives the same answer on every build.
 */
#include "serial/base/rates.h"

namespace {

// Rates above 115200 are not named on every architecture.
constexpr StandardRate kRates[] = {
    {50, B50},           {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200},
#ifdef B230400
    {230400, B230400},
#else
    {230400, kNoSpeedCode},
#endif
#ifdef B460800
    {460800, B460800},
#else
    {460800, kNoSpeedCode},
#endif
#ifdef B500000
    {500000, B500000},
#else
    {500000, kNoSpeedCode},
#endif
#ifdef B576000
    {576000, B576000},
#else
    {576000, kNoSpeedCode},
#endif
#ifdef B921600
    {921600, B921600},
#else
    {921600, kNoSpeedCode},
#endif
#ifdef B1000000
    {1000000, B1000000},
#else
    {1000000, kNoSpeedCode},
#endif
#ifdef B1152000
    {1152000, B1152000},
#else
    {1152000, kNoSpeedCode},
#endif
#ifdef B1500000
    {1500000, B1500000},
#else
    {1500000, kNoSpeedCode},
#endif
#ifdef B2000000
    {2000000, B2000000},
#else
    {2000000, kNoSpeedCode},
#endif
#ifdef B2500000
    {2500000, B2500000},
#else
    {2500000, kNoSpeedCode},
#endif
#ifdef B3000000
    {3000000, B3000000},
#else
    {3000000, kNoSpeedCode},
#endif
#ifdef B3500000
    {3500000, B3500000},
#else
    {3500000, kNoSpeedCode},
#endif
#ifdef B4000000
    {4000000, B4000000},
#else
    {4000000, kNoSpeedCode},
#endif
};

} // namespace

// The span views a static array, so it stays valid for the whole run. isStandardRate scans it from
// the start.
std::span<const StandardRate> standardRates() {
    return kRates;
}

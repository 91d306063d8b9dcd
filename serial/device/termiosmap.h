#pragma once

#include "serial/base/linesettings.h"

#include <termios.h>

// Line settings <-> termios, touching only speed, CSIZE, CSTOPB, PARENB, PARODD,
// CMSPAR and INPCK. 1.5 stop bits is CSTOPB with CS5; mark and space go through CMSPAR.
namespace TermiosMap {
// Before glibc 2.42 speed_t holds the kernel's Bnnn codes (B9600 is 015); from 2.42
// on it is the rate itself (B9600 is 9600). The mapping goes through the B
// constants only, so it holds either way; with literal speeds any rate passes.
inline constexpr bool kLiteralSpeeds = B9600 == 9600;
// False when no B constant names the rate (set it through termios2 instead).
bool speedCode(quint32 baud, speed_t *code);
quint32 speedBaud(speed_t code);
void apply(termios &t, const LineSettings &s, speed_t speed);
LineSettings read(const termios &t);
} // namespace TermiosMap

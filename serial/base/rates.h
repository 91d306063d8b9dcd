#pragma once

#include <QtGlobal>

#include <span>
#include <termios.h>

// The one table of rates the program runs, with the B constant that names each
// where the C library has one (kNoSpeedCode: set through termios2 instead).
inline constexpr speed_t kNoSpeedCode = 0; // B0 hangs up; no rate uses it

struct StandardRate {
    quint32 baud;
    speed_t code;
};

std::span<const StandardRate> standardRates();

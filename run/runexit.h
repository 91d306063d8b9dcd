#pragma once

// The exit codes of an unattended run (qarvelo --run). A script's own
// exit(n) gives n (0 to 255; anything else gives 255); the others are chosen
// so that a script's usual codes and timeout(1)'s and the shell's signal
// codes do not collide with them.
namespace RunExit {

inline constexpr int kEnded = 0;          // the script ended by itself
inline constexpr int kScriptError = 1;    // a Lua error, a crash, the memory cap
inline constexpr int kUsage = 2;          // bad options (and a --log file that cannot be written)
inline constexpr int kPortNotOpened = 69; // sysexits' EX_UNAVAILABLE
inline constexpr int kTimedOut = 124;     // as timeout(1)
inline constexpr int kOutOfRange = 255;   // exit(n) with n outside 0..255

// What exit(code) makes of the process's status.
constexpr int forScriptExit(long long code) {
    return code >= 0 && code <= 255 ? int(code) : kOutOfRange;
}

} // namespace RunExit

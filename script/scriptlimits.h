#pragma once

// What a script may take, shared by the window's runner and the script's
// process.

#include <QString>

#include <cstddef>

namespace ScriptLimit {
// Of the Lua state; the allocator refuses past it.
constexpr std::size_t kMemory = std::size_t(256) * 1024 * 1024;
// What the script's process may take besides its Lua state (an rlimit).
constexpr std::size_t kProcessExtra = std::size_t(256) * 1024 * 1024;
// Received bytes the script has not read yet; past this the oldest go (the
// Receive box and a capture still have them).
constexpr qsizetype kUnread = 4 * 1024 * 1024;
// A script file larger than this is refused.
constexpr qint64 kFile = 16 * 1024 * 1024;

inline QString memoryMessage() {
    return QStringLiteral("the script reached its memory limit of %1 MiB")
        .arg(kMemory / (1024 * 1024));
}
} // namespace ScriptLimit

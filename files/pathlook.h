#pragma once

#include <QString>

#include <sys/stat.h>

// A look at a path that may lead to a hung mount (a stopped FUSE server, an
// NFS server gone): the call runs on a thread of its own and is waited for at
// most kAnswerMs, the rule captures follow for a disk that does not answer.
// A path whose earlier stat has not come back yet is not asked again: it does
// not answer, at once. The thread of a call that never returns stays asleep in
// the kernel; nothing waits for it (a Worker::within).
namespace PathLook {

inline constexpr int kAnswerMs = 2000;

struct Stat {
    bool answered = false;
    int error = 0;     // answered: 0, or stat's errno
    struct stat st {}; // answered without error
    bool ok() const { return answered && error == 0; }
};

Stat stat(const QString &path, int ms = kAnswerMs);

// "<path> does not answer"
QString noAnswer(const QString &path);

} // namespace PathLook

/*
 * Runs stat on a path from a worker thread and waits for it only up to a time limit. A
 * process-wide set records the paths whose stat is still running. A path is entered in the set
 * before the worker is asked to run, and a second look at it meanwhile returns an unanswered Stat
 * at once instead of starting another thread. The entry is removed by the worker once its stat
 * returns, or by the caller when the worker never started.
 */
#include "files/pathlook.h"

#include "serial/base/worker.h"

#include <QFile>
#include <QMutex>
#include <QSet>

#include <cerrno>

namespace PathLook {

namespace {

// Paths whose stat is still out. Left to the end of the process: a look may
// still be asleep then.
QMutex &pendingMutex() {
    static auto *m = new QMutex;
    return *m;
}

QSet<QString> &pending() {
    static auto *set = new QSet<QString>;
    return *set;
}

} // namespace

Stat stat(const QString &path, int ms) {
    {
        QMutexLocker lock(&pendingMutex());
        // A duplicate look gets a default Stat, so answered is false and ok() is false.
        if (pending().contains(path))
            return {};
        pending().insert(path);
    }
    const QByteArray native = QFile::encodeName(path);
    bool started = false;
    const std::optional<Stat> got = Worker::within<Stat>(
        ms,
        [native, path] {
            Stat s;
            s.answered = true;
            if (::stat(native.constData(), &s.st) != 0)
                s.error = errno;
            // Runs on the worker after stat returns, even when the caller has stopped waiting, so
            // a slow mount is asked again only once its earlier call comes back.
            QMutexLocker lock(&pendingMutex());
            pending().remove(path);
            return s;
        },
        &started);
    // A worker that never ran will not remove the entry, so it is removed here, or the path would
    // stay unanswered for good.
    if (!started) {
        QMutexLocker lock(&pendingMutex());
        pending().remove(path);
    }
    return got.value_or(Stat{});
}

QString noAnswer(const QString &path) {
    return QStringLiteral("%1 does not answer").arg(path);
}

} // namespace PathLook

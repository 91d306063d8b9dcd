#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>

// A look at a path that may lead to a hung mount (a stopped FUSE server, an
// NFS server gone): the call runs on a thread of its own and is waited for at
// most kAnswerMs, the rule captures follow for a disk that does not answer.
// A path whose earlier stat has not come back yet is not asked again: it does
// not answer, at once. The thread of a call that never returns stays asleep in
// the kernel; nothing waits for it.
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

// work() on a thread of its own, waited for at most ms: its result, or nothing
// when it had not returned by then (it goes on unheard). Without a thread to be
// had, nothing either, and *started is false.
template <typename T>
std::optional<T> within(int ms, std::function<T()> work, bool *started = nullptr) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            T r = work();
            const std::lock_guard lock(shared->mutex);
            shared->result = std::move(r);
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        if (started)
            *started = false;
        return std::nullopt;
    }
    if (started)
        *started = true;
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return shared->result.has_value(); });
    return shared->result;
}

} // namespace PathLook

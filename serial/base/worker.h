#pragma once

#include "serial/base/outcome.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

// Every thread of the program starts here, and this is the one place that
// knows what happens to it at the program's end.
//
// - start(): a thread of its own (a loop like the capture writer or the
//   modem-line watch, or one call that may never return on a hung mount).
//   Nothing ever joins it: a worker stuck in the kernel costs its thread and
//   nothing else. The Thread handle says whether it has ended, waits for that
//   a bounded while, and can signal it while it runs.
// - run(): work() on its own thread and done(result) on a receiver's thread,
//   only while the receiver lives; a receiver destroyed meanwhile, even with
//   the result already posted, never hears of it. A Link does the same for a
//   long-lived worker that reports many times, until its owner cuts it.
// - within(): work() on its own thread, waited for a bounded while by the
//   caller; past that it goes on unheard.
// - The registry of live workers: endAllForExit() asks those that have an
//   AtExit::stop to finish and waits for them up to kExitWaitMs from its first
//   call, however hung their disk; the others (a look at a path, a walk of
//   /proc) are never waited for. A descriptor a late worker still holds goes
//   to a CloseKeeper, so that the process's own end does not wait for its disk.
//
// No thread to be had (EAGAIN: a process or memory limit) is an answer, never
// an exception: start() says why, run() and within() say they did not start.
//
// Not QPromise/QFuture::then(context): QtConcurrent's pool (as many threads as
// cores) would be filled by looks stuck on a hung mount and is waited for when
// the program ends, and Qt 6.4's then(context) leaves the future unfinished
// rather than cancelled when the context goes. Our own detached threads are
// what hung file systems need anyway; the rest is this page.
namespace Worker {

inline constexpr int kExitWaitMs = 1000;

// What the program's end does with a worker. Left empty, nothing: the end
// neither asks nor waits.
struct AtExit {
    // Finish soon: end open work, write what is held. Called on the ending
    // thread, possibly more than once; the end then waits for the worker.
    std::function<void()> stop;
    // Still running when the end stopped waiting: a descriptor whose close
    // would wait for a disk that does not answer (the keeper closes it), or -1.
    std::function<int()> late;
};

namespace detail {
struct State;
}

// A started worker (or one that could not start). Copies refer to the same
// thread; dropping them neither stops it nor waits for it.
class Thread {
public:
    Thread() = default;
    bool started() const { return bool(state_); }
    bool ended() const; // the body has returned (false when it never started)
    // Waits up to `wait` for the body to return; true once it has.
    bool waitEnded(std::chrono::milliseconds wait) const;
    // Sends `sig` to the thread while its body runs; nothing after that.
    void signal(int sig) const;

private:
    friend Outcome<Thread> start(std::function<void()>, AtExit);
    explicit Thread(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::State> state_;
};

// body() on a new thread. Without a thread to be had, the error says what the
// system answered.
Outcome<Thread> start(std::function<void()> body, AtExit atExit = {});

// Workers whose body has not returned yet.
int liveCount();

// Asks every worker that has an AtExit::stop to finish and waits up to `wait`
// for them; true when none of them is left.
bool finishAll(std::chrono::milliseconds wait);

// finishAll() for the end of the program, within kExitWaitMs of its first
// call however often it is called; the workers still running are told
// (AtExit::late) and their slow descriptors go to a CloseKeeper. Runs at
// exit() by itself once a worker with an AtExit::stop has started (Qt exits
// so when the display is lost): what such a worker uses must exist before it
// starts, or it is destroyed before this runs. True when none was late.
bool endAllForExit();

// A worker's way back to a receiver: post(f) runs f on the receiver's thread
// unless, by the time it would run, the receiver is gone or the link was cut.
// Made and cut on the receiver's thread; post() from any. Copies share it.
class Link {
public:
    Link() = default;
    explicit Link(QObject *receiver);
    // False when the receiver is gone or the link was cut already.
    bool post(std::function<void()> f) const;
    // Nothing posted runs after this; later posts are refused.
    void cut() const;

private:
    struct Shared;
    class Sentinel;
    std::shared_ptr<Shared> d_;
};

// work() on its own thread, then done(result) on receiver's thread unless the
// receiver is gone by then. The result is copied across: keep it small and of
// value types. A Thread that did not start when no thread could be had
// (nothing runs then).
template <typename Work>
Thread run(QObject *receiver, Work work, std::function<void(std::invoke_result_t<Work>)> done) {
    const Link link(receiver);
    const Outcome<Thread> t =
        start([link, work = std::move(work), done = std::move(done)]() mutable {
            link.post([link, done = std::move(done), result = work()] {
                link.cut();
                done(result);
            });
        });
    if (!t) {
        link.cut();
        return {};
    }
    return t.value();
}

// work() on its own thread, waited for at most ms: its result, or nothing
// when it had not returned by then (it goes on unheard). Without a thread to
// be had, nothing either, and *started is false.
template <typename T>
std::optional<T> within(int ms, std::function<T()> work, bool *started = nullptr) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    const Outcome<Thread> t = start([shared, work = std::move(work)] {
        T r = work();
        const std::lock_guard lock(shared->mutex);
        shared->result = std::move(r);
        shared->done.notify_all();
    });
    if (started)
        *started = bool(t);
    if (!t)
        return std::nullopt;
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return shared->result.has_value(); });
    return shared->result;
}

} // namespace Worker

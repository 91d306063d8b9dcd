#include "serial/base/worker.h"

#include "serial/base/closekeeper.h"

#include <QMetaObject>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace Worker {

namespace detail {

struct State {
    AtExit atExit;
    bool waited = false; // has an AtExit::stop: the end waits for it
    pthread_t tid{};
    bool ended = false;
};

} // namespace detail

using detail::State;

namespace {

// Never destroyed: a worker on a hung disk may outlive the static objects.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed; // a worker ended
    std::vector<std::shared_ptr<State>> live;
    bool exitHandler = false;
    std::optional<Clock::time_point> exitDeadline;
    bool handedOver = false; // the slow descriptors went to a keeper
};

Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

bool anyWaited(const Registry &r) {
    return std::any_of(r.live.begin(), r.live.end(), [](const auto &s) { return s->waited; });
}

void tellEnded(const std::shared_ptr<State> &s) {
    AtExit hooks; // what they hold goes outside the lock
    Registry &r = registry();
    const std::lock_guard lk(r.mutex);
    s->ended = true;
    hooks = std::move(s->atExit);
    std::erase(r.live, s);
    r.changed.notify_all();
}

bool finishUntil(Clock::time_point deadline) {
    Registry &r = registry();
    std::vector<std::function<void()>> stops;
    {
        const std::lock_guard lk(r.mutex);
        for (const auto &s : r.live)
            if (s->waited && s->atExit.stop)
                stops.push_back(s->atExit.stop);
    }
    for (const auto &stop : stops)
        stop();
    std::unique_lock lk(r.mutex);
    return r.changed.wait_until(lk, deadline, [&r] { return !anyWaited(r); });
}

} // namespace

bool Thread::ended() const {
    if (!state_)
        return false;
    const std::lock_guard lk(registry().mutex);
    return state_->ended;
}

bool Thread::waitEnded(std::chrono::milliseconds wait) const {
    if (!state_)
        return false;
    Registry &r = registry();
    std::unique_lock lk(r.mutex);
    return r.changed.wait_for(lk, wait, [this] { return state_->ended; });
}

void Thread::signal(int sig) const {
    if (!state_)
        return;
    // Under the lock: a thread that has not told its end yet still exists.
    const std::lock_guard lk(registry().mutex);
    if (!state_->ended)
        ::pthread_kill(state_->tid, sig);
}

Outcome<Thread> start(std::function<void()> body, AtExit atExit) {
    auto state = std::make_shared<State>();
    state->waited = bool(atExit.stop);
    state->atExit = std::move(atExit);
    Registry &r = registry();
    const std::lock_guard lk(r.mutex); // the thread's end waits for its listing
    try {
        std::thread thread([state, body = std::move(body)]() mutable {
            body();
            body = nullptr; // what it holds goes before its end is told
            tellEnded(state);
        });
        state->tid = thread.native_handle();
        thread.detach();
    } catch (const std::system_error &e) {
        return makeError(SerialErrorKind::Io, QString(), QString::fromLocal8Bit(e.code().message()),
                         e.code().value());
    }
    r.live.push_back(state);
    if (state->waited && !r.exitHandler) {
        r.exitHandler = true;
        std::atexit([] { endAllForExit(); });
    }
    return Thread(state);
}

struct Link::Shared {
    std::mutex mutex;
    QObject *receiver = nullptr;
    QObject *sentinel = nullptr; // null once the receiver went or the link was cut
};

// A child of the receiver: its end is the receiver's end, told to the link.
class Link::Sentinel : public QObject {
public:
    Sentinel(QObject *receiver, std::shared_ptr<Link::Shared> d)
        : QObject(receiver), d_(std::move(d)) {}
    ~Sentinel() override {
        const std::lock_guard lk(d_->mutex);
        d_->sentinel = nullptr;
    }

private:
    std::shared_ptr<Link::Shared> d_;
};

Link::Link(QObject *receiver) : d_(std::make_shared<Shared>()) {
    d_->receiver = receiver;
    d_->sentinel = new Sentinel(receiver, d_);
}

bool Link::post(std::function<void()> f) const {
    if (!d_)
        return false;
    // Held while posting: the receiver cannot finish going meanwhile, and an
    // event posted to it before it goes is dropped with it.
    const std::lock_guard lk(d_->mutex);
    if (!d_->sentinel)
        return false;
    QMetaObject::invokeMethod(
        d_->receiver,
        [d = d_, f = std::move(f)] {
            {
                const std::lock_guard held(d->mutex);
                if (!d->sentinel)
                    return; // cut after it was posted
            }
            f();
        },
        Qt::QueuedConnection);
    return true;
}

void Link::cut() const {
    if (!d_)
        return;
    QObject *sentinel = nullptr;
    {
        const std::lock_guard lk(d_->mutex);
        sentinel = d_->sentinel;
    }
    delete sentinel; // on the receiver's thread: it cannot go meanwhile
}

int liveCount() {
    const std::lock_guard lk(registry().mutex);
    return int(registry().live.size());
}

bool finishAll(std::chrono::milliseconds wait) {
    return finishUntil(Clock::now() + wait);
}

bool endAllForExit() {
    Registry &r = registry();
    Clock::time_point deadline;
    {
        const std::lock_guard lk(r.mutex);
        if (!r.exitDeadline)
            r.exitDeadline = Clock::now() + std::chrono::milliseconds(kExitWaitMs);
        deadline = *r.exitDeadline;
    }
    if (finishUntil(deadline))
        return true;
    std::vector<std::function<int()>> lates;
    {
        const std::lock_guard lk(r.mutex);
        if (r.handedOver)
            return false;
        r.handedOver = true;
        for (const auto &s : r.live)
            if (s->waited && s->atExit.late)
                lates.push_back(s->atExit.late);
    }
    std::vector<int> slow;
    for (const auto &late : lates)
        if (const int fd = late(); fd >= 0)
            slow.push_back(fd);
    CloseKeeper::takeOver(slow);
    return false;
}

} // namespace Worker

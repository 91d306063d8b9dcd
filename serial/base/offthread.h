#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

// Work that may take long or never end (any call on a hung file system, a walk
// over every process) runs on a thread of its own, and its result comes back to
// a receiver's thread through the event loop. The thread is detached: nothing
// waits for it, not the receiver and not the program's exit. A receiver
// destroyed meanwhile never hears of the result.
namespace OffThread {

namespace detail {

struct Link {
    std::mutex mutex;
    bool receiverAlive = true;
};

// A child of the receiver: its end is the receiver's end, told to the thread.
class Sentinel : public QObject {
public:
    Sentinel(QObject *receiver, std::shared_ptr<Link> link)
        : QObject(receiver), m_link(std::move(link)) {}
    ~Sentinel() override {
        const std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->receiverAlive = false;
    }

private:
    std::shared_ptr<Link> m_link;
};

} // namespace detail

// Runs work() on a new thread, then done(result) on receiver's thread unless
// the receiver is gone by then. The result is copied across: keep it small and
// of value types. False when no thread could be started (nothing runs then).
template <typename Work>
bool run(QObject *receiver, Work work, std::function<void(std::invoke_result_t<Work>)> done) {
    using Result = std::invoke_result_t<Work>;
    auto link = std::make_shared<detail::Link>();
    auto *sentinel = new detail::Sentinel(receiver, link);
    try {
        std::thread([link, receiver, sentinel, work = std::move(work),
                     done = std::move(done)]() mutable {
            Result result = work();
            // Held while posting: the receiver cannot finish going meanwhile,
            // and an event posted to it before it goes is dropped with it.
            const std::lock_guard<std::mutex> lock(link->mutex);
            if (!link->receiverAlive)
                return;
            QMetaObject::invokeMethod(
                receiver,
                [sentinel, done = std::move(done), result = std::move(result)] {
                    delete sentinel;
                    done(result);
                },
                Qt::QueuedConnection);
        }).detach();
    } catch (const std::system_error &) {
        delete sentinel;
        return false;
    }
    return true;
}

} // namespace OffThread

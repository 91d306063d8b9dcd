#include "serial/device/ttymodemwatch.h"

#include "serial/device/ttysys.h"

#include <QObject>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Shared between the owner and its helper thread.
struct ModemWatchShared {
    std::atomic<bool> stop{false};
    std::atomic<bool> unsupported{false};
    Worker::Link target;
    std::function<void()> poke; // runs on the target's thread
};

namespace {

int wakeSignal() {
    return SIGRTMIN + 5;
}

void noopHandler(int) {}

void installWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = noopHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the waiting ioctl must return EINTR
        ::sigaction(wakeSignal(), &sa, nullptr);
    });
}

void watchLoop(int fd, std::shared_ptr<ModemWatchShared> w) {
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, wakeSignal());
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    auto post = [&w] { w->target.post(w->poke); };
    while (!w->stop.load()) {
        const int r = ::ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG);
        const int e = errno;
        if (w->stop.load())
            break;
        if (r == 0) {
            post();
            continue;
        }
        if (e == EINTR)
            continue;
        if (TtySys::noSuchIoctl(e))
            w->unsupported.store(true);
        post(); // the device is gone or cannot wait: the owner looks and decides
        break;
    }
    ::close(fd);
}

} // namespace

bool TtyModemWatch::start(int fd, QObject *target, std::function<void()> poke) {
    stop();
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); // the thread owns its own descriptor
    if (own < 0)
        return false;
    installWakeHandler();
    shared_ = std::make_shared<ModemWatchShared>();
    shared_->target = Worker::Link(target);
    shared_->poke = std::move(poke);
    const Outcome<Worker::Thread> started =
        Worker::start([own, w = shared_] { watchLoop(own, w); });
    thread_ = started ? started.value() : Worker::Thread();
    if (!started) {
        shared_->target.cut();
        ::close(own);
        shared_.reset();
        return false;
    }
    return true;
}

bool TtyModemWatch::finished() const {
    return shared_ && thread_.ended();
}

bool TtyModemWatch::unsupported() const {
    return shared_ && shared_->unsupported.load();
}

void TtyModemWatch::stop() {
    if (!shared_)
        return;
    shared_->target.cut();
    shared_->stop.store(true);
    // The signal may land just before the ioctl starts waiting: repeat until it is out.
    // A driver that ignores signals keeps its thread, which closes its own
    // descriptor once the wait returns.
    for (int i = 0; i < 2000 && !thread_.ended(); ++i) {
        thread_.signal(wakeSignal());
        thread_.waitEnded(std::chrono::milliseconds(1));
    }
    thread_ = {};
    shared_.reset();
}

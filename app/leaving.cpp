/*
 * Turns SIGTERM, SIGINT and SIGHUP into an orderly exit of the Qt event loop. The handler only
 * writes the signal number as one byte to a non-blocking pipe. A QSocketNotifier on the read end,
 * in the main thread, records the signal and calls exit.
 */
#include "app/leaving.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeFds[2] = {-1, -1};
volatile sig_atomic_t caught = 0;

void onSignal(int sig) {
    // errno is saved and restored because write may change it in the middle of whatever code the
    // signal interrupted.
    const int saved = errno;
    const char c = char(sig);
    (void)!::write(pipeFds[1], &c, 1);
    errno = saved;
}

} // namespace

namespace Leaving {

void catchTerminationSignals() {
    // A second call finds the pipe already open and does nothing.
    if (pipeFds[0] >= 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char c = 0;
        while (::read(pipeFds[0], &c, 1) == 1) {
            // Only the first signal counts; later ones are drained. SIGTERM (15) gives exit status
            // 143.
            if (!caught)
                caught = c;
        }
        if (caught)
            QCoreApplication::exit(128 + caught); // leaves nested dialog loops too
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

int caughtSignal() {
    return caught;
}

} // namespace Leaving

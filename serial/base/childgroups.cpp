/*
 * Tracks live process groups so that an atexit hook kills each of them with SIGKILL, reaps a child
 * without blocking by retrying waitpid on a timer, and opens a pidfd when the system call is
 * known.
 */
#include "serial/base/childgroups.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<pid_t> &liveGroups() {
    static std::vector<pid_t> groups;
    return groups;
}

void killLiveGroups() {
    for (pid_t g : liveGroups())
        ::kill(-g, SIGKILL);
}

} // namespace

void ChildGroups::noteLive(pid_t group) {
    // The atexit hook is registered once, when the first group is noted.
    static const bool registered = std::atexit(killLiveGroups) == 0;
    (void)registered;
    liveGroups().push_back(group);
}

void ChildGroups::noteGone(pid_t group) {
    std::erase(liveGroups(), group);
}

void ChildGroups::reapLater(pid_t pid) {
    // A nonzero result means reaped or failed; otherwise a 20 ms timer retries and deletes itself
    // once waitpid returns nonzero.
    if (::waitpid(pid, nullptr, WNOHANG) != 0)
        return;
    auto *t = new QTimer;
    t->setInterval(20);
    QObject::connect(t, &QTimer::timeout, [t, pid] {
        if (::waitpid(pid, nullptr, WNOHANG) != 0)
            t->deleteLater();
    });
    t->start();
}

int ChildGroups::pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

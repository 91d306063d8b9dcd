#include "serial/base/closekeeper.h"

#include <algorithm>
#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Args {
    pid_t parent;
    int slow[64];
    int count;
};

Args g_args;
alignas(16) char g_stack[64 * 1024];

void closeRange(unsigned from, unsigned to) {
    if (from <= to)
        ::syscall(SYS_close_range, from, to, 0);
}

// Runs in the keeper, a copy of the program's memory sharing its
// descriptors: only system calls from here on.
int keeper(void *) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    if (::getppid() == g_args.parent) { // else the program is gone already
        siginfo_t si;
        while (::sigwaitinfo(&usr1, &si) < 0) {
        }
    }
    // Ports, sockets and the rest first: nothing waits behind the slow files.
    unsigned from = 0;
    for (int i = 0; i < g_args.count; ++i) {
        const unsigned fd = unsigned(g_args.slow[i]);
        if (fd > from)
            closeRange(from, fd - 1);
        from = fd + 1;
    }
    closeRange(from, ~0U);
    for (int i = 0; i < g_args.count; ++i)
        ::close(g_args.slow[i]);
    ::_exit(0);
}

} // namespace

namespace CloseKeeper {

bool takeOver(const std::vector<int> &slow) {
    if (slow.empty())
        return true;
    g_args.parent = ::getpid();
    g_args.count = 0;
    std::vector<int> sorted = slow;
    std::sort(sorted.begin(), sorted.end());
    for (int fd : sorted)
        if (fd >= 0 && g_args.count < 64)
            g_args.slow[g_args.count++] = fd;
    const pid_t pid =
        ::clone(keeper, g_stack + sizeof g_stack, CLONE_FILES | SIGCHLD, nullptr);
    return pid > 0;
}

} // namespace CloseKeeper

// qarvelo-script: one running script, started by the window (ScriptRunner)
// as `qarvelo-script FD FILE`, with FD its end of a socketpair. It never
// opens the port and has no display: everything that touches the port is a
// request to the window. The window stops it with SIGUSR1 and, if it is not
// gone 100 ms later, kills its process group.
#include "script/scriptlimits.h"
#include "script/scriptworker.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

namespace {

std::atomic<bool> g_stop{false};
int g_fd = -1;
QByteArray g_outOfMemory; // the last word when C++ code runs out of memory

void onStop(int) {
    g_stop.store(true);
}

// Memory outside the Lua state (the unread bytes, a compiled expression)
// hit the limit: say so with what was made ready at start, and go.
void onNoMemory() {
    if (g_fd >= 0)
        ScriptWire::writeAll(g_fd, g_outOfMemory);
    _exit(1);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "qarvelo-script is started by qarvelo to run a script\n");
        return 2;
    }
    char *end = nullptr;
    const long fd = std::strtol(argv[1], &end, 10);
    if (*end || fd < 3 || fd > 1 << 20) {
        std::fprintf(stderr, "qarvelo-script: bad descriptor %s\n", argv[1]);
        return 2;
    }
    g_fd = int(fd);
    // Nothing of the window's but the link: not its port, not its display.
    ::syscall(SYS_close_range, unsigned(fd) + 1, ~0U, 0);
    if (fd > 3)
        ::syscall(SYS_close_range, 3U, unsigned(fd) - 1, 0);
    ::fcntl(g_fd, F_SETFD, FD_CLOEXEC); // a script's own children do not get it
    if (const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    // The window going (even killed) takes the script with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, nullptr); // no SA_RESTART: a wait wakes at once
    std::signal(SIGPIPE, SIG_IGN);

    ScriptStatus oom;
    oom.phase = ScriptStatus::Phase::Ended;
    oom.end = ScriptStatus::End::OutOfMemory;
    oom.message = ScriptLimit::memoryMessage();
    g_outOfMemory = ScriptWire::frame(ScriptWire::Type::Status, ScriptWire::encode(oom));
    std::set_new_handler(onNoMemory);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The Lua state has its own cap with a clear message; this one holds
    // everything else the process might take (sanitizers reserve far more).
    const rlim_t cap = ScriptLimit::kMemory + ScriptLimit::kProcessExtra;
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_DATA, &limit);
#endif
    ScriptWorker::run(g_fd, QFile::decodeName(argv[2]),
                      ScriptLimits{ScriptLimit::kMemory, ScriptLimit::kUnread, ScriptLimit::kFile},
                      &g_stop);
    // The window has the last word; closing the state may run finalizers,
    // which the window cuts short if they take long.
    _exit(0);
}

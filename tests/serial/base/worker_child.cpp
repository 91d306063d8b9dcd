// A process for what only a process's end, or a process of its own, can show:
//   worker_child exit|endthenexit   a worker that finishes when asked, one
//       stuck in the kernel that the end waits for, one stuck that the end
//       never waits for; then the program ends (from main(), or after calling
//       Worker::endAllForExit() as the program's main() does). Prints what
//       happened and how long the end took.
//   worker_child nothread           no thread can be had (RLIMIT_NPROC);
//       every way to start a worker says so. Exit code 0 when all did.
#include "serial/base/worker.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_endStarted;

void say(const std::string &line) {
    const std::string out = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

// Blocks in read() until the process ends: nobody ever writes.
void stuckInKernel(int fd) {
    char c;
    [[maybe_unused]] const ssize_t n = ::read(fd, &c, 1);
}

int endsTheProgram(bool callFirst) {
    static int stuck[2];
    if (::pipe(stuck) != 0)
        return 3;
    // Registered before the workers' handler, so it runs after it.
    std::atexit([] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_endStarted);
        say("ended after " + std::to_string(ms.count()) + " ms");
    });
    static std::atomic<bool> stop{false};
    (void)Worker::start(
        [] {
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            say("finished when asked");
        },
        {[] { stop = true; }, [] { return -1; }});
    (void)Worker::start([] { stuckInKernel(stuck[0]); },
                        {[] {},
                         [] {
                             say("late");
                             return -1; // a pipe: its close waits for nothing
                         }});
    (void)Worker::start([] { stuckInKernel(stuck[0]); }); // never waited for
    g_endStarted = Clock::now();
    if (callFirst)
        say(Worker::endAllForExit() ? "none late" : "some late");
    return 0;
}

bool noThreadToBeHad() {
    if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) // root is not limited
        return false;
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

int startsNothing() {
    if (!noThreadToBeHad())
        return 3;
    int fails = 0;
    const Outcome<Worker::Thread> t = Worker::start([] {});
    const QString why = t.error().message;
    if (t || why.isEmpty())
        ++fails;
    say("start: " + why.toStdString());
    QObject receiver;
    const Worker::Thread r = Worker::run(
        &receiver, [] { return 1; }, std::function<void(int)>([](int) {}));
    if (r.started() || !receiver.children().isEmpty())
        ++fails;
    bool started = true;
    if (Worker::within<int>(
            1000, [] { return 1; }, &started) ||
        started)
        ++fails;
    if (Worker::liveCount() != 0)
        ++fails;
    return fails == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" || mode == "endthenexit")
        return endsTheProgram(mode == "endthenexit");
    if (mode == "nothread")
        return startsNothing();
    return 2;
}

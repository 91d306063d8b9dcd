// Port/Open's probe: the port selection dialog checks every mapped port without
// opening it, which includes one walk over every process's descriptors and a
// read of /proc/locks. 32 pseudo-terminals are mapped to COM1..COM32; idle
// processes, each holding a number of descriptors, and optionally one process
// holding many POSIX locks, run meanwhile so that the check has something to
// cover. Figures: the dialog's constructor (the time until it can be shown),
// the time until its list is in, and the longest stretch in which the GUI
// thread's event loop did not run (a 1 ms timer's largest gap).
//
//   bench_probe [--runs 5] [--processes 300] [--fds 0] [--locks 0]

#include "benchutil.h"

#include "app/selectport.h"
#include "serial/ports/portmap.h"
#include "serial/ports/portprobe.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Idle `sleep` processes, each holding `fds` more descriptors (on /dev/null),
// stopped by PID when the object goes.
struct Sleepers {
    std::vector<pid_t> pids;
    Sleepers(int n, int fds) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
        for (int fd = 3; fd < 3 + fds; ++fd)
            posix_spawn_file_actions_adddup2(&fa, 0, fd);
        char arg0[] = "sleep", arg1[] = "600";
        char *argv[] = {arg0, arg1, nullptr};
        for (int i = 0; i < n; ++i) {
            pid_t pid = -1;
            if (posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ) == 0)
                pids.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Sleepers() {
        for (pid_t pid : pids)
            ::kill(pid, SIGTERM);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
};

// One process holding `n` POSIX record locks (every other byte of files of its
// own), as any unprivileged user may; stopped by PID when the object goes.
struct Locker {
    pid_t pid = -1;
    explicit Locker(int n) {
        if (n <= 0)
            return;
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            // At most kPerFile locks per file: the kernel checks each new lock
            // against every lock on its file, so one file would take minutes.
            constexpr int kPerFile = 2000;
            int fd = -1;
            for (int i = 0; i < n; ++i) {
                if (i % kPerFile == 0) {
                    char path[] = "/tmp/bench-probe-locks-XXXXXX";
                    fd = ::mkstemp(path);
                    ::unlink(path);
                }
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_start = 2 * off_t(i % kPerFile);
                fl.l_len = 1;
                if (fd >= 0)
                    ::fcntl(fd, F_SETLK, &fl);
            }
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~Locker() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

int processCount() {
    return int(
        QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size());
}

int lockCount() {
    FILE *f = std::fopen("/proc/locks", "re");
    if (!f)
        return -1;
    int n = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        n += c == '\n';
    std::fclose(f);
    return n;
}

} // namespace

// The event loop's heartbeat: a 1 ms timer whose largest gap is the longest
// the event loop was held up.
struct Heartbeat {
    QElapsedTimer beat;
    double maxGap = 0;
    QTimer tick;
    Heartbeat() {
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            maxGap = std::max(maxGap, beat.nsecsElapsed() / 1e6);
            beat.restart();
        });
    }
    void start() {
        maxGap = 0;
        tick.start(1);
        beat.start();
    }
    double stop() {
        maxGap = std::max(maxGap, beat.nsecsElapsed() / 1e6);
        tick.stop();
        return maxGap;
    }
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = int(bench::argValue(argc, argv, "--runs", 5));
    const int extra = int(bench::argValue(argc, argv, "--processes", 300));
    const int fds = int(bench::argValue(argc, argv, "--fds", 0));
    const int locks = int(bench::argValue(argc, argv, "--locks", 0));
    // Before Qt: the children start from a small process.
    const Sleepers sleepers(extra, fds);
    const Locker locker(locks);
    QApplication app(argc, argv);

    std::vector<std::unique_ptr<bench::Pty>> ptys;
    QMap<int, QString> map;
    for (int n = 1; n <= 32; ++n) {
        ptys.push_back(std::make_unique<bench::Pty>());
        map.insert(n, ptys.back()->slave);
    }
    PortMap::setCurrent(map);

    std::printf("bench_probe: SelectPort over 32 mapped ptys, %d runs (+1 warm-up), "
                "%zu sleep processes started with %d extra descriptors each, %d processes "
                "running, %d lines in /proc/locks\n",
                runs, sleepers.pids.size(), fds, processCount(), lockCount());
    // What the machine alone does to the event loop: the same heartbeat, no dialog.
    const auto heartbeatGap = [](int ms) {
        Heartbeat heart;
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        heart.start();
        loop.exec();
        return heart.stop();
    };
    std::vector<double> alone;
    for (int i = 0; i < runs; ++i)
        alone.push_back(heartbeatGap(2000));
    bench::printStats("no dialog: event loop gap at most", alone, "ms");

    std::vector<double> shown, listed, blocked;
    bool ok = true;
    for (int i = 0; i <= runs; ++i) {
        {
            QEventLoop settle;
            QTimer::singleShot(20, &settle, &QEventLoop::quit);
            settle.exec();
        }
        Heartbeat heart;
        heart.start();

        QElapsedTimer clock;
        clock.start();
        auto *dlg = new SelectPort;
        dlg->show();
        const double tShown = clock.nsecsElapsed() / 1e6;
        if (!dlg->isListed()) {
            QEventLoop wait;
            QObject::connect(dlg, &SelectPort::listed, &wait, &QEventLoop::quit);
            QTimer::singleShot(60000, &wait, &QEventLoop::quit);
            wait.exec();
        }
        const double tListed = clock.nsecsElapsed() / 1e6;
        const double maxGap = heart.stop();
        const int count = dlg->Port->count();
        delete dlg;
        ok = ok && count == 32;
        std::printf("  run %d%s: shown %.2f ms, listed %.2f ms, GUI blocked at most %.2f ms, "
                    "%d ports listed\n",
                    i, i == 0 ? " (warm-up)" : "", tShown, tListed, maxGap, count);
        if (i > 0) {
            shown.push_back(tShown);
            listed.push_back(tListed);
            blocked.push_back(maxGap);
        }
    }
    std::printf("\n");
    bench::printStats("dialog shown (32 ptys)", shown, "ms");
    bench::printStats("list in", listed, "ms");
    bench::printStats("GUI blocked at most", blocked, "ms");
    // The check alone, without the dialog and its thread.
    std::vector<double> check;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        const auto verdicts = PortProbe::check(map);
        check.push_back(clock.nsecsElapsed() / 1e6);
        ok = ok && verdicts.size() == 32;
    }
    bench::printStats("PortProbe::check (32 ptys)", check, "ms");
    std::printf("ports listed: %s\n", ok ? "all 32" : "MISSING SOME");
    return ok ? 0 : 1;
}

// Port/Open's probe: constructing the port selection dialog checks every mapped
// port without opening it, which includes one walk over every process's
// descriptors. 32 pseudo-terminals are mapped to COM1..COM32, and a few hundred
// idle processes run meanwhile so that walk has something to cover.
//
//   bench_probe [--runs 5] [--processes 300]

#include "benchutil.h"

#include "app/selectport.h"
#include "serial/portmap.h"
#include "serial/portprobe.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Idle `sleep` processes, stopped by PID when the object goes.
struct Sleepers {
    std::vector<pid_t> pids;
    explicit Sleepers(int n) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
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

int processCount() {
    return int(
        QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size());
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = int(bench::argValue(argc, argv, "--runs", 5));
    const int extra = int(bench::argValue(argc, argv, "--processes", 300));
    const Sleepers sleepers(extra);

    std::vector<std::unique_ptr<bench::Pty>> ptys;
    QMap<int, QString> map;
    for (int n = 1; n <= 32; ++n) {
        ptys.push_back(std::make_unique<bench::Pty>());
        map.insert(n, ptys.back()->slave);
    }
    PortMap::setCurrent(map);

    std::printf("bench_probe: SelectPort over 32 mapped ptys, %d runs (+1 warm-up), "
                "%zu sleep processes started, %d processes running\n",
                runs, sleepers.pids.size(), processCount());
    std::vector<double> ms;
    bool ok = true;
    for (int i = 0; i <= runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        auto *dlg = new SelectPort;
        const double t = clock.nsecsElapsed() / 1e6;
        const int listed = dlg->Port->count();
        delete dlg;
        ok = ok && listed == 32;
        std::printf("  run %d%s: %.2f ms, %d ports listed\n", i, i == 0 ? " (warm-up)" : "", t,
                    listed);
        if (i > 0)
            ms.push_back(t);
    }
    std::printf("\n");
    bench::printStats("SelectPort construction (32 ptys)", ms, "ms");
    std::vector<double> per;
    for (double t : ms)
        per.push_back(t / 32);
    bench::printStats("per port", per, "ms");
    // The check alone, without building the dialog's widgets.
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

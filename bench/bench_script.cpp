// Scripts: how fast a script answers a prompt, and how much it can read.
//
//   bench_script [--rounds 1000] [--runs 3] [--mib 32] [--parts reaction,throughput,write,stop]
//
// reaction: a device writes "login: " into a pty; a script in a port window
// answers (expect("login: ") write("r")). Per round, the time from the
// device's write to the answer's first byte on the master; in the same run
// Debian's expect(1) does the same on a pty of its own (it opens the slave,
// spawn -open). The device is a process of its own; rounds are 1 to 3 ms
// apart; the first 10 of each are warm-up.
// throughput: a script reading everything (read(65536, 1000) in a loop) while
// a thread feeds the pty as fast as the kernel takes it, against a bare
// poll()+read() loop (what cat does) on the same kind of pty, side by side:
// first byte written to the script's last byte read. The window alone (no
// script) runs in between, to tell the script's share from the window's.
// stop: see stopTimes().

#include "benchutil.h"
#include "benchwindow.h"

#include "portwin/portwindow.h"
#include "portwin/scriptsource.h"
#include "script/scriptrunner.h"
#include "serial/ports/portmap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

using Clock = std::chrono::steady_clock;
// Benchmarks Lua scripts in port windows against a pty device. A forked DeviceProcess owns the
// reaction ptys and times the prompt-and-answer rounds, taking commands over a socketpair. On the
// Qt side, each window-based test maps port 1 to a pty slave (or the loopback plug) through
// PortMap::setCurrent and opens a window with bench::openWindow. It saves a Lua script to the
// temporary directory with saveFile and starts it with runScript. It then waits on a local
// QEventLoop, quit by the runner's finished(), a timer, a signal or a queued call from a helper
// thread, checks the runner's status against "ended", and deletes the window. main runs the
// selected parts in a fixed order, drops warm-up rounds and runs, and exits 1 if a part that
// records failures failed.
constexpr int kWarmUp = 10;

// Nearest-rank percentile over a copy of the samples, so sorting leaves the caller's vector
// untouched; an empty set gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Rank is ceil(p·n) − 1: for n = 10, p = 0.5 gives index 4 (the fifth smallest), p = 0.99
    // gives ceil(9.9) − 1 = 9, the maximum.
    const size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Truncates and rewrites the file on every call, so a later test can reuse a name such as
// answer.lua. Any open or short-write failure ends the program with status 2.
QString saveFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text) {
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
        std::exit(2);
    }
    return f.fileName();
}

// The device: `rounds` prompts, each answered by one byte; milliseconds per round.
std::vector<double> device(int master, int rounds, bool *ok) {
    // A fixed seed gives every call the same sequence of gaps, so the program and expect(1) face
    // identical timing in each run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gapUs(1000, 3000);
    std::vector<double> ms;
    *ok = true;
    for (int i = 0; i < rounds && *ok; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
        char junk[256];
        // The master is non-blocking, so this drains whatever is left from the previous round
        // until read fails with EAGAIN; a stale byte would otherwise be taken as this round's
        // answer.
        while (::read(master, junk, sizeof junk) > 0) {
        }
        // The clock starts before the write, so each sample includes the write syscall, the
        // reader's wake-up and the answer's trip back.
        const Clock::time_point t0 = Clock::now();
        if (::write(master, "login: ", 7) != 7) {
            *ok = false;
            break;
        }
        pollfd p{master, POLLIN, 0};
        char c = 0;
        for (;;) {
            // Each round waits at most 10 s for an answer; a timeout or poll error ends the whole
            // run as failed.
            if (::poll(&p, 1, 10000) <= 0) {
                std::fprintf(stderr, "round %d: no answer\n", i);
                *ok = false;
                break;
            }
            // A wake-up that yields no byte goes back to poll.
            if (::read(master, &c, 1) == 1)
                break;
        }
        if (!*ok)
            break;
        // The time is recorded even when the byte is wrong; that round still ends the run.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (c != 'r') {
            std::fprintf(stderr, "round %d: answer %d\n", i, c);
            *ok = false;
        }
    }
    // On failure this holds only the rounds timed so far, so it can be shorter than `rounds`.
    return ms;
}

// The device is a process of its own, forked before Qt starts: it holds the
// pty master and times the rounds, so that none of the program's threads
// share its address space, and the program and expect(1) face the same device.
class DeviceProcess {
public:
    // The child closes the parent's end and serves on its own; it leaves through _exit so it runs
    // no atexit handlers or static destructors of the parent's image. SOCK_CLOEXEC keeps the
    // socket out of processes started later, such as expect(1).
    DeviceProcess() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            std::perror("socketpair");
            std::exit(2);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(sv[0]);
            serve(sv[1]);
            ::_exit(0);
        }
        ::close(sv[1]);
        sock_ = sv[0];
    }
    // Asks the child to quit, then reaps it, so no zombie outlives the benchmark.
    ~DeviceProcess() {
        ask({kQuit, 0});
        ::close(sock_);
        ::waitpid(pid_, nullptr, 0);
    }
    // A new pty; its slave's path.
    QString openPty() {
        // The reply is always a zero-padded 256-byte buffer, read whole.
        ask({kOpen, 0});
        char path[256] = {};
        readAll(sock_, path, sizeof path);
        return QString::fromLocal8Bit(path);
    }
    // Once something opened the slave: `rounds` rounds on it (blocks).
    std::vector<double> run(int rounds, bool *ok) {
        // Reply layout: two ints {ok flag, sample count}, then that many doubles.
        ask({kRun, rounds});
        int head[2] = {};
        readAll(sock_, head, sizeof head);
        std::vector<double> ms(static_cast<size_t>(head[1]));
        readAll(sock_, ms.data(), ms.size() * sizeof(double));
        *ok = head[0] != 0;
        return ms;
    }
    void closePty() { ask({kClose, 0}); }

private:
    // Command codes sent in Command.op; n carries the round count for kRun and is 0 otherwise.
    enum : int { kOpen, kRun, kClose, kQuit };
    struct Command {
        int op, n;
    };
    // Reads exactly n bytes, retrying on EINTR and short reads. End of stream or any other error
    // ends the process with status 3 at once, skipping cleanup.
    static void readAll(int fd, void *to, size_t n) {
        auto *p = static_cast<char *>(to);
        while (n > 0) {
            const ssize_t got = ::read(fd, p, n);
            if (got <= 0 && errno != EINTR)
                std::_Exit(3);
            if (got > 0) {
                p += got;
                n -= size_t(got);
            }
        }
    }
    // Each command is one 8-byte write; a short write exits with status 3.
    void ask(Command c) const {
        if (::write(sock_, &c, sizeof c) != sizeof c)
            std::_Exit(3);
    }
    // The child's command loop. master stays −1 between kClose and the next kOpen, and kQuit
    // returns to the caller's _exit.
    static void serve(int sock) {
        int master = -1;
        for (;;) {
            Command c{};
            readAll(sock, &c, sizeof c);
            if (c.op == kQuit)
                return;
            if (c.op == kClose) {
                ::close(std::exchange(master, -1));
            } else if (c.op == kOpen) {
                // The master is non-blocking, which the drain in device() and the EAGAIN check
                // below depend on.
                master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                ::grantpt(master);
                ::unlockpt(master);
                // Raw mode, so the line discipline neither echoes nor rewrites "login: " or the
                // answer byte.
                termios t{};
                ::tcgetattr(master, &t);
                ::cfmakeraw(&t);
                ::tcsetattr(master, TCSANOW, &t);
                // The path is copied into a zeroed buffer and the full 256 bytes are sent,
                // matching the fixed-size read in openPty.
                char path[256] = {};
                std::strncpy(path, ::ptsname(master), sizeof path - 1);
                if (::write(sock, path, sizeof path) != sizeof path)
                    return;
            } else if (c.op == kRun) {
                // Until the slave is open the master reads EIO.
                for (int i = 0; i < 1000; ++i) {
                    // Polls up to 1000 times at 10 ms, about 10 s, until a read fails with EAGAIN.
                    // That shows a peer has the slave open and nothing is pending.
                    char b;
                    if (::read(master, &b, 1) < 0 && errno == EAGAIN)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                bool ok = false;
                const std::vector<double> ms = device(master, c.n, &ok);
                // The ok flag and the count of samples actually recorded, which the parent uses to
                // size its read.
                const int head[2] = {ok ? 1 : 0, int(ms.size())};
                if (::write(sock, head, sizeof head) != sizeof head ||
                    ::write(sock, ms.data(), ms.size() * sizeof(double)) !=
                        ssize_t(ms.size() * sizeof(double)))
                    return;
            }
        }
    }

    int sock_ = -1;
    pid_t pid_ = -1;
};

// Times the program's script on a fresh pty: the script answers every prompt, warm-up included,
// with a 10 s limit per expect, and exits 1 on a miss.
std::vector<double> programReaction(DeviceProcess &dev, bench::StubHost &host,
                                    const QTemporaryDir &dir, int rounds, bool *ok) {
    PortMap::setCurrent({{1, dev.openPty()}});
    MDIChild1 *w = bench::openWindow(host);
    const QString path =
        saveFile(dir, QStringLiteral("answer.lua"),
                 QStringLiteral("for i = 1, %1 do\n"
                                "  if expect('login: ', 10000) ~= 1 then exit(1) end\n"
                                "  write('r')\n"
                                "end\n")
                     .arg(rounds)
                     .toUtf8());
    // runScript returns false with a reason in `why`; failure ends the benchmark with status 2.
    QString why;
    if (!w->runScript(path, &why)) {
        std::fprintf(stderr, "runScript: %s\n", qPrintable(why));
        std::exit(2);
    }
    QEventLoop loop;
    std::vector<double> ms;
    // dev.run blocks, so it runs on a helper thread while the main thread's event loop keeps the
    // window and script going. The thread quits the loop through a queued call, which is safe
    // across threads.
    std::thread asker([&] {
        ms = dev.run(rounds, ok);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    asker.join();
    // After the device has finished, the script may still be finishing; it gets up to 5 s, with
    // events processed in 50 ms slices.
    ScriptRunner *runner = w->scriptSource()->runner();
    QElapsedTimer t;
    t.start();
    while (runner->isRunning() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString end = statusText(runner->status(), Clock::now());
    if (end != QStringLiteral("ended")) {
        std::fprintf(stderr, "the script: %s\n", qPrintable(end));
        *ok = false;
    }
    // The window is deleted, and its deferred events processed, before the device closes the
    // master, so the window never sees the pty vanish under it.
    delete w;
    QCoreApplication::processEvents();
    dev.closePty();
    return ms;
}

// Debian's expect(1) on the slave of a pty of its own.
std::vector<double> expectReaction(DeviceProcess &dev, const QTemporaryDir &dir, int rounds,
                                   bool *ok) {
    // expect(1) gets its own pty from the same device process, so both contenders face the same
    // kind of device.
    const QString slave = dev.openPty();
    // The Tcl script opens the slave without making it the controlling terminal, turns off
    // translation and buffering, and attaches it with spawn -open. It answers each exact "login: "
    // with r and exits 1 after a 10 s wait.
    const QString script =
        saveFile(dir, QStringLiteral("answer.exp"),
                 QStringLiteral("set f [open %1 {RDWR NOCTTY}]\n"
                                "fconfigure $f -translation binary -buffering none\n"
                                "spawn -noecho -open $f\n"
                                "log_user 0\n"
                                "set timeout 10\n"
                                "for {set i 0} {$i < %2} {incr i} {\n"
                                "  expect {\n"
                                "    -ex \"login: \" { send \"r\" }\n"
                                "    timeout { exit 1 }\n"
                                "  }\n"
                                "}\n")
                     .arg(slave, QString::number(rounds))
                     .toUtf8());
    QProcess proc;
    // expect's own output goes straight to this process's stdout and stderr.
    proc.setProcessChannelMode(QProcess::ForwardedChannels);
    proc.start(QStringLiteral("expect"), {QStringLiteral("-f"), script});
    if (!proc.waitForStarted(5000)) {
        std::fprintf(stderr, "expect(1) did not start: install the package expect\n");
        *ok = false;
        dev.closePty();
        return {};
    }
    // Unlike programReaction, this can block the main thread: expect(1) is a separate process and
    // needs no Qt events.
    const std::vector<double> ms = dev.run(rounds, ok);
    if (!proc.waitForFinished(10000) || proc.exitCode() != 0) {
        std::fprintf(stderr, "expect(1) ended with %d\n", proc.exitCode());
        *ok = false;
    }
    dev.closePty();
    return ms;
}

// ---- throughput -------------------------------------------------------------------

double bareLoop(qint64 total, const QByteArray &block) {
    // Baseline: a plain poll+read loop on a raw, non-blocking slave, the way cat would read, with
    // no window involved.
    bench::Pty pty(true);
    const int fd =
        ::open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    // 64 KiB, the same request size the reading script uses.
    std::vector<char> buf(64 * 1024);
    QElapsedTimer clock;
    // Timing starts before the writer thread is created, so thread start-up counts against the
    // baseline as it does in the other two measurements.
    clock.start();
    std::thread writer([&] { bench::feed(pty.master, total, block); });
    qint64 got = 0;
    while (got < total) {
        pollfd p{fd, POLLIN, 0};
        // A 5 s stall ends the loop; the byte count then decides success.
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0)
            got += n;
    }
    const double s = clock.nsecsElapsed() / 1e9;
    writer.join();
    ::close(fd);
    // −1 marks a short transfer; main treats any value ≤ 0 as failed.
    return got == total ? s : -1;
}

// The same window with no script: how much of the gap is the window's own.
double windowAlone(bench::StubHost &host, qint64 total, const QByteArray &block) {
    bench::Pty pty(true);
    PortMap::setCurrent({{1, pty.slave}});
    MDIChild1 *w = bench::openWindow(host);
    // Owned by the window as its parent, so deleting the window also deletes it.
    auto *counter = new bench::RxCounter(w->comm(), w);
    QEventLoop loop;
    // Checked after each OnComm with counter as the context object; the loop ends once the full
    // amount has been counted.
    QObject::connect(w->comm(), &SerialComm::OnComm, counter, [&] {
        if (counter->total >= total)
            loop.quit();
    });
    // A 2-minute upper bound, so a stalled transfer cannot hang the benchmark; the count check
    // below then reports it.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    std::thread writer([&] { bench::feed(pty.master, total, block); });
    loop.exec();
    const double s = clock.nsecsElapsed() / 1e9;
    writer.join();
    // Success requires exactly `total` bytes.
    const bool ok = counter->total == total;
    delete w;
    QCoreApplication::processEvents();
    return ok ? s : -1;
}

double scriptReads(bench::StubHost &host, const QTemporaryDir &dir, qint64 total,
                   const QByteArray &block, double *cpu) {
    bench::Pty pty(true);
    PortMap::setCurrent({{1, pty.slave}});
    MDIChild1 *w = bench::openWindow(host);
    // The reader fails with 2 on a read error and with 3 after more than 10 empty reads. idle is
    // never reset, so those empty reads are counted over the whole run, not in a row.
    const QString path = saveFile(
        dir, QStringLiteral("reader.lua"),
        QStringLiteral("local want, total, idle = %1, 0, 0\n"
                       "while total < want do\n"
                       "  local n = read(65536, 1000)\n"
                       "  if n < 0 then exit(2) end\n"
                       "  if n == 0 then idle = idle + 1 if idle > 10 then exit(3) end end\n"
                       "  total = total + n\n"
                       "end\n")
            .arg(total)
            .toUtf8());
    QString why;
    if (!w->runScript(path, &why)) {
        std::fprintf(stderr, "runScript: %s\n", qPrintable(why));
        std::exit(2);
    }
    ScriptRunner *runner = w->scriptSource()->runner();
    QEventLoop loop;
    QObject::connect(runner, &ScriptRunner::finished, &loop, &QEventLoop::quit);
    // The script's own process is reaped before finished(): its CPU counts.
    const double c0 = bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN);
    double feederCpu = 0;
    QElapsedTimer clock;
    clock.start();
    // The feeder measures its own CPU time, which is subtracted below so only the program's and
    // the script's share remains.
    std::thread writer([&] { bench::feedCounted(pty.master, total, block, &feederCpu); });
    loop.exec();
    // Wall time runs until the runner's finished(), which comes after the script has read every
    // byte.
    const double s = clock.nsecsElapsed() / 1e9;
    writer.join();
    *cpu = bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN) - c0 - feederCpu;
    // The status is read before the window, and with it the runner, is deleted.
    const QString end = statusText(runner->status(), Clock::now());
    delete w;
    QCoreApplication::processEvents();
    if (end != QStringLiteral("ended")) {
        std::fprintf(stderr, "the reading script: %s\n", qPrintable(end));
        return -1;
    }
    return s;
}

// write: a script writing `total` bytes in 1 MiB writes while the device
// reads as fast as the pty gives; seconds from the start to the last byte.
double scriptWrites(bench::StubHost &host, const QTemporaryDir &dir, qint64 total, double *cpu) {
    bench::Pty pty(true);
    PortMap::setCurrent({{1, pty.slave}});
    MDIChild1 *w = bench::openWindow(host);
    const QString path =
        saveFile(dir, QStringLiteral("writer.lua"),
                 QStringLiteral("local piece = string.rep('0123456789abcdef', 65536)\n"
                                "local left = %1\n"
                                "while left > 0 do\n"
                                "  local n = math.min(left, #piece)\n"
                                "  if write(piece:sub(1, n)) ~= n then exit(2) end\n"
                                "  left = left - n\n"
                                "end\n")
                     .arg(total)
                     .toUtf8());
    // Atomic because the reader thread updates these while the main thread waits.
    std::atomic<qint64> got{0};
    std::atomic<qint64> lastNs{0};
    QElapsedTimer clock;
    double readerCpu = 0; // the device's, not the program's
    // The reader stands in for the device: it drains the master in 256 KiB reads and gives up
    // after a 10 s silence or on end of stream or error.
    std::thread reader([&] {
        const double r0 = bench::cpuSeconds(RUSAGE_THREAD);
        std::vector<char> buf(256 * 1024);
        while (got < total) {
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t n = ::read(pty.master, buf.data(), buf.size());
            if (n <= 0)
                break;
            got += n;
            // Time of the latest read; after the last byte, this becomes the result.
            lastNs = clock.nsecsElapsed();
        }
        readerCpu = bench::cpuSeconds(RUSAGE_THREAD) - r0;
    });
    QString why;
    const double c0 = bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN);
    // The clock starts just before the script does, so the result spans script start-up through
    // the last byte arriving, not the runner's finished().
    clock.start();
    if (!w->runScript(path, &why)) {
        std::fprintf(stderr, "runScript: %s\n", qPrintable(why));
        std::exit(2);
    }
    ScriptRunner *runner = w->scriptSource()->runner();
    QEventLoop loop;
    QObject::connect(runner, &ScriptRunner::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reader.join();
    *cpu = bench::cpuSeconds(RUSAGE_SELF) + bench::cpuSeconds(RUSAGE_CHILDREN) - c0 - readerCpu;
    const QString end = statusText(runner->status(), Clock::now());
    delete w;
    QCoreApplication::processEvents();
    // Both the script's clean end and the full byte count are needed.
    if (end != QStringLiteral("ended") || got != total) {
        std::fprintf(stderr, "the writing script: %s, %lld of %lld bytes\n", qPrintable(end),
                     qint64(got), total);
        return -1;
    }
    return lastNs / 1e9;
}

// trickle: a script waits in expect for a pattern that never comes while
// 4 MiB it has not read sit before it, and the device goes on at 115200
// baud (one 12-byte piece a millisecond) for `seconds`; CPU of the window's
// thread and the script's process, as a share of one core.
double expectTrickle(bench::StubHost &host, const QTemporaryDir &dir, double seconds) {
    bench::Pty pty(true);
    PortMap::setCurrent({{1, pty.slave}});
    MDIChild1 *w = bench::openWindow(host);
    const QString path =
        saveFile(dir, QStringLiteral("trickle.lua"), "print(expect('NEVER[0-9]+', 600000))");
    QString why;
    if (!w->runScript(path, &why)) {
        std::fprintf(stderr, "runScript: %s\n", qPrintable(why));
        std::exit(2);
    }
    ScriptRunner *runner = w->scriptSource()->runner();
    // Retries until every byte is written, spinning on a short or failed write.
    auto put = [&pty](const QByteArray &bytes) {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n =
                ::write(pty.master, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
        }
    };
    QByteArray filler(4 * 1024 * 1024, 'x');
    // Puts a newline at index 79, 159, …, giving lines of 79 x's and a newline.
    for (qsizetype i = 79; i < filler.size(); i += 80)
        filler[i] = '\n';
    std::atomic<bool> done{false};
    // After the filler, one 12-byte line per millisecond tick counted from `start`. sleep_until
    // keeps ticks from drifting, and a late tick is written at once to catch up. 12 bytes/ms is
    // 12000 B/s, near 115200 baud's 11520 B/s at 10 bits a byte.
    std::thread device([&] {
        put(filler);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; !done; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
            put(QByteArray("abcdefghijk\n"));
        }
    });
    // Settle: the filler has reached the script.
    QEventLoop settle;
    // 1.5 s for the 4 MiB backlog to reach the script before measuring begins.
    QTimer::singleShot(1500, &settle, &QEventLoop::quit);
    settle.exec();
    // The pid is read after settling, when the script is already running.
    const pid_t child = runner->pid(); // 0 for a script on a thread of the window's
    auto childCpu = [child] {
        if (child <= 0)
            return 0.0;
        QFile f(QStringLiteral("/proc/%1/stat").arg(child));
        if (!f.open(QIODevice::ReadOnly))
            return 0.0;
        // Splitting after ')' skips the command name, which may contain spaces. The remainder
        // begins with a space, so index k is stat field k+2: indices 12 and 13 are utime and
        // stime, in clock ticks.
        const QList<QByteArray> fields = f.readAll().split(')').value(1).split(' ');
        return (fields.value(12).toDouble() + fields.value(13).toDouble()) /
               double(::sysconf(_SC_CLK_TCK));
    };
    // The window's thread and, where the script runs in the window, its thread.
    const double c0 = bench::cpuSeconds(RUSAGE_SELF) + childCpu();
    QElapsedTimer t;
    t.start();
    // No events are forced; the loop only wakes for the window's input and the end timer.
    QEventLoop idle; // the window's loop as it runs: asleep until something comes
    QTimer::singleShot(int(seconds * 1000), &idle, &QEventLoop::quit);
    idle.exec();
    // CPU seconds per wall second: 0.05 s over 5 s gives 0.01, which main shows as 1.0 %.
    const double cpu = bench::cpuSeconds(RUSAGE_SELF) + childCpu() - c0;
    const double wall = t.nsecsElapsed() / 1e9;
    done = true;
    device.join();
    // The script is stopped only after the device thread has joined. The isRunning check skips
    // exec when finished() already fired, since nothing else would quit the loop.
    runner->stop();
    QEventLoop loop;
    QObject::connect(runner, &ScriptRunner::finished, &loop, &QEventLoop::quit);
    if (runner->isRunning())
        loop.exec();
    delete w;
    QCoreApplication::processEvents();
    return cpu / wall; // the device thread's share is in it too (small: a write a millisecond)
}

// Stop: a script in a busy loop, or asleep in expect, in a port window on the
// loopback plug; ms from stop() to the runner's finished(), and from closing
// the window (its deletion, which waits for the script's thread) to its end.
void stopTimes(bench::StubHost &host, const QTemporaryDir &dir, int rounds) {
    // The loopback plug needs no device, so only the script's own behaviour decides the times.
    PortMap::setCurrent({{1, QStringLiteral("loopback")}});
    const struct {
        const char *name, *text;
    } kinds[] = {
        {"busy loop", "while true do end"},
        {"busy loop in pcall", "while true do pcall(function() while true do end end) end"},
        {"asleep in expect", "expect('never')"}};
    for (const auto &k : kinds) {
        const QString path = saveFile(dir, QStringLiteral("stop.lua"), k.text);
        std::vector<double> stopMs, closeMs;
        for (int i = 0; i < rounds; ++i) {
            // Each round uses two fresh windows: one stopped through the runner, one simply
            // deleted.
            for (bool close : {false, true}) {
                MDIChild1 *w = bench::openWindow(host);
                QString why;
                if (!w->runScript(path, &why)) {
                    std::fprintf(stderr, "runScript: %s\n", qPrintable(why));
                    std::exit(2);
                }
                QElapsedTimer settle;
                settle.start();
                // 50 ms of event processing so the script is under way, in its loop or inside
                // expect, before it is stopped.
                while (settle.elapsed() < 50)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                ScriptRunner *runner = w->scriptSource()->runner();
                QElapsedTimer t;
                t.start();
                if (close) {
                    // Deletion is timed on its own, since it waits for the script's thread to end.
                    delete w;
                    closeMs.push_back(t.nsecsElapsed() / 1e6);
                    continue;
                }
                QEventLoop loop;
                // Connected before stop(); the isRunning check covers a finished() emitted inside
                // stop(), which would otherwise leave exec() waiting forever.
                QObject::connect(runner, &ScriptRunner::finished, &loop, &QEventLoop::quit);
                runner->stop();
                if (runner->isRunning())
                    loop.exec();
                stopMs.push_back(t.nsecsElapsed() / 1e6);
                delete w;
            }
            QCoreApplication::processEvents();
        }
        // With 20 rounds, the median is the 10th smallest sample and the max is the 20th.
        std::printf("  %-20s Stop to ended: median %.2f ms, max %.2f ms; closing the window: "
                    "median %.2f ms, max %.2f ms (n=%d)\n",
                    k.name, percentile(stopMs, 0.5), percentile(stopMs, 1.0),
                    percentile(closeMs, 0.5), percentile(closeMs, 1.0), rounds);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    // Forked before QApplication starts any threads, since fork copies only the calling thread.
    DeviceProcess dev; // before any thread exists
    // The offscreen platform lets windows be created without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Warm-up rounds are added here and removed from each run's samples before the statistics.
    const int rounds = int(bench::argValue(argc, argv, "--rounds", 1000)) + kWarmUp;
    const int runs = int(bench::argValue(argc, argv, "--runs", 3));
    const double mib = bench::argValue(argc, argv, "--mib", 32);
    QByteArray parts = "reaction,throughput,write,stop";
    // The last --parts wins. Matching uses contains(), so "trickle", absent from the default, runs
    // only when named.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--parts") == 0)
            parts = argv[i + 1];
    bench::StubHost host;
    QTemporaryDir dir;
    bool allOk = true;

    if (parts.contains("reaction")) {
        std::printf("reaction: %d rounds per run (after %d warm-up), %d runs; ms from the "
                    "device's prompt to the answer's first byte\n",
                    rounds - kWarmUp, kWarmUp, runs);
        std::vector<double> ours, theirs;
        for (int r = 0; r < runs; ++r) {
            bool ok1 = false, ok2 = false;
            std::vector<double> a = programReaction(dev, host, dir, rounds, &ok1);
            std::vector<double> b = expectReaction(dev, dir, rounds, &ok2);
            allOk = allOk && ok1 && ok2;
            // At most kWarmUp samples are dropped, so a run that failed early is trimmed without
            // going past its end.
            a.erase(a.begin(), a.begin() + std::min<size_t>(kWarmUp, a.size()));
            b.erase(b.begin(), b.begin() + std::min<size_t>(kWarmUp, b.size()));
            std::printf("  run %d: script median %.3f p99 %.3f max %.3f   expect(1) median %.3f "
                        "p99 %.3f max %.3f%s\n",
                        r, percentile(a, 0.5), percentile(a, 0.99), percentile(a, 1.0),
                        percentile(b, 0.5), percentile(b, 0.99), percentile(b, 1.0),
                        ok1 && ok2 ? "" : "  FAILED");
            std::fflush(stdout);
            ours.insert(ours.end(), a.begin(), a.end());
            theirs.insert(theirs.end(), b.begin(), b.end());
        }
        // The target needs the program's pooled p99 at or below 2 ms and also below expect(1)'s
        // p99.
        std::printf("all runs (n=%zu each): script median %.3f ms p99 %.3f ms; expect(1) median "
                    "%.3f ms p99 %.3f ms; target p99 <= 2 ms and below expect(1)'s: %s\n",
                    ours.size(), percentile(ours, 0.5), percentile(ours, 0.99),
                    percentile(theirs, 0.5), percentile(theirs, 0.99),
                    percentile(ours, 0.99) <= 2.0 &&
                            percentile(ours, 0.99) < percentile(theirs, 0.99)
                        ? "met"
                        : "MISSED");
    }
    if (parts.contains("throughput")) {
        const qint64 total = qint64(mib * 1024 * 1024);
        const QByteArray block = bench::patternBlock();
        std::printf("throughput: %.0f MiB per transfer, %d runs (+1 warm-up)\n", mib, runs);
        std::vector<double> bare, alone, script, ratio, aloneRatio, cpu;
        // runs + 1 iterations; run 0 is reported but kept out of the statistics, and so is any
        // failed run.
        for (int r = 0; r <= runs; ++r) {
            const double b = bareLoop(total, block);
            const double a = windowAlone(host, total, block);
            double c = 0;
            const double s = scriptReads(host, dir, total, block, &c);
            const bool ok = b > 0 && a > 0 && s > 0;
            allOk = allOk && ok;
            // Rates are MiB ÷ seconds. The ratios divide bare seconds by the other's seconds, e.g.
            // bare 0.5 s and script 0.6 s give 0.833, meeting ≥ 0.8.
            std::printf("  run %d%s: bare %.1f MiB/s  window alone %.1f MiB/s (ratio %.3f)  "
                        "window with the script %.1f MiB/s (ratio %.3f)  program cpu %.2f "
                        "ms/MiB%s\n",
                        r, r == 0 ? " (warm-up)" : "", mib / b, mib / a, b / a, mib / s, b / s,
                        c * 1000 / mib, ok ? "" : "  FAILED");
            std::fflush(stdout);
            if (r == 0 || !ok)
                continue;
            bare.push_back(mib / b);
            alone.push_back(mib / a);
            script.push_back(mib / s);
            aloneRatio.push_back(b / a);
            ratio.push_back(b / s);
            cpu.push_back(c * 1000 / mib);
        }
        bench::printStats("bare read loop", bare, "MiB/s");
        bench::printStats("window alone", alone, "MiB/s");
        bench::printStats("window with the script", script, "MiB/s");
        bench::printStats("ratio window alone/bare", aloneRatio, "");
        bench::printStats("ratio script/bare (target >= 0.8)", ratio, "");
        bench::printStats("program cpu, all threads", cpu, "ms/MiB");
    }
    if (parts.contains("write")) {
        const qint64 total = qint64(mib * 1024 * 1024);
        std::printf("write: a script writes %.0f MiB in 1 MiB writes to a pty read as fast as it "
                    "gives, %d runs (+1 warm-up)\n",
                    mib, runs);
        std::vector<double> rate, cpu;
        // The same scheme as throughput: run 0 is a warm-up, and failed runs are printed but not
        // kept.
        for (int r = 0; r <= runs; ++r) {
            double c = 0;
            const double s = scriptWrites(host, dir, total, &c);
            allOk = allOk && s > 0;
            std::printf("  run %d%s: %.1f MiB/s  program cpu (with the script's process) %.2f "
                        "ms/MiB%s\n",
                        r, r == 0 ? " (warm-up)" : "", mib / s, c * 1000 / mib,
                        s > 0 ? "" : "  FAILED");
            std::fflush(stdout);
            if (r == 0 || s <= 0)
                continue;
            rate.push_back(mib / s);
            cpu.push_back(c * 1000 / mib);
        }
        bench::printStats("script write", rate, "MiB/s");
        bench::printStats("program cpu, all threads and the script", cpu, "ms/MiB");
    }
    if (parts.contains("trickle")) {
        std::printf("trickle: expect waiting with 4 MiB unread before it, 115200 baud going on "
                    "(share of one core, program and script, %d runs of 5 s)\n",
                    runs);
        std::vector<double> share;
        for (int r = 0; r < runs; ++r) {
            // Five-second runs, shown in percent. This part does not change allOk.
            share.push_back(100 * expectTrickle(host, dir, 5));
            std::printf("  run %d: %.1f %%\n", r, share.back());
            std::fflush(stdout);
        }
        bench::printStats("CPU while expect waits", share, "%");
    }
    if (parts.contains("stop")) {
        std::printf("stop (target 100 ms):\n");
        // Twenty rounds per kind; stop timings are printed but do not affect allOk.
        stopTimes(host, dir, 20);
    }
    std::printf("data %s\n", allOk ? "ok" : "FAILED");
    // Exit status 1 when reaction, throughput or write reported a failure.
    return allOk ? 0 : 1;
}

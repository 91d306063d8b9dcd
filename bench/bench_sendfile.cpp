// Send File and memory: a port window on a pseudo-terminal sends a file while a
// thread drains the master; VmRSS is sampled every 100 ms.
//
//   bench_sendfile [--runs 5] [--sizes 10,100] [--slow-seconds 3]
//
// fast: the reader takes what comes as fast as it can; the whole file must
// arrive, byte for byte. Each size (MiB) is sent once per run: the growth must
// not follow the file's size.
// slow: the reader takes 4 KiB a millisecond; after --slow-seconds the send is
// cancelled (as the progress window's Cancel does). What was queued before the
// cancel still goes out; the reader goes on until the line is quiet.
//
// The file (in $TMPDIR) is written out in full, not sparse, and holds every
// byte value in a sequence that does not repeat, so a lost, doubled or
// reordered chunk shows.

#include "benchutil.h"
#include "benchwindow.h"

#include "portwin/filesender.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include <malloc.h>
#include <poll.h>

namespace {

// Byte i of the file: a fixed function of i, so the reader can check as it goes.
inline uint64_t word(uint64_t n) { // splitmix64
    uint64_t z = n * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline uchar byteAt(qint64 i) {
    return uchar(word(uint64_t(i) >> 3) >> (8 * (i & 7)));
}

bool makeFile(const QString &path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min<qint64>(buf.size(), size - done);
        for (qint64 i = 0; i < n; ++i)
            buf[i] = char(byteAt(done + i));
        if (f.write(buf.constData(), n) != n)
            return false;
        done += n;
    }
    return f.flush();
}

// Drains the master and checks every byte against the file.
struct Reader {
    int fd = -1;
    qint64 expect = -1; // fast: the file's size; slow: -1, until told to stop
    bool slow = false;  // 4 KiB a millisecond
    std::atomic<qint64> got{0};
    std::atomic<qint64> firstBad{-1};
    std::atomic<bool> stop{false}; // slow: end once the line has been quiet
    std::atomic<qint64> lastByteNs{0};
    std::function<void()> done;

    void run(const QElapsedTimer &clock) {
        std::vector<char> buf(slow ? 4096 : 64 * 1024);
        qint64 n0 = 0;
        for (;;) {
            if (expect >= 0 && n0 >= expect)
                break;
            if (stop && clock.nsecsElapsed() - lastByteNs > 500'000'000)
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n && firstBad < 0; ++i)
                if (uchar(buf[size_t(i)]) != byteAt(n0 + i))
                    firstBad = n0 + i;
            n0 += n;
            got = n0;
            lastByteNs = clock.nsecsElapsed();
            if (slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done)
            done();
    }
};

// VmRSS every 100 ms on a thread of its own, so that a busy UI thread does
// not skip samples.
struct Sampler {
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::atomic<int> samples{0};
    std::thread t;
    void start() {
        peak = bench::rssKiB();
        t = std::thread([this] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                peak = std::max(peak.load(), bench::rssKiB());
                ++samples;
            }
        });
    }
    void finish() {
        stop = true;
        t.join();
        peak = std::max(peak.load(), bench::rssKiB());
    }
};

struct Transfer {
    double seconds = 0;
    double uiCpu = 0;                     // seconds
    long before = 0, peak = 0, after = 0; // KiB
    qint64 size = 0;
    qint64 received = 0;
    qint64 sentAtCancel = 0; // slow: what the session had handed to the port
    qint64 afterCancel = 0;  // slow: bytes the reader got after the cancel
    double quietMs = 0;      // slow: cancel to the last byte on the line
    bool ok = false;
    QString why;
};

Transfer sendOnce(const QString &path, qint64 size, bool slow, double slowSeconds,
                  bench::StubHost &host) {
    Transfer t;
    t.size = size;
    bench::Pty pty(true);
    PortMap::setCurrent({{1, pty.slave}});
    MDIChild1 *w = bench::openWindow(host);
    ::malloc_trim(0); // what earlier transfers freed is not counted as room here
    t.before = bench::rssKiB();

    QEventLoop loop;
    qint64 endedSent = -1;
    QString endedWhy;
    FileSender sender(w->session());
    QObject::connect(&sender, &FileSender::ended, w,
                     [&](qint64 sent, qint64, const QString &why, bool) {
                         endedSent = sent;
                         endedWhy = why;
                     });
    Reader reader;
    reader.fd = pty.master;
    reader.slow = slow;
    reader.expect = slow ? -1 : size;
    reader.done = [&loop] {
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    };
    Sampler sampler;
    sampler.start();
    QElapsedTimer clock;
    clock.start();
    std::thread rt([&] { reader.run(clock); });
    const double c0 = bench::cpuSeconds(RUSAGE_THREAD);
    QString why;
    if (!sender.start(path, &why)) {
        std::fprintf(stderr, "sendFile failed: %s\n", qPrintable(why));
        std::exit(2);
    }
    qint64 cancelNs = 0, gotAtCancel = 0;
    if (slow) {
        QTimer::singleShot(int(slowSeconds * 1000), w, [&] {
            t.sentAtCancel = sender.sentBytes();
            gotAtCancel = reader.got;
            sender.cancel();
            cancelNs = clock.nsecsElapsed();
            reader.stop = true;
        });
    }
    QTimer::singleShot(600000, &loop, &QEventLoop::quit); // a stuck run ends
    loop.exec();
    t.seconds = clock.nsecsElapsed() / 1e9;
    t.uiCpu = bench::cpuSeconds(RUSAGE_THREAD) - c0;
    reader.stop = true;
    rt.join();
    QCoreApplication::processEvents();
    sampler.finish();
    t.peak = sampler.peak;
    t.after = bench::rssKiB();
    t.received = reader.got;

    if (reader.firstBad >= 0)
        t.why = QStringLiteral("byte %1 differs").arg(reader.firstBad.load());
    else if (!slow && t.received != size)
        t.why = QStringLiteral("%1 of %2 bytes arrived").arg(t.received).arg(size);
    else if (!slow && (endedSent != size || !endedWhy.isEmpty()))
        t.why =
            QStringLiteral("the send ended at %1: %2").arg(QString::number(endedSent), endedWhy);
    else if (slow && (endedSent != t.sentAtCancel || !endedWhy.isEmpty()))
        t.why = QStringLiteral("the cancel ended at %1 of %2: %3")
                    .arg(QString::number(endedSent), QString::number(t.sentAtCancel), endedWhy);
    else if (slow && t.received != t.sentAtCancel)
        t.why = QStringLiteral("%1 bytes arrived, %2 were handed to the port")
                    .arg(t.received)
                    .arg(t.sentAtCancel);
    t.ok = t.why.isEmpty();
    if (slow) {
        t.afterCancel = t.received - gotAtCancel;
        t.quietMs = std::max<qint64>(0, reader.lastByteNs - cancelNs) / 1e6;
    }
    delete w;
    QCoreApplication::processEvents();
    return t;
}

void printTransfer(const char *label, const Transfer &t) {
    const double mib = t.size / 1048576.0;
    std::printf("  %-22s %7.1f MiB/s  UI cpu %6.2f ms/MiB  rss before %6.1f  peak %6.1f  after "
                "%6.1f MiB  growth %+6.2f MiB  (%d)%s%s\n",
                label, t.received / 1048576.0 / t.seconds,
                t.uiCpu * 1000 * 1048576.0 / std::max<qint64>(1, t.received), t.before / 1024.0,
                t.peak / 1024.0, t.after / 1024.0, (t.peak - t.before) / 1024.0, int(mib),
                t.ok ? "" : "  FAILED: ", qPrintable(t.why));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = int(bench::argValue(argc, argv, "--runs", 5));
    const double slowSeconds = bench::argValue(argc, argv, "--slow-seconds", 3);
    QByteArray sizeList = "10,100";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--sizes") == 0)
            sizeList = argv[i + 1];
    std::vector<qint64> sizes;
    for (const QByteArray &s : sizeList.split(','))
        if (s.toLongLong() > 0)
            sizes.push_back(s.toLongLong() * 1024 * 1024);
    bench::StubHost host;

    QTemporaryDir dir;
    std::vector<QString> files;
    for (qint64 size : sizes) {
        files.push_back(dir.filePath(QStringLiteral("send-%1").arg(size)));
        if (!makeFile(files.back(), size)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(files.back()));
            return 2;
        }
    }
    std::printf("bench_sendfile: %d runs (+1 warm-up); fast reader per size, then a reader of "
                "4 KiB/ms cancelled after %.0f s\n",
                runs, slowSeconds);
    std::vector<std::vector<double>> rate(sizes.size()), growth(sizes.size()), after(sizes.size()),
        uiCpu(sizes.size());
    std::vector<double> slowGrowth, slowAfter, slowTail, slowQuiet;
    bool allOk = true;
    for (int r = 0; r <= runs; ++r) {
        std::printf("run %d%s\n", r, r == 0 ? " (warm-up)" : "");
        for (size_t s = 0; s < sizes.size(); ++s) {
            const Transfer t = sendOnce(files[s], sizes[s], false, 0, host);
            printTransfer("fast reader", t);
            allOk = allOk && t.ok;
            if (r == 0)
                continue;
            rate[s].push_back(t.received / 1048576.0 / t.seconds);
            growth[s].push_back((t.peak - t.before) / 1024.0);
            after[s].push_back((t.after - t.before) / 1024.0);
            uiCpu[s].push_back(t.uiCpu * 1000 * 1048576.0 / std::max<qint64>(1, t.received));
        }
        const Transfer t = sendOnce(files.back(), sizes.back(), true, slowSeconds, host);
        printTransfer("slow reader, cancelled", t);
        std::printf("  %-22s %lld bytes handed to the port before the cancel, %lld arrived "
                    "after it, line quiet %.0f ms after it\n",
                    "", qint64(t.sentAtCancel), qint64(t.afterCancel), t.quietMs);
        allOk = allOk && t.ok;
        if (r == 0)
            continue;
        slowGrowth.push_back((t.peak - t.before) / 1024.0);
        slowAfter.push_back((t.after - t.before) / 1024.0);
        slowTail.push_back(t.afterCancel / 1048576.0);
        slowQuiet.push_back(t.quietMs);
    }
    std::printf("\n");
    double worst = 0;
    for (size_t s = 0; s < sizes.size(); ++s) {
        const QByteArray name = QByteArray::number(sizes[s] / 1024 / 1024) + " MiB, ";
        bench::printStats((name + "fast reader").constData(), rate[s], "MiB/s");
        bench::printStats((name + "UI thread CPU").constData(), uiCpu[s], "ms/MiB");
        bench::printStats((name + "peak growth").constData(), growth[s], "MiB");
        bench::printStats((name + "growth after").constData(), after[s], "MiB");
        worst = std::max(worst, bench::stats(growth[s]).max);
    }
    bench::printStats("slow, cancelled: peak growth", slowGrowth, "MiB");
    bench::printStats("slow, cancelled: growth after", slowAfter, "MiB");
    bench::printStats("slow: arrived after the cancel", slowTail, "MiB");
    bench::printStats("slow: cancel to quiet line", slowQuiet, "ms");
    worst = std::max(worst, bench::stats(slowGrowth).max);
    std::printf("targets: growth %s (largest %.2f MiB, target < 6), data %s\n",
                worst < 6 ? "met" : "MISSED", worst, allOk ? "ok" : "FAILED");
    return allOk ? 0 : 1;
}

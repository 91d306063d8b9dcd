// The capture writer alone: what handing received bytes to it costs the thread
// that receives (the GUI thread in the program), and what the writer thread
// costs per MiB, for a raw capture and a text log of all byte values.
//
//   bench_capture [MiB] [MiB/s]
//
// hands the bytes over as fast as it can, or at the rate given (as a port
// window on a fast line would), then times the formatter alone (below).
//
// `bench_capture formatter [MiB] [runs]`: the text log's formatter alone,
// without the writer thread, the queue or the file: MiB of input per second
// on all byte values 0..255 (and on random bytes and on text), the formatter
// the program uses beside the one it replaced (a verbatim copy kept in
// tests/capture/oldlogformatter.h), the two taking turns in every run. The
// default run ends with it (8 MiB, 7 runs).
//
// `bench_capture frozen [bytes] [seconds]`: memory per queued byte when the
// capture file's disk has stopped answering (a FUSE server stopped with
// SIGSTOP; needs root) and the bytes come one a read: each with a clock
// reading of its own (the costliest case, `bytes` of them), and at 7000 a
// second on the real clock for `seconds` (a slow line read byte by byte).
#include "benchutil.h"

#include "capture/capturewriter.h"
#include "capture/logformat.h"
#include "tests/capture/oldlogformatter.h"
#include "tests/support/frozenfuse.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

// RSS growth in bytes per byte queued onto the frozen file; -1 when it failed.
double frozenRun(CaptureWriter::Format format, long bytes, int rate) {
    std::optional<FrozenFuse> fuse(std::in_place);
    if (!fuse->ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(fuse->why()));
        return -1;
    }
    std::atomic<qint64> now = QDateTime::currentMSecsSinceEpoch();
    CaptureWriter w;
    if (!rate)
        w.setClocks({[&now] { return now.load(); }, [&now] { return now.load(); }});
    QString failure;
    QObject::connect(&w, &CaptureWriter::refused,
                     [&](const SerialError &why) { failure = why.message; });
    QObject::connect(&w, &CaptureWriter::failed,
                     [&](const SerialError &why, qint64) { failure = why.message; });
    w.start(fuse->file(), format);
    w.received("hello\n", 6);
    const QByteArray native = QFile::encodeName(fuse->file());
    for (;;) { // until the first bytes are on the file
        QCoreApplication::processEvents();
        struct stat st {};
        if (!failure.isEmpty() || (::stat(native.constData(), &st) == 0 && st.st_size > 0))
            break;
        QThread::msleep(5);
    }
    fuse->freeze();
    ::malloc_trim(0);
    const long before = bench::rssKiB();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < bytes && w.isRunning(); ++i) {
        if (rate)
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
        else
            ++now;
        const char c = char('a' + i % 26);
        w.received(&c, 1);
    }
    const long after = bench::rssKiB();
    QCoreApplication::processEvents();
    if (!failure.isEmpty() || !w.isRunning()) {
        std::fprintf(stderr, "the capture stopped: %s\n", qPrintable(failure));
        return -1;
    }
    fuse.reset(); // the server goes: the write waiting for it fails
    w.stop();
    CaptureWriter::finishAll(std::chrono::seconds(10));
    return double(after - before) * 1024 / double(bytes);
}

int frozen(int argc, char **argv) {
    const long bytes = argc > 2 ? std::atol(argv[2]) : 1000000;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    const int rate = 7000;
    for (const auto format : {CaptureWriter::Format::Raw, CaptureWriter::Format::Log}) {
        const char *name = format == CaptureWriter::Format::Raw ? "raw" : "log";
        const double own = frozenRun(format, bytes, 0);
        const double slow = frozenRun(format, long(rate) * seconds, rate);
        if (own < 0 || slow < 0)
            return 1;
        std::printf("capture %s onto a frozen file, one byte a read:\n", name);
        std::printf("  %ld bytes, each its own clock reading: %.1f bytes RSS per queued byte\n",
                    bytes, own);
        std::printf("  %d bytes/s for %d s on the real clock:  %.1f bytes RSS per queued byte\n",
                    rate, seconds, slow);
    }
    return 0;
}

long minorFaults(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    return ru.ru_minflt;
}

// Seconds the formatter F takes for `input`, fed as the writer feeds it: in
// pieces of 4 KiB, a new moment every 16 of them, the text written out (here:
// dropped) whenever a slice of 256 KiB has gathered.
template <typename F, typename D> double formatSeconds(const QByteArray &input, D rx) {
    F f;
    QByteArray out;
    out.reserve(CaptureWriter::kSliceBytes + 2 * LogFormatter::kMaxChars);
    LogTime at{QDateTime::currentMSecsSinceEpoch(), 0};
    qint64 check = 0;
    QElapsedTimer clock;
    clock.start();
    for (qsizetype i = 0, n = 0; i < input.size(); i += 4096, ++n) {
        if (n % 16 == 15) {
            at.wallMs += 1;
            at.monoMs += 1;
        }
        f.feed(rx, input.constData() + i, qMin<qsizetype>(4096, input.size() - i), at, out);
        if (out.size() >= CaptureWriter::kSliceBytes) {
            check += uchar(out[out.size() - 1]);
            out.resize(0);
        }
    }
    f.flushAll(out);
    const double s = double(clock.nsecsElapsed()) / 1e9;
    check += out.size();
    if (check == 42) // keeps the output alive
        std::printf(" ");
    return s;
}

int formatter(int mib, int runs) {
    const qsizetype size = qsizetype(mib) * 1024 * 1024;
    QRandomGenerator rng(1);
    struct Input {
        const char *name;
        QByteArray bytes;
    };
    Input inputs[] = {{"all byte values 0..255", QByteArray(size, Qt::Uninitialized)},
                      {"random bytes", QByteArray(size, Qt::Uninitialized)},
                      {"text, a line every ~70 bytes", QByteArray(size, Qt::Uninitialized)}};
    for (qsizetype i = 0; i < size; ++i) {
        inputs[0].bytes[i] = char(i & 0xFF);
        inputs[1].bytes[i] = char(rng.bounded(256));
        inputs[2].bytes[i] = rng.bounded(70) == 0 ? '\n' : char(0x20 + rng.bounded(0x5F));
    }
    // Both must agree, or the figures compare different work.
    for (const Input &in : inputs) {
        OldLogFormatter o;
        LogFormatter n;
        QByteArray a, b;
        o.feed(OldLogFormatter::Direction::Rx, in.bytes.constData(), in.bytes.size(), {}, a);
        n.feed(LogFormatter::Direction::Rx, in.bytes.constData(), in.bytes.size(), {}, b);
        o.flushAll(a);
        n.flushAll(b);
        if (a != b) {
            std::fprintf(stderr, "the formatters differ on %s\n", in.name);
            return 1;
        }
    }
    std::printf("log formatter alone, %d MiB in 4 KiB pieces, %d runs, old and new taking turns\n",
                mib, runs);
    for (const Input &in : inputs) {
        std::vector<double> oldRate, newRate, ratio;
        for (int r = 0; r < runs; ++r) {
            const double o =
                formatSeconds<OldLogFormatter>(in.bytes, OldLogFormatter::Direction::Rx);
            const double n = formatSeconds<LogFormatter>(in.bytes, LogFormatter::Direction::Rx);
            oldRate.push_back(mib / o);
            newRate.push_back(mib / n);
            ratio.push_back(o / n);
        }
        std::printf("  %s\n", in.name);
        bench::printStats("    old formatter", oldRate, "MiB/s");
        bench::printStats("    new formatter", newRate, "MiB/s");
        bench::printStats("    new/old (target >= 2)", ratio, "");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "frozen") == 0)
        return frozen(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "formatter") == 0)
        return formatter(argc > 2 ? std::atoi(argv[2]) : 8, argc > 3 ? std::atoi(argv[3]) : 7);
    // Handed over far faster than any line delivers: more than the queue's
    // bound (32 MiB) would stop the capture as a disk that cannot keep up.
    // With a rate (MiB/s), paced as a port window on a fast line would be.
    const int mib = argc > 1 ? std::atoi(argv[1]) : 32;
    const double rate = argc > 2 ? std::atof(argv[2]) : 0;
    const int runs = 5;
    QByteArray chunk(4096, '\0'); // a typical read from a tty
    for (qsizetype i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i % 256);
    const qint64 chunks = qint64(mib) * 1024 * 1024 / chunk.size();

    for (const auto format : {CaptureWriter::Format::Raw, CaptureWriter::Format::Log}) {
        const char *name = format == CaptureWriter::Format::Raw ? "raw" : "log";
        std::vector<double> handMs, totalMs, wallMs, handFaults, totalFaults;
        for (int r = 0; r < runs; ++r) {
            QTemporaryDir dir;
            CaptureWriter w;
            bool failed = false;
            QObject::connect(&w, &CaptureWriter::failed, [&](const SerialError &why, qint64) {
                std::fprintf(stderr, "%s\n", qPrintable(why.message));
                failed = true;
            });
            QObject::connect(&w, &CaptureWriter::refused, [&](const SerialError &why) {
                std::fprintf(stderr, "%s\n", qPrintable(why.message));
                failed = true;
            });
            w.start(dir.filePath(QStringLiteral("cap")), format);
            const double cpu0 = bench::cpuSeconds(RUSAGE_SELF);
            const double thread0 = bench::cpuSeconds(RUSAGE_THREAD);
            const long faults0 = minorFaults(RUSAGE_SELF),
                       threadFaults0 = minorFaults(RUSAGE_THREAD);
            QElapsedTimer wall;
            wall.start();
            const auto begin = std::chrono::steady_clock::now();
            for (qint64 i = 0; i < chunks; ++i) {
                if (rate > 0 && i % 16 == 0) // 64 KiB at a time
                    std::this_thread::sleep_until(
                        begin +
                        std::chrono::microseconds(qint64(double(i) * 4096 / (rate * 1.048576))));
                w.received(chunk.constData(), chunk.size());
                // Paced as a fast line delivers: the queue must never fill.
                if (i % 256 == 255)
                    QCoreApplication::processEvents();
            }
            const double hand = bench::cpuSeconds(RUSAGE_THREAD) - thread0;
            const long handFaultCount = minorFaults(RUSAGE_THREAD) - threadFaults0;
            w.stop();
            CaptureWriter::finishAll(std::chrono::minutes(2)); // closed
            const double total = bench::cpuSeconds(RUSAGE_SELF) - cpu0;
            handFaults.push_back(double(handFaultCount) / mib);
            totalFaults.push_back(double(minorFaults(RUSAGE_SELF) - faults0) / mib);
            wallMs.push_back(double(wall.elapsed()) / mib);
            handMs.push_back(hand * 1000 / mib);
            totalMs.push_back(total * 1000 / mib);
            QCoreApplication::processEvents();
            if (failed)
                return 1;
        }
        if (rate > 0)
            std::printf("capture %s, %d MiB of all byte values in 4 KiB chunks at %.0f MiB/s\n",
                        name, mib, rate);
        else
            std::printf("capture %s, %d MiB of all byte values in 4 KiB chunks\n", name, mib);
        bench::printStats("  receiving thread CPU per MiB", handMs, "ms");
        bench::printStats("  process CPU per MiB (with writer)", totalMs, "ms");
        bench::printStats("  wall time per MiB until closed", wallMs, "ms");
        bench::printStats("  page faults per MiB, receiving", handFaults, "");
        bench::printStats("  page faults per MiB, process", totalFaults, "");
    }
    // Last: its large buffers would move glibc's trim threshold for the rest.
    return formatter(8, 7);
}

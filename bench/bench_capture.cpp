// The capture writer alone: what handing received bytes to it costs the thread
// that receives (the GUI thread in the program), and what the writer thread
// costs per MiB, for a raw capture and a text log of all byte values.
//
// `bench_capture frozen [bytes] [seconds]`: memory per queued byte when the
// capture file's disk has stopped answering (a FUSE server stopped with
// SIGSTOP; needs root) and the bytes come one a read: each with a clock
// reading of its own (the costliest case, `bytes` of them), and at 7000 a
// second on the real clock for `seconds` (a slow line read byte by byte).
#include "benchutil.h"

#include "capture/capturewriter.h"
#include "tests/support/frozenfuse.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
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
    QObject::connect(&w, &CaptureWriter::refused, [&](const QString &why) { failure = why; });
    QObject::connect(&w, &CaptureWriter::failed,
                     [&](const QString &why, qint64) { failure = why; });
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

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "frozen") == 0)
        return frozen(argc, argv);
    // Handed over far faster than any line delivers: more than the queue's
    // bound (32 MiB) would stop the capture as a disk that cannot keep up.
    const int mib = argc > 1 ? std::atoi(argv[1]) : 32;
    const int runs = 5;
    QByteArray chunk(4096, '\0'); // a typical read from a tty
    for (qsizetype i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i % 256);
    const qint64 chunks = qint64(mib) * 1024 * 1024 / chunk.size();

    for (const auto format : {CaptureWriter::Format::Raw, CaptureWriter::Format::Log}) {
        const char *name = format == CaptureWriter::Format::Raw ? "raw" : "log";
        std::vector<double> handMs, totalMs, wallMs;
        for (int r = 0; r < runs; ++r) {
            QTemporaryDir dir;
            CaptureWriter w;
            bool failed = false;
            QObject::connect(&w, &CaptureWriter::failed, [&](const QString &why, qint64) {
                std::fprintf(stderr, "%s\n", qPrintable(why));
                failed = true;
            });
            QObject::connect(&w, &CaptureWriter::refused, [&](const QString &why) {
                std::fprintf(stderr, "%s\n", qPrintable(why));
                failed = true;
            });
            w.start(dir.filePath(QStringLiteral("cap")), format);
            const double cpu0 = bench::cpuSeconds(RUSAGE_SELF);
            const double thread0 = bench::cpuSeconds(RUSAGE_THREAD);
            QElapsedTimer wall;
            wall.start();
            for (qint64 i = 0; i < chunks; ++i) {
                w.received(chunk.constData(), chunk.size());
                // Paced as a fast line delivers: the queue must never fill.
                if (i % 256 == 255)
                    QCoreApplication::processEvents();
            }
            const double hand = bench::cpuSeconds(RUSAGE_THREAD) - thread0;
            w.stop();
            CaptureWriter::finishAll(std::chrono::minutes(2)); // closed
            const double total = bench::cpuSeconds(RUSAGE_SELF) - cpu0;
            wallMs.push_back(double(wall.elapsed()) / mib);
            handMs.push_back(hand * 1000 / mib);
            totalMs.push_back(total * 1000 / mib);
            QCoreApplication::processEvents();
            if (failed)
                return 1;
        }
        std::printf("capture %s, %d MiB of all byte values in 4 KiB chunks\n", name, mib);
        bench::printStats("  receiving thread CPU per MiB", handMs, "ms");
        bench::printStats("  process CPU per MiB (with writer)", totalMs, "ms");
        bench::printStats("  wall time per MiB until closed", wallMs, "ms");
    }
    return 0;
}

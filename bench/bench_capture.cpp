// The capture writer alone: what handing received bytes to it costs the thread
// that receives (the GUI thread in the program), and what the writer thread
// costs per MiB, for a raw capture and a text log of all byte values.
#include "benchutil.h"

#include "capture/capturewriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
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
            if (!w.start(dir.filePath(QStringLiteral("cap")), format))
                return 1;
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

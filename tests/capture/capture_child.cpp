// Captures a steady stream (byte i of the stream is i % 256) to the file named on
// the command line and tells on stdout, after every hand-over, how many bytes it
// has handed to the writer so far. It runs until it is killed.
#include "capture/capturewriter.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const auto format =
        qstrcmp(argv[1], "raw") == 0 ? CaptureWriter::Format::Raw : CaptureWriter::Format::Log;
    CaptureWriter writer;
    QObject::connect(&writer, &CaptureWriter::refused, &app, [](const SerialError &reason) {
        std::fprintf(stderr, "%s\n", qPrintable(reason.message));
        std::exit(1);
    });
    QObject::connect(&writer, &CaptureWriter::failed, &app, [](const SerialError &reason, qint64) {
        std::fprintf(stderr, "%s\n", qPrintable(reason.message));
        std::exit(1);
    });
    writer.start(QString::fromLocal8Bit(argv[2]), format);
    QByteArray stream(256 * 64, '\0');
    for (qsizetype i = 0; i < stream.size(); ++i)
        stream[i] = char(i % 256);
    qint64 handed = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        // Chunks of changing sizes, as a port delivers them.
        for (const qsizetype size : {1000, 3000, 4192}) {
            const qsizetype at = handed % 256;
            writer.received(stream.constData() + at, size);
            handed += size;
        }
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(handed));
        if (::write(STDOUT_FILENO, line, size_t(n)) != n)
            std::exit(1);
    });
    tick.start(2);
    return app.exec();
}

// Receive throughput: a port window on a pseudo-terminal against a bare
// poll()+read() loop on the same kind of pty, side by side in one run; the
// window plain, and with a raw capture and a text log capture running.
//
//   bench_receive [--runs 5] [--mib 32] [--capture none,raw,log]
//
// A writer thread pushes 0..255 repeating into the master as fast as the
// kernel takes it; the reader is either the bare loop (what `cat` does: read
// and throw away) or the whole receive path of an MDIChild1 (device read,
// display conversion, history, box, lights, and the capture when one runs).
// Each window transfer has a bare transfer of its own just before it. A
// capture goes to a file in a temporary directory ($TMPDIR) and is checked
// afterwards: a raw capture byte for byte, a text log by decoding its lines
// back into the stream.

#include "benchutil.h"
#include "benchwindow.h"

#include "capture/logformat.h"
#include "portwin/display.h"
#include "portwin/displaybox.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>

#include <malloc.h>
#include <poll.h>

namespace {

enum class Mode { Plain, Raw, Log };

const char *modeName(Mode m) {
    return m == Mode::Plain ? "no capture" : m == Mode::Raw ? "raw capture" : "log capture";
}

struct Result {
    double seconds = 0;    // first byte written to last byte received
    double closeMs = 0;    // stopping the capture: the rest written and the file closed
    double cpuThread = 0;  // the reading (UI) thread while receiving
    double cpuProgram = 0; // every thread but the feeding one, until the file is closed
    bool ok = false;
};

// What the capture file says against what was sent.
struct CaptureCheck {
    bool ok = true;
    qint64 bytes = 0; // data bytes found in the file
    qint64 lines = 0; // text log: RX lines
    qint64 events = 0;
    QString why;
};

Result bareLoop(qint64 total, const QByteArray &block) {
    bench::Pty pty(true);
    const int fd =
        ::open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open slave");
        std::exit(2);
    }
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);

    Result r;
    std::vector<char> buf(64 * 1024);
    const double c0 = bench::cpuSeconds(RUSAGE_THREAD), p0 = bench::cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    double feederCpu = 0;
    std::thread writer([&] { bench::feedCounted(pty.master, total, block, &feederCpu); });
    qint64 got = 0;
    uchar last = 0;
    while (got < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            got += n;
            last = uchar(buf[size_t(n - 1)]);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    r.seconds = clock.nsecsElapsed() / 1e9;
    r.cpuThread = bench::cpuSeconds(RUSAGE_THREAD) - c0;
    writer.join();
    r.cpuProgram = bench::cpuSeconds(RUSAGE_SELF) - p0 - feederCpu;
    r.ok = got == total && last == uchar((total - 1) & 0xFF);
    ::close(fd);
    return r;
}

// A raw capture holds the stream itself.
CaptureCheck checkRaw(const QString &path, qint64 total) {
    CaptureCheck c;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        c.ok = false;
        c.why = f.errorString();
        return c;
    }
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buf.data(), buf.size());
        if (n <= 0)
            break;
        for (qint64 i = 0; i < n && c.ok; ++i)
            if (uchar(buf[i]) != uchar((c.bytes + i) & 0xFF)) {
                c.ok = false;
                c.why = QStringLiteral("byte %1 differs").arg(c.bytes + i);
            }
        c.bytes += n;
    }
    if (c.ok && c.bytes != total) {
        c.ok = false;
        c.why = QStringLiteral("%1 bytes instead of %2").arg(c.bytes).arg(total);
    }
    return c;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A text log: every line stamped, in order, RX lines decoding back into the
// stream with each byte in its one allowed form.
CaptureCheck checkLog(const QString &path, qint64 total) {
    CaptureCheck c;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        c.ok = false;
        c.why = f.errorString();
        return c;
    }
    const auto bad = [&c](const QString &why) {
        c.ok = false;
        c.why = QStringLiteral("line %1: %2").arg(QString::number(c.lines + c.events + 1), why);
    };
    QByteArray lastStamp;
    while (c.ok && !f.atEnd()) {
        QByteArray line = f.readLine();
        if (!line.endsWith('\n')) {
            bad(QStringLiteral("not ended"));
            break;
        }
        line.chop(1);
        static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd";
        bool stamped = line.size() >= 27;
        for (int i = 0; stamped && i < 23; ++i)
            stamped = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
        if (!stamped) {
            bad(QStringLiteral("no stamp"));
            break;
        }
        const QByteArray stamp = line.left(23);
        if (stamp < lastStamp) {
            bad(QStringLiteral("stamp goes back"));
            break;
        }
        lastStamp = stamp;
        const QByteArray kind = line.mid(23, 4);
        if (kind == " -- ") {
            ++c.events;
            continue;
        }
        if (kind != " RX ") {
            bad(QStringLiteral("neither RX nor an event"));
            break;
        }
        ++c.lines;
        QByteArray form;
        for (qsizetype i = 27; i < line.size();) {
            const qsizetype start = i;
            uchar b;
            if (line[i] == '<') {
                const int hi = i + 3 < line.size() ? hexDigit(line[i + 1]) : -1;
                const int lo = hi >= 0 ? hexDigit(line[i + 2]) : -1;
                if (lo < 0 || line[i + 3] != '>') {
                    bad(QStringLiteral("broken <XX> group"));
                    break;
                }
                b = uchar(hi * 16 + lo);
                i += 4;
            } else {
                b = uchar(line[i]);
                i += 1;
            }
            form.clear();
            LogFormatter::appendForm(b, form);
            if (QByteArrayView(form) != QByteArrayView(line).sliced(start, i - start)) {
                bad(QStringLiteral("byte %1 not in its own form").arg(c.bytes));
                break;
            }
            if (b != uchar(c.bytes & 0xFF)) {
                bad(QStringLiteral("byte %1 differs").arg(c.bytes));
                break;
            }
            ++c.bytes;
        }
    }
    if (c.ok && c.bytes != total) {
        c.ok = false;
        c.why = QStringLiteral("%1 bytes instead of %2").arg(c.bytes).arg(total);
    }
    return c;
}

Result portWindow(qint64 total, const QByteArray &block, bench::StubHost &host, Mode mode,
                  long *rssAfter, bool *tailOk, CaptureCheck *capture) {
    bench::Pty pty(true);
    PortMap::setCurrent({{1, pty.slave}});
    MDIChild1 *w = bench::openWindow(host);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capture"));
    QString captureFailure;
    if (mode != Mode::Plain) {
        QObject::connect(w->capture(), &PortCapture::refused, w,
                         [](const QString &, const QString &why) {
                             std::fprintf(stderr, "startCapture failed: %s\n", qPrintable(why));
                             std::exit(2);
                         });
        w->capture()->start(path, mode == Mode::Raw ? CaptureWriter::Format::Raw
                                                    : CaptureWriter::Format::Log);
        QObject::connect(
            w->capture(), &PortCapture::failed, w, [&](const QString &cause, qint64 lost) {
                captureFailure =
                    QStringLiteral("%1 (%2 bytes not written)").arg(cause, QString::number(lost));
            });
    }

    auto *counter = new bench::RxCounter(w->comm(), w);
    QEventLoop loop;
    QObject::connect(w->comm(), &SerialComm::OnComm, counter, [&] {
        if (counter->total >= total)
            loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit); // a stuck run ends

    Result r;
    const double c0 = bench::cpuSeconds(RUSAGE_THREAD), p0 = bench::cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    double feederCpu = 0;
    std::thread writer([&] { bench::feedCounted(pty.master, total, block, &feederCpu); });
    loop.exec();
    r.seconds = clock.nsecsElapsed() / 1e9;
    r.cpuThread = bench::cpuSeconds(RUSAGE_THREAD) - c0;
    writer.join();
    QCoreApplication::processEvents(); // the last paint
    *rssAfter = bench::rssKiB();       // with what the capture still holds queued
    QElapsedTimer closing;
    closing.start();
    w->capture()->stop(); // returns at once: the writer finishes alone
    CaptureWriter::finishAll(std::chrono::minutes(2));
    r.closeMs = closing.nsecsElapsed() / 1e6;
    r.cpuProgram = bench::cpuSeconds(RUSAGE_SELF) - p0 - feederCpu;

    // The box shows the tail of the whole stream.
    QByteArray tailBytes;
    for (qint64 i = std::max<qint64>(0, total - 4096); i < total; ++i)
        tailBytes.append(char(uchar(i & 0xFF)));
    const QString expect = DisplayText::boxTail(
        DisplayText::tailDisplay(tailBytes, DisplayText::kHistoryLimit), w->state().nRxVisible);
    *tailOk = w->receiveBox()->text() == expect && !expect.isEmpty();
    r.ok = counter->total == total;
    delete w;
    QCoreApplication::processEvents();

    if (mode == Mode::Raw)
        *capture = checkRaw(path, total);
    else if (mode == Mode::Log)
        *capture = checkLog(path, total);
    if (!captureFailure.isEmpty()) {
        capture->ok = false;
        capture->why = captureFailure;
    }
    return r;
}

std::vector<Mode> modesFrom(int argc, char **argv) {
    QByteArray list = "none,raw,log";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--capture") == 0)
            list = argv[i + 1];
    std::vector<Mode> modes;
    for (const QByteArray &m : list.split(',')) {
        if (m == "none")
            modes.push_back(Mode::Plain);
        else if (m == "raw")
            modes.push_back(Mode::Raw);
        else if (m == "log")
            modes.push_back(Mode::Log);
        else {
            std::fprintf(stderr, "--capture takes none, raw and log, comma-separated\n");
            std::exit(2);
        }
    }
    return modes;
}

struct Figures {
    std::vector<double> bare, win, ratio, bareCpu, winCpu, winCpuAll, closeMs, rss;
};

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = int(bench::argValue(argc, argv, "--runs", 5));
    const double mib = bench::argValue(argc, argv, "--mib", 32);
    const std::vector<Mode> modes = modesFrom(argc, argv);
    const qint64 total = qint64(mib * 1024 * 1024);
    const QByteArray block = bench::patternBlock();
    bench::StubHost host;

    std::printf("bench_receive: %.0f MiB per transfer, %d runs (+1 warm-up); in each run, per "
                "mode, a bare loop then a port window\n",
                mib, runs);
    std::vector<Figures> fig(modes.size());
    bool allOk = true;
    for (int i = 0; i <= runs; ++i) {
        for (size_t m = 0; m < modes.size(); ++m) {
            const Result b = bareLoop(total, block);
            long rssKiB = 0;
            bool tailOk = false;
            CaptureCheck cap;
            const Result p = portWindow(total, block, host, modes[m], &rssKiB, &tailOk, &cap);
            // What one transfer freed goes back, so that the next one's VmRSS
            // shows what that window (and its capture queue) holds.
            ::malloc_trim(0);
            const bool ok = b.ok && p.ok && tailOk && cap.ok;
            allOk = allOk && ok;
            QString capText;
            if (modes[m] == Mode::Raw)
                capText = QStringLiteral("  file %1 B").arg(cap.bytes);
            else if (modes[m] == Mode::Log)
                capText = QStringLiteral("  file %1 lines").arg(cap.lines);
            if (!cap.ok)
                capText += QStringLiteral("  CAPTURE CHECK FAILED: ") + cap.why;
            std::printf("  run %d%s %-11s: bare %7.1f MiB/s  window %7.1f MiB/s  ratio %.3f  UI "
                        "cpu %.2f ms/MiB  program %.2f ms/MiB  close %.0f ms  rss %.1f MB%s%s\n",
                        i, i == 0 ? " (warm-up)" : "", modeName(modes[m]), mib / b.seconds,
                        mib / p.seconds, b.seconds / p.seconds, p.cpuThread * 1000 / mib,
                        p.cpuProgram * 1000 / mib, p.closeMs, rssKiB / 1024.0, qPrintable(capText),
                        ok || !cap.ok ? "" : "  DATA CHECK FAILED");
            std::fflush(stdout);
            if (i == 0)
                continue;
            Figures &f = fig[m];
            f.bare.push_back(mib / b.seconds);
            f.win.push_back(mib / p.seconds);
            f.ratio.push_back(b.seconds / p.seconds);
            f.bareCpu.push_back(b.cpuThread * 1000 / mib);
            f.winCpu.push_back(p.cpuThread * 1000 / mib);
            f.winCpuAll.push_back(p.cpuProgram * 1000 / mib);
            f.closeMs.push_back(p.closeMs);
            f.rss.push_back(rssKiB / 1024.0);
        }
    }
    bool targetsMet = true;
    for (size_t m = 0; m < modes.size(); ++m) {
        const Figures &f = fig[m];
        std::printf("\n%s\n", modeName(modes[m]));
        bench::printStats("bare read loop", f.bare, "MiB/s");
        bench::printStats("port window", f.win, "MiB/s");
        bench::printStats("ratio window/bare (target >= 0.8)", f.ratio, "");
        bench::printStats("bare cpu (reader thread)", f.bareCpu, "ms/MiB");
        bench::printStats("window cpu (UI thread)", f.winCpu, "ms/MiB");
        bench::printStats("window cpu (program, all threads)", f.winCpuAll, "ms/MiB");
        if (modes[m] != Mode::Plain)
            bench::printStats("stopping the capture", f.closeMs, "ms");
        bench::printStats("VmRSS after transfer (target <80)", f.rss, "MiB");
        const bool met = bench::stats(f.ratio).median >= 0.8 && bench::stats(f.rss).max < 80;
        targetsMet = targetsMet && met;
    }
    std::printf("targets: %s, data %s\n", targetsMet ? "met" : "MISSED", allOk ? "ok" : "FAILED");
    return allOk ? 0 : 1;
}

// A network port through ser2net on 127.0.0.1: receive rate of a port window
// against a bare reader of the same ser2net (a raw TCP accepter, read in a
// loop), side by side in one run; then key-to-far-line latency.
// First, two storms from a hostile server that never reads what we send: the
// process's peak resident memory and the longest stall of its event loop.
//
//   bench_rfc2217 [--runs 5] [--mib 16] [--keys 300] [--will-mib 600] [--signature-mib 60]
//                 [--storms-only 1]
//
// A writer thread pushes 0..255 repeating into the far pty's master; ser2net
// reads the slave and sends it on, Telnet-escaped (RFC 2217) or raw.

#include "benchutil.h"
#include "benchwindow.h"

#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"
#include "tests/support/ser2net.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Everything on the master within ms (non-blocking master).
QByteArray drain(int master, int ms) {
    QByteArray out;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return out;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, n);
    }
}

int dialRaw(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("connect raw accepter");
        std::exit(2);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ser2net opens the device once a client came; a byte through it shows it has.
bool rawReady(int fd, int master) {
    for (int i = 0; i < 50; ++i) {
        if (::send(fd, "!", 1, MSG_NOSIGNAL) != 1)
            return false;
        if (drain(master, 100).contains('!'))
            return true;
    }
    return false;
}

struct Result {
    double seconds = 0;
    double cpuThread = 0;
    bool ok = false;
};

// A raw connection ser2net has opened the device for. Right after the last
// client left it may still be closing the device and turn the next one away.
int dialReady(quint16 port, int master) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = dialRaw(port);
        if (rawReady(fd, master))
            return fd;
        ::close(fd);
        QTest::qWait(100);
    }
    return -1;
}

Result bare(quint16 port, int master, qint64 total, const QByteArray &block) {
    Result r;
    const int fd = dialReady(port, master);
    if (fd < 0)
        return r;
    std::vector<char> buf(256 * 1024);
    const double c0 = bench::cpuSeconds(RUSAGE_THREAD);
    QElapsedTimer clock;
    clock.start();
    std::thread writer(bench::feed, master, total, std::cref(block));
    qint64 got = 0;
    bool inOrder = true;
    while (got < total) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i += 4093) // a sample of positions, cheap
            inOrder = inOrder && uchar(buf[size_t(i)]) == uchar((got + i) & 0xFF);
        got += n;
    }
    r.seconds = clock.nsecsElapsed() / 1e9;
    r.cpuThread = bench::cpuSeconds(RUSAGE_THREAD) - c0;
    writer.join();
    r.ok = got == total && inOrder;
    ::close(fd);
    return r;
}

Result window(bench::StubHost &host, int master, qint64 total, const QByteArray &block) {
    MDIChild1 *w = bench::openWindow(host);
    drain(master, 50);
    // Every byte checked on the way in, beside the window's own receive path.
    qint64 seen = 0;
    bool inOrder = true;
    auto *counter = new bench::RxCounter(w->comm(), w);
    QEventLoop loop;
    QObject::connect(w->comm(), &SerialComm::OnComm, counter, [&] {
        if (counter->total >= total)
            loop.quit();
    });
    QTimer::singleShot(180000, &loop, &QEventLoop::quit);
    Result r;
    const double c0 = bench::cpuSeconds(RUSAGE_THREAD);
    QElapsedTimer clock;
    clock.start();
    std::thread writer(bench::feed, master, total, std::cref(block));
    loop.exec();
    r.seconds = clock.nsecsElapsed() / 1e9;
    r.cpuThread = bench::cpuSeconds(RUSAGE_THREAD) - c0;
    writer.join();
    // The history ends with the pattern's tail: the stream arrived whole and in order.
    const QString tail = w->state().sRxHistory.right(5 * 4);
    seen = counter->total;
    inOrder = tail.endsWith(QStringLiteral("<%1>")
                                .arg(uint((total - 1) & 0xFF), 2, 16, QLatin1Char('0'))
                                .toUpper()) ||
              tail.endsWith(QChar(uint((total - 1) & 0xFF)));
    r.ok = seen == total && inOrder;
    delete w;
    QCoreApplication::processEvents();
    return r;
}

// A hostile RFC 2217 server in a thread of its own: agrees to the options,
// confirms the opening settings, then sends `unit` over and over until `total`
// bytes are out, and never reads again. It holds the connection until stopped.
class HostileServer {
public:
    HostileServer(const QByteArray &unit, qint64 total) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            ::listen(listenFd_, 1) != 0) {
            std::perror("hostile server");
            std::exit(2);
        }
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, unit, total] { run(unit, total); });
    }
    ~HostileServer() {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    quint16 port = 0;
    std::atomic<qint64> sent{0};
    std::atomic<bool> done{false};

private:
    static bool waitFor(int fd, short events) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 100) == 1;
    }
    void run(const QByteArray &unit, qint64 total) {
        int fd = -1;
        while (!stop_ && fd < 0)
            if (waitFor(listenFd_, POLLIN))
                fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const char agree[] = {char(255), char(251), 0,         char(255), char(253),
                              0,         char(255), char(251), 3,         char(255),
                              char(253), 3,         char(255), char(253), 44};
        ::send(fd, agree, sizeof agree, MSG_NOSIGNAL);
        // Echo the four settings of the opening: IAC SB 44 code value... IAC SE.
        QByteArray in;
        int echoed = 0;
        char buf[4096];
        while (!stop_ && echoed < 4) {
            if (!waitFor(fd, POLLIN))
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, n);
            for (qsizetype at; (at = in.indexOf("\xff\xfa\x2c")) >= 0;) {
                const qsizetype end = in.indexOf("\xff\xf0", at);
                if (end < 0)
                    break;
                QByteArray sb = in.mid(at, end + 2 - at);
                in.remove(0, end + 2);
                const int code = quint8(sb[3]);
                if (code >= 1 && code <= 4) {
                    sb[3] = char(code + 100);
                    ::send(fd, sb.constData(), size_t(sb.size()), MSG_NOSIGNAL);
                    ++echoed;
                }
            }
        }
        QByteArray block;
        while (block.size() < 64 * 1024)
            block += unit;
        while (!stop_ && sent < total) {
            if (!waitFor(fd, POLLOUT))
                continue;
            const ssize_t n =
                ::send(fd, block.constData(), size_t(std::min<qint64>(block.size(), total - sent)),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                sent += n;
        }
        done = true;
        while (!stop_)
            waitFor(fd, 0);
        ::close(fd);
    }
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Peak resident memory (VmHWM) in KiB since the last reset.
long peakKiB() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

void resetPeak() {
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// One storm against a port window: true when memory stayed under the bound.
bool storm(bench::StubHost &host, const char *name, const QByteArray &unit, double mib) {
    const qint64 total = qint64(mib * 1024 * 1024);
    HostileServer server(unit, total);
    PortMap::setCurrent({{1, QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port)}});
    MDIChild1 *w = bench::openWindow(host);
    QTest::qWait(200);
    const long before = bench::rssKiB();
    resetPeak();
    // The longest the event loop went without running a 10 ms timer.
    QElapsedTimer gap, clock;
    gap.start();
    clock.start();
    qint64 longest = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, gap.elapsed());
        gap.restart();
    });
    tick.start(10);
    while (!server.done && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double seconds = clock.nsecsElapsed() / 1e9;
    QTest::qWait(500); // what the kernel still holds
    tick.stop();
    const long peak = peakKiB();
    const long after = bench::rssKiB();
    const QString port = w->comm()->PortOpen()
                             ? QStringLiteral("still open")
                             : QStringLiteral("dropped: ") + w->comm()->lastError().message;
    std::printf("storm %-20s %5.0f MiB in %5.1f s: RSS before %5.1f MiB, peak %5.1f MiB, "
                "after %5.1f MiB; longest event-loop stall %lld ms; port %s\n",
                name, double(server.sent) / 1048576.0, seconds, before / 1024.0, peak / 1024.0,
                after / 1024.0, qlonglong(longest), qPrintable(port));
    delete w;
    QCoreApplication::processEvents();
    return peak >= 0 && peak < 64 * 1024;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Time from the key event to the byte on the far pty's master, in ms.
std::vector<double> keyLatency(bench::StubHost &host, int master, int keys) {
    MDIChild1 *w = bench::openWindow(host);
    drain(master, 50);
    std::vector<double> out;
    for (int i = 0; i < keys; ++i) {
        QElapsedTimer t;
        t.start();
        QTest::keyClick(w, Qt::Key_A, Qt::NoModifier);
        pollfd p{master, POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 0) == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (::read(master, &c, 1) == 1 && c == 'a')
            out.push_back(t.nsecsElapsed() / 1e6);
        QTest::qWait(2); // keys a person types, not a burst
    }
    delete w;
    QCoreApplication::processEvents();
    return out;
}

std::vector<double> rawLatency(quint16 port, int master, int keys) {
    std::vector<double> out;
    const int fd = dialReady(port, master);
    if (fd < 0)
        return out;
    for (int i = 0; i < keys; ++i) {
        QElapsedTimer t;
        t.start();
        ::send(fd, "a", 1, MSG_NOSIGNAL);
        pollfd p{master, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 2000) == 1 && ::read(master, &c, 1) == 1 && c == 'a')
            out.push_back(t.nsecsElapsed() / 1e6);
        QTest::qWait(2);
    }
    ::close(fd);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = int(bench::argValue(argc, argv, "--runs", 5));
    const double mib = bench::argValue(argc, argv, "--mib", 16);
    const int keys = int(bench::argValue(argc, argv, "--keys", 300));
    const qint64 total = qint64(mib * 1024 * 1024);
    const QByteArray block = bench::patternBlock();
    bench::StubHost host;

    // The storms first, while the process has not grown from the transfers yet.
    const double willMib = bench::argValue(argc, argv, "--will-mib", 600);
    const double signatureMib = bench::argValue(argc, argv, "--signature-mib", 60);
    std::printf("bench_rfc2217: storms from a server that never reads (target: peak RSS < 64 "
                "MiB)\n");
    bool stormsOk = storm(host, "IAC WILL 99", QByteArray("\xff\xfb\x63", 3), willMib);
    stormsOk = storm(host, "SIGNATURE requests", QByteArray("\xff\xfa\x2c\x64\xff\xf0", 6),
                     signatureMib) &&
               stormsOk;
    std::printf("targets: storm memory %s\n\n", stormsOk ? "met" : "MISSED");
    if (bench::argValue(argc, argv, "--storms-only", 0) != 0)
        return stormsOk ? 0 : 1;

    bench::Pty far(false), farRaw(false);
    Ser2net server;
    server.addRaw(farRaw.slave);
    QString why;
    if (!server.start(far.slave, &why)) {
        std::fprintf(stderr, "ser2net: %s\n", qPrintable(why));
        return 2;
    }
    PortMap::setCurrent({{1, QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port())}});
    // The writer blocks on a full pty; the readers poll theirs.
    const int flags = ::fcntl(far.master, F_GETFL);
    const int rawFlags = ::fcntl(farRaw.master, F_GETFL);

    std::printf("bench_rfc2217: %.0f MiB per transfer through ser2net, %d runs (+1 warm-up), "
                "bare raw-TCP reader and port window alternating\n",
                mib, runs);
    std::vector<double> bareRate, winRate, ratio, bareCpu, winCpu;
    bool allOk = true;
    for (int i = 0; i <= runs; ++i) {
        ::fcntl(farRaw.master, F_SETFL, rawFlags & ~O_NONBLOCK);
        const Result b = bare(server.rawPort(), farRaw.master, total, block);
        ::fcntl(farRaw.master, F_SETFL, rawFlags);
        ::fcntl(far.master, F_SETFL, flags & ~O_NONBLOCK);
        const Result p = window(host, far.master, total, block);
        ::fcntl(far.master, F_SETFL, flags);
        const bool ok = b.ok && p.ok;
        allOk = allOk && ok;
        std::printf("  run %d%s: bare %7.1f MiB/s  window %7.1f MiB/s  ratio %.3f%s\n", i,
                    i == 0 ? " (warm-up)" : "", mib / b.seconds, mib / p.seconds,
                    b.seconds / p.seconds, ok ? "" : "  DATA CHECK FAILED");
        if (i == 0)
            continue;
        bareRate.push_back(mib / b.seconds);
        winRate.push_back(mib / p.seconds);
        ratio.push_back(b.seconds / p.seconds);
        bareCpu.push_back(b.cpuThread * 1000 / mib);
        winCpu.push_back(p.cpuThread * 1000 / mib);
    }
    const std::vector<double> lat = keyLatency(host, far.master, keys);
    const std::vector<double> rawLat = rawLatency(server.rawPort(), farRaw.master, keys);
    std::printf("\n");
    bench::printStats("bare raw-TCP reader", bareRate, "MiB/s");
    bench::printStats("port window (RFC 2217)", winRate, "MiB/s");
    bench::printStats("ratio window/bare (target >= 0.8)", ratio, "");
    bench::printStats("bare cpu (reader thread)", bareCpu, "ms/MiB");
    bench::printStats("window cpu (UI thread)", winCpu, "ms/MiB");
    std::printf("%-34s median %10.3f  p99 %10.3f  ms  (n=%zu of %d)\n", "key to far line (window)",
                bench::stats(lat).median, percentile(lat, 0.99), lat.size(), keys);
    std::printf("%-34s median %10.3f  p99 %10.3f  ms  (n=%zu of %d)\n",
                "byte to far line (raw TCP)", bench::stats(rawLat).median, percentile(rawLat, 0.99),
                rawLat.size(), keys);
    const double r = bench::stats(ratio).median;
    allOk = allOk && int(lat.size()) == keys;
    std::printf("targets: ratio %s, data %s\n", r >= 0.8 ? "met" : "MISSED",
                allOk ? "ok" : "FAILED");
    return allOk && stormsOk ? 0 : 1;
}

// A network port through ser2net on 127.0.0.1: receive rate of a port window
// against a bare reader of the same ser2net (a raw TCP accepter, read in a
// loop), side by side in one run; then key-to-far-line latency.
//
//   bench_rfc2217 [--runs 5] [--mib 16] [--keys 300]
//
// A writer thread pushes 0..255 repeating into the far pty's master; ser2net
// reads the slave and sends it on, Telnet-escaped (RFC 2217) or raw.

#include "benchutil.h"

#include "portwin/portwindow.h"
#include "serial/portmap.h"
#include "tests/support/ser2net.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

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

MDIChild1 *openWindow(bench::StubHost &host) {
    auto *w = new MDIChild1(&host);
    if (!w->OpenPort(1)) {
        std::fprintf(stderr, "OpenPort failed: %s\n", qPrintable(w->openError().message));
        std::exit(2);
    }
    w->resize(w->sizeHint());
    w->show();
    QCoreApplication::processEvents();
    return w;
}

Result window(bench::StubHost &host, int master, qint64 total, const QByteArray &block) {
    MDIChild1 *w = openWindow(host);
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

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Time from the key event to the byte on the far pty's master, in ms.
std::vector<double> keyLatency(bench::StubHost &host, int master, int keys) {
    MDIChild1 *w = openWindow(host);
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
    return allOk ? 0 : 1;
}

// Time from a device's return to the first byte that reaches it: a port
// window on a pty behind a link; the pty is closed, a new one made, and the
// link re-pointed at it (as udev re-creates a by-id link). Measured per cycle:
//   wake-up  link re-created -> the watch says "try now" (inotify)
//   reopen   "try now" -> the window's port open again, settings and lines applied
//   first    link re-created -> the first byte the window sends read on the new pty
// No backoff is involved: the pty opens at the first try.
//
//   bench_reconnect [--cycles 20]

#include "benchutil.h"
#include "tests/support/devicelink.h"

#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"
#include "serial/reconnect/devicewatch.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <poll.h>

namespace {

// Runs the event loop until done() or the deadline; false on timeout.
template <typename F> bool runUntil(F done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// The inotify wake-up: the watch's notifier gets its activation event.
class WakeClock : public QObject {
public:
    WakeClock(const QElapsedTimer *c, qint64 *at) : clock(c), woke(at) {}
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::SockAct && *woke < 0 && o->parent() &&
            qobject_cast<DeviceWatch *>(o->parent()))
            *woke = clock->nsecsElapsed();
        return false;
    }
    const QElapsedTimer *clock;
    qint64 *woke;
};

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const int cycles = int(bench::argValue(argc, argv, "--cycles", 20));
    QTemporaryDir dir;
    const QString board = dir.path() + QStringLiteral("/board");
    auto pty = std::make_unique<bench::Pty>();
    if (!repoint(board, pty->slave))
        return 2;
    PortMap::setCurrent({{1, board}});

    bench::StubHost host;
    MDIChild1 w(&host);
    w.setWindowTitle(QStringLiteral("COM1"));
    w.show();
    if (!w.OpenPort(1)) {
        std::fprintf(stderr, "COM1 did not open: %s\n", qPrintable(w.openError().message));
        return 2;
    }
    w.syncLineChecks();

    QElapsedTimer clock;
    clock.start();
    qint64 woke = -1, reopened = -1;
    QObject::connect(w.autoReopen(), &AutoReopen::reopened, [&] {
        reopened = clock.nsecsElapsed();
        w.SendString("x"); // what a user's next key does
    });
    WakeClock wakeClock(&clock, &woke);
    app.installEventFilter(&wakeClock);
    std::vector<double> wake, reopen, first;
    for (int i = 0; i < cycles; ++i) {
        ::close(pty->master);
        pty->master = -1;
        if (!runUntil([&] { return w.autoReopen()->phase() == AutoReopen::Phase::Waiting; })) {
            std::fprintf(stderr, "cycle %d: the loss was not seen\n", i);
            return 1;
        }
        pty = std::make_unique<bench::Pty>();
        runUntil([] { return false; }, 20); // the new pty's own events settle
        woke = reopened = -1;
        const qint64 t0 = clock.nsecsElapsed();
        if (!repoint(board, pty->slave))
            return 2;
        qint64 arrived = -1;
        const bool ok = runUntil([&] {
            pollfd p{pty->master, POLLIN, 0};
            if (reopened >= 0 && ::poll(&p, 1, 0) == 1) {
                char c;
                if (::read(pty->master, &c, 1) == 1) {
                    arrived = clock.nsecsElapsed();
                    return true;
                }
            }
            return false;
        });
        if (!ok || woke < 0) {
            std::fprintf(
                stderr,
                "cycle %d: the port did not come back (woke %lld, reopened %lld, phase %d, %s)\n",
                i, woke, reopened, int(w.autoReopen()->phase()), qPrintable(w.windowTitle()));
            return 1;
        }
        wake.push_back(double(woke - t0) / 1e6);
        reopen.push_back(double(reopened - woke) / 1e6);
        first.push_back(double(arrived - t0) / 1e6);
    }
    std::printf("reconnect: %d cycles, pty behind a re-pointed link, no backoff\n", cycles);
    bench::printStats("inotify wake-up", wake, "ms");
    bench::printStats("reopen (open, settings, lines)", reopen, "ms");
    bench::printStats("link re-created -> first byte", first, "ms");
    const double m = bench::stats(first).median;
    std::printf("target (< 200 ms median): %s\n", m < 200 ? "met" : "MISSED");
    return 0;
}

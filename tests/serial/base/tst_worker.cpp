#include "serial/base/worker.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Holds a worker's work until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void pass() {
        std::unique_lock lk(mutex);
        cv.wait(lk, [this] { return open; });
    }
    void release() {
        {
            const std::lock_guard lk(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// A pipe nobody writes to: a read of it sleeps in the kernel until released.
struct StuckRead {
    int fds[2] = {-1, -1};
    StuckRead() { QVERIFY(::pipe(fds) == 0); }
    ~StuckRead() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void block() const {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(fds[0], &c, 1);
    }
    void release() const { [[maybe_unused]] const ssize_t n = ::write(fds[1], "xx", 2); }
};

void noop(int) {}

} // namespace

class tst_Worker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resultOnlyWhileTheReceiverLives_data();
    void resultOnlyWhileTheReceiverLives();
    void linkDeliversUntilCutOrGone_data();
    void linkDeliversUntilCutOrGone();
    void finishAllWaitsOnlyForThoseItAsks_data();
    void finishAllWaitsOnlyForThoseItAsks();
    void signalWakesAWorkerInTheKernel();
    void withinGivesUpOnAStuckCall();
    void theProgramsEndKeepsItsBound_data();
    void theProgramsEndKeepsItsBound();
    void noThreadIsAnAnswer();
};

enum class Gone { Never, WhileWorking, WithResultPosted };

void tst_Worker::resultOnlyWhileTheReceiverLives_data() {
    QTest::addColumn<Gone>("gone");
    QTest::newRow("receiver lives") << Gone::Never;
    QTest::newRow("receiver gone while the work runs") << Gone::WhileWorking;
    QTest::newRow("receiver gone with the result posted") << Gone::WithResultPosted;
}

void tst_Worker::resultOnlyWhileTheReceiverLives() {
    QFETCH(Gone, gone);
    auto gate = std::make_shared<Gate>();
    auto *receiver = new QObject;
    auto token = std::make_shared<int>(0); // held by done(): freed whatever happens
    std::optional<int> got;
    const Worker::Thread t = Worker::run(
        receiver,
        [gate] {
            gate->pass();
            return 42;
        },
        std::function<void(int)>([&got, token](int r) { got = r; }));
    QVERIFY(t.started());
    if (gone == Gone::WhileWorking)
        delete receiver;
    gate->release();
    QVERIFY(t.waitEnded(10s)); // the result is posted, or dropped
    if (gone == Gone::WithResultPosted)
        delete receiver;
    if (gone == Gone::Never) {
        QTRY_COMPARE(got, std::optional<int>(42));
        delete receiver;
    } else {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(got, std::nullopt);
    }
    QTRY_COMPARE(token.use_count(), 1L);
}

enum class Then { Kept, Cut, ReceiverGone };

void tst_Worker::linkDeliversUntilCutOrGone_data() {
    QTest::addColumn<Then>("then");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("kept") << Then::Kept << true;
    QTest::newRow("cut with a post queued") << Then::Cut << false;
    QTest::newRow("receiver gone with a post queued") << Then::ReceiverGone << false;
}

// A long-lived worker's posts (the modem-line watch's pokes, the file
// reader's news) stop at the owner's cut, also those already queued.
void tst_Worker::linkDeliversUntilCutOrGone() {
    QFETCH(Then, then);
    QFETCH(bool, delivered);
    auto *receiver = new QObject;
    const Worker::Link link(receiver);
    std::atomic<int> runs{0};
    const Outcome<Worker::Thread> started =
        Worker::start([link, &runs] { QVERIFY(link.post([&runs] { ++runs; })); });
    QVERIFY(started);
    const Worker::Thread t = started.value();
    QVERIFY(t.waitEnded(10s));
    if (then == Then::Cut)
        link.cut();
    if (then == Then::ReceiverGone)
        delete receiver;
    QCoreApplication::sendPostedEvents();
    QCOMPARE(runs.load(), delivered ? 1 : 0);
    QCOMPARE(link.post([&runs] { ++runs; }), then == Then::Kept);
    if (then != Then::ReceiverGone) {
        // The link leaves nothing behind in its receiver once cut.
        link.cut();
        QVERIFY(receiver->children().isEmpty());
        delete receiver;
    }
    QCoreApplication::sendPostedEvents();
    QCOMPARE(runs.load(), delivered ? 1 : 0);
}

enum class Kind { EndsWhenAsked, StuckInKernel, NeverWaitedFor };

void tst_Worker::finishAllWaitsOnlyForThoseItAsks_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("finished");
    QTest::newRow("asked, ends") << Kind::EndsWhenAsked << true;
    QTest::newRow("asked, stuck in the kernel") << Kind::StuckInKernel << false;
    QTest::newRow("no exit hook, stuck") << Kind::NeverWaitedFor << true;
}

void tst_Worker::finishAllWaitsOnlyForThoseItAsks() {
    QFETCH(Kind, kind);
    QFETCH(bool, finished);
    auto stuck = std::make_shared<StuckRead>();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    Worker::AtExit atExit;
    if (kind != Kind::NeverWaitedFor)
        atExit.stop = [asked] { *asked = true; };
    const Outcome<Worker::Thread> started = Worker::start(
        [kind, stuck, asked] {
            if (kind == Kind::EndsWhenAsked)
                while (!*asked)
                    std::this_thread::sleep_for(1ms);
            else
                stuck->block();
        },
        atExit);
    QVERIFY(started);
    const Worker::Thread t = started.value();
    QVERIFY(t.started());
    QCOMPARE(Worker::finishAll(300ms), finished);
    QCOMPARE(t.ended(), kind == Kind::EndsWhenAsked);
    QCOMPARE(bool(*asked), kind != Kind::NeverWaitedFor);
    stuck->release();
    QVERIFY(t.waitEnded(10s));
    QCOMPARE(Worker::liveCount(), 0);
}

// The modem-line watch's way out of TIOCMIWAIT: a signal without SA_RESTART.
void tst_Worker::signalWakesAWorkerInTheKernel() {
    const int sig = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_handler = noop;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    QVERIFY(::sigaction(sig, &sa, &old) == 0);
    auto stuck = std::make_shared<StuckRead>();
    const Outcome<Worker::Thread> started = Worker::start([stuck] { stuck->block(); });
    QVERIFY(started);
    const Worker::Thread t = started.value();
    QVERIFY(t.started());
    QVERIFY(!t.waitEnded(50ms));
    for (int i = 0; i < 2000 && !t.ended(); ++i) { // it may not be in read() yet
        t.signal(sig);
        t.waitEnded(5ms);
    }
    QVERIFY(t.ended());
    t.signal(sig); // after its end: nothing happens
    ::sigaction(sig, &old, nullptr);
}

void tst_Worker::withinGivesUpOnAStuckCall() {
    auto stuck = std::make_shared<StuckRead>();
    bool started = false;
    QCOMPARE(Worker::within<int>(
                 100, [] { return 7; }, &started),
             std::optional<int>(7));
    QVERIFY(started);
    QCOMPARE(Worker::within<int>(
                 100,
                 [stuck] {
                     stuck->block();
                     return 7;
                 },
                 &started),
             std::nullopt);
    QVERIFY(started);
    stuck->release();
    QTRY_COMPARE(Worker::liveCount(), 0);
}

void tst_Worker::theProgramsEndKeepsItsBound_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("main() returns") << QStringLiteral("exit") << QByteArray();
    QTest::newRow("endAllForExit(), then main() returns")
        << QStringLiteral("endthenexit") << QByteArray("some late\n");
}

void tst_Worker::theProgramsEndKeepsItsBound() {
    QFETCH(QString, mode);
    QFETCH(QByteArray, said);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(WORKER_CHILD), {mode});
    QVERIFY(child.waitForFinished(20000)); // a stuck worker waited for would hold it for ever
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QByteArray out = child.readAllStandardOutput();
    // The worker that was asked finished; the stuck one was told once, and the
    // one nobody waits for held nothing up.
    QVERIFY2(out.startsWith("finished when asked\nlate\n" + said), out.constData());
    QCOMPARE(out.split('\n').count("late"), 1);
    const auto m = QRegularExpression(QStringLiteral("ended after (\\d+) ms\n$"))
                       .match(QString::fromLatin1(out));
    QVERIFY2(m.hasMatch(), out.constData());
    const int ms = m.captured(1).toInt();
    QVERIFY2(ms >= Worker::kExitWaitMs - 50, out.constData()); // it did wait for the stuck one
    QVERIFY2(ms < 5 * Worker::kExitWaitMs, out.constData());   // and no longer than its bound
}

void tst_Worker::noThreadIsAnAnswer() {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(WORKER_CHILD), {QStringLiteral("nothread")});
    QVERIFY(child.waitForFinished(20000));
    const QByteArray out = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    if (child.exitCode() == 3)
        QSKIP("no way to take threads away here");
    QVERIFY2(child.exitCode() == 0, out.constData());
    QVERIFY2(out.startsWith("start: Resource temporarily unavailable"), out.constData());
}

QTEST_GUILESS_MAIN(tst_Worker)
#include "tst_worker.moc"

/*
 * Tests automatic reopening of a lost serial port without real hardware. A Rig builds a temporary
 * device tree: plain files stand for nodes, and by-id symlinks point at them. It maps port 1 to
 * one node, opens the port with fixed settings, and later "pulls" the adapter by deleting its link
 * and making the fake device vanish. Each test then adds or removes links, queues refusals on the
 * fake device, or moves the hand-driven clock. It then checks how AutoReopen's phase and
 * SerialComm's state change. Lowered descriptor limits exercise the path where no inotify watch
 * can be made, and a bare Reconnector covers a network address.
 */
#include "serial/ports/portmap.h"
#include "serial/reconnect/autoreopen.h"
#include "serial/reconnect/reconnector.h"
#include "serial/serialcomm.h"
#include "tests/support/fakedevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// inotify instances this process holds: what a forgotten watch leaves behind.
int inotifyInstances() {
    // Every open descriptor shows up as a link in /proc/self/fd, and an inotify instance links to
    // an anonymous inode whose name contains "inotify". QDir::System is needed so that links which
    // do not resolve to real files, as these do not, are listed at all.
    int n = 0;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().contains(u"inotify"_s))
            ++n;
    return n;
}

// While it lives no new descriptor can be had (the limit is the lowest free
// one): inotify_init1 fails with EMFILE, as it does for a user whose inotify
// instances other programs have used up.
struct NoNewDescriptors {
    // The limits in force before, put back by the destructor.
    rlimit saved{};
    // True only once the lowered limit has taken effect; tests check it before relying on the
    // failure.
    bool ok = false;
    NoNewDescriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        // dup returns the lowest free descriptor number. If 0 to 6 are open it returns 7; after
        // closing it and setting the soft limit to 7, any new descriptor would need a number of 7
        // or more, which the limit refuses. If descriptor 0 is not open, dup fails and ok stays
        // false.
        const int lowest = ::dup(0);
        if (lowest < 0)
            return;
        ::close(lowest);
        rlimit r = saved;
        // Only the soft limit is lowered. The hard limit is left as it was, so the destructor may
        // raise the soft limit back.
        r.rlim_cur = rlim_t(lowest);
        ok = ::setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Builds the error the fake device returns in place of opening. With a holder, the message names
// that holder; otherwise it is the system text for the errno.
SerialError refusal(SerialErrorKind kind, int e, const QString &holder = {}) {
    SerialError x;
    x.kind = kind;
    x.sysErrno = e;
    x.holder = holder;
    x.message =
        holder.isEmpty() ? QString::fromLocal8Bit(strerror(e)) : u"in exclusive use by "_s + holder;
    return x;
}

} // namespace

// A fake /dev with by-id links to plain files; the port's device is the
// FakeDevice the factory makes for paths under it, so the component runs its
// real loss and reopen while nothing touches a terminal.
class Rig {
public:
    // Declared first so that fake can build its prefix from root's path. The directory and
    // everything in it go when the Rig is destroyed.
    QTemporaryDir root;
    // Paths starting with the temporary root plus a slash are served by FakeDevice rather than a
    // terminal.
    FakeDeviceInstaller fake{root.path() + u'/'};
    SerialComm comm;
    // Built after comm and therefore destroyed before it, since it holds comm's address.
    AutoReopen reopen{&comm};
    // The value the clock given to AutoReopen returns; tests advance it by hand to reach the
    // give-up limit without waiting.
    qint64 now = 0;

    QString path(const QString &rel) const { return root.path() + u'/' + rel; }
    QString byId(const QString &name) const { return path(u"serial/by-id/"_s + name); }
    // An empty regular file stands in for a device node. A failing QVERIFY in these helpers
    // returns only from the helper, but the test is still marked failed.
    void node(const QString &rel) {
        QFile f(path(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    void link(const QString &name, const QString &node) {
        // Creates the by-id directory on the first link; later calls find it there already.
        QDir().mkpath(path(u"serial/by-id"_s));
        QVERIFY(QFile::link(path(node), byId(name)));
    }
    void unlink(const QString &name) { QVERIFY(QFile::remove(byId(name))); }

    // ttyUSB0 gets the adapter's link, while ttyUSB1 is left free so a replug can appear behind
    // another node.
    Rig() {
        node(u"ttyUSB0"_s);
        node(u"ttyUSB1"_s);
        link(u"usb-FTDI_A"_s, u"ttyUSB0"_s);
        // PortMap is global, so every lookup from here on resolves under the temporary root.
        PortMap::setDevRoot(root.path());
        // Mapped by its device node: the identity is the adapter's by-id link.
        PortMap::setCurrent({{1, path(u"ttyUSB0"_s)}});
        // First delay, cap and give-up limit. networkPortDialsOnTheBackoff shows the resulting
        // delays of 1, 2, 4, 4 and the give-up at 1000 on the clock.
        reopen.setBackoff({1, 4, 1000});
        reopen.setClock([this] { return now; });
        // Port, then settings, then open: the settings must be in place before the port is opened.
        QVERIFY(comm.setCommPort(1));
        QVERIFY(comm.setSettings(u"115200,n,8,2"_s));
        QVERIFY(comm.setPortOpen(true));
        // DTR off and RTS on after opening give sameIdentityBackReopensWithKeptSettings a distinct
        // pair of line states to look for after the reopen.
        comm.setDTREnable(false);
        comm.setRTSEnable(true);
    }
    // Puts PortMap's global root and map back so the next test starts from the real /dev and an
    // empty map.
    ~Rig() {
        PortMap::setDevRoot(u"/dev"_s);
        PortMap::setCurrent({});
    }
    // The adapter is pulled: its link goes, the device reports the loss.
    void pull() {
        // The link goes before the loss is reported, so that when AutoReopen looks, the identity
        // is absent and it settles into waiting.
        unlink(u"usb-FTDI_A"_s);
        fake.script.made->vanish();
        QTRY_COMPARE(reopen.phase(), AutoReopen::Phase::Waiting);
    }
};

// Each slot builds its own Rig, so no test sees another's files, clock or map.
class tst_Reconnect : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // With the default Backoff the delay starts at 100 and doubles per refusal up to 2000. Five
    // refusals give 100·2⁴ = 1600; six would give 3200, which is capped to 2000, as is forty.
    void backoffDoublesToTheCap_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("delay");
        for (auto [f, d] :
             {std::pair{1, 100}, {2, 200}, {3, 400}, {5, 1600}, {6, 2000}, {40, 2000}})
            QTest::addRow("after %d refusals", f) << f << d;
    }
    void backoffDoublesToTheCap() {
        QFETCH(int, failures);
        QFETCH(int, delay);
        QCOMPARE(Backoff{}.delayAfter(failures), delay);
    }

    void identityIsRecordedWithTheMap() {
        Rig r;
        // The identity was taken when setCurrent ran in the Rig: node ttyUSB0 resolved to its
        // by-id link.
        const DeviceIdentity id = PortMap::identityFor(1);
        QCOMPARE(id.kind, DeviceIdentity::Kind::ById);
        QCOMPARE(id.path, r.byId(u"usb-FTDI_A"_s));
        // Only the map being made again decides anew.
        r.unlink(u"usb-FTDI_A"_s);
        QCOMPARE(PortMap::identityFor(1), id);
    }

    void sameIdentityBackReopensWithKeptSettings_data() {
        QTest::addColumn<bool>("answerLater");
        QTest::newRow("device answers at once") << false;
        QTest::newRow("device answers later") << true;
    }
    // With answerLater the fake device does not answer the open until told to. The test waits for
    // the Reopening state and a made device, then answers it by hand.
    void sameIdentityBackReopensWithKeptSettings() {
        QFETCH(bool, answerLater);
        Rig r;
        r.pull();
        QCOMPARE(r.comm.state(), SerialComm::State::Lost);
        // The wait is for the by-id link, not for the node the port was opened on.
        QCOMPARE(r.reopen.waitingFor(), r.byId(u"usb-FTDI_A"_s));
        QVERIFY(r.reopen.watchedDirectories().contains(r.path(u"serial/by-id"_s)));
        QSignalSpy back(&r.reopen, &AutoReopen::reopened);
        r.fake.script.answerLater = answerLater;
        // Replugged: the same adapter, now behind another node.
        r.link(u"usb-FTDI_A"_s, u"ttyUSB1"_s);
        if (answerLater) {
            QTRY_VERIFY(r.comm.state() == SerialComm::State::Reopening && r.fake.script.made);
            r.fake.script.made->answerOpen(true);
        }
        QTRY_COMPARE(back.count(), 1);
        QCOMPARE(r.comm.state(), SerialComm::State::Open);
        // The open went through the by-id link, which now leads to ttyUSB1.
        QCOMPARE(r.fake.script.lastPath, r.byId(u"usb-FTDI_A"_s));
        QCOMPARE(r.comm.Settings(), u"115200,n,8,2"_s);
        // DTR is checked both in comm's setting and on the new device's lines, and RTS on the
        // device, so the kept line states were actually applied.
        QVERIFY(!r.comm.DTREnable());
        QVERIFY(!r.fake.script.made->lines_.dtr);
        QVERIFY(r.fake.script.made->lines_.rts);
        QCOMPARE(r.reopen.phase(), AutoReopen::Phase::Idle);
        QVERIFY(r.reopen.watchedDirectories().isEmpty());
        // Writing one byte returns 1: the reopened port is usable, not just marked open.
        QCOMPARE(r.comm.Output("x"), 1);
    }

    void otherIdentityIsNeverOpened() {
        Rig r;
        r.pull();
        const int opens = r.fake.script.opens;
        // reconnector() returns a const pointer, and QSignalSpy needs a non-const sender, hence
        // the const_cast.
        QSignalSpy tries(const_cast<Reconnector *>(r.reopen.reconnector()), &Reconnector::tryNow);
        // Another adapter takes the old node's name.
        r.link(u"usb-Prolific_B"_s, u"ttyUSB0"_s);
        // A try did happen, since the directory changed, but the open count is unchanged: the new
        // link's identity did not match.
        QTRY_VERIFY(tries.count() >= 1);
        QCOMPARE(r.fake.script.opens, opens);
        QCOMPARE(r.comm.state(), SerialComm::State::Lost);
        QCOMPARE(r.reopen.phase(), AutoReopen::Phase::Waiting);
        // Its own comes back: that one is taken.
        r.link(u"usb-FTDI_A"_s, u"ttyUSB1"_s);
        QTRY_COMPARE(r.comm.state(), SerialComm::State::Open);
    }

    void refusedWhileSetUpRetriesOnTheBackoff_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("err");
        QTest::newRow("EACCES until udev's group lands")
            << int(SerialErrorKind::PermissionDenied) << EACCES;
        QTest::newRow("EBUSY while a modem is probed") << int(SerialErrorKind::Busy) << EBUSY;
    }
    void refusedWhileSetUpRetriesOnTheBackoff() {
        QFETCH(int, kind);
        QFETCH(int, err);
        Rig r;
        r.pull();
        // Three refusals without a holder are used up one per attempt. The clock stays at 0, so
        // the give-up limit is never reached and only the short backoff delays pass.
        const SerialError no = refusal(SerialErrorKind(kind), err);
        r.fake.script.refuseOpens = {no, no, no};
        QSignalSpy phases(&r.reopen, &AutoReopen::phaseChanged);
        r.link(u"usb-FTDI_A"_s, u"ttyUSB0"_s);
        QTRY_COMPARE(r.comm.state(), SerialComm::State::Open);
        QVERIFY(r.fake.script.refuseOpens.isEmpty());
        QCOMPARE(phases.count(), 2); // Retrying (the cause once), then back
        QCOMPARE(r.reopen.phase(), AutoReopen::Phase::Idle);
    }

    void heldByAnotherProgramIsNotTakenAndNotGivenUp() {
        Rig r;
        r.pull();
        // A named holder turns the same errno into the Held phase instead of Retrying.
        const SerialError held = refusal(SerialErrorKind::Busy, EBUSY, u"picocom (pid 42)"_s);
        r.fake.script.refuseOpens = {held, held, held};
        r.link(u"usb-FTDI_A"_s, u"ttyUSB0"_s);
        QTRY_COMPARE(r.reopen.phase(), AutoReopen::Phase::Held);
        QCOMPARE(reopenText(r.reopen.phase(), r.reopen.waitingFor(), r.reopen.cause()),
                 u"held by picocom (pid 42)"_s);
        r.now += 60'000; // far past the limit: a holder is waited for, not given up on
        QTRY_COMPARE(r.comm.state(), SerialComm::State::Open);
    }

    void givesUpAfterTheLimitAndStartsAgainOnReturn() {
        Rig r;
        r.pull();
        // More refusals than can be used up before the clock is moved, so the port is still
        // refused when the limit arrives.
        r.fake.script.refuseOpens =
            QList<SerialError>(200, refusal(SerialErrorKind::PermissionDenied, EACCES));
        QSignalSpy gaveUp(const_cast<Reconnector *>(r.reopen.reconnector()), &Reconnector::gaveUp);
        r.link(u"usb-FTDI_A"_s, u"ttyUSB0"_s);
        QTRY_COMPARE(r.reopen.phase(), AutoReopen::Phase::Retrying);
        QCOMPARE(gaveUp.count(), 0);
        r.now += 1000; // the limit
        QTRY_COMPARE(r.reopen.phase(), AutoReopen::Phase::GaveUp);
        QCOMPARE(gaveUp.count(), 1);
        // After giving up, no further try is scheduled.
        QVERIFY(!r.reopen.reconnector()->retryPending());
        QCOMPARE(r.reopen.cause().kind, SerialErrorKind::PermissionDenied);
        QVERIFY(reopenText(r.reopen.phase(), {}, r.reopen.cause()).startsWith(u"gave up: "_s));
        QCOMPARE(r.comm.state(), SerialComm::State::Lost);
        // Unplugged and plugged in again: a new wait, a new backoff.
        r.fake.script.refuseOpens.clear();
        r.unlink(u"usb-FTDI_A"_s);
        r.link(u"usb-FTDI_A"_s, u"ttyUSB1"_s);
        QTRY_COMPARE(r.comm.state(), SerialComm::State::Open);
    }

    // No inotify instance to be had: the wait says so and looks on the backoff
    // instead, so the port still comes back.
    void noWatchLooksOnTheBackoff() {
        Rig r;
        // Set after the Rig is built, so only descriptors made during the wait are refused.
        NoNewDescriptors limit;
        QVERIFY(limit.ok);
        r.unlink(u"usb-FTDI_A"_s);
        r.fake.script.made->vanish();
        QTRY_COMPARE(r.reopen.phase(), AutoReopen::Phase::Waiting);
        QVERIFY(r.reopen.watchedDirectories().isEmpty());
        const QString why = QString::fromLocal8Bit(strerror(EMFILE));
        // The watch failure is reported as the system text for EMFILE.
        QCOMPARE(r.reopen.watchError(), why);
        QCOMPARE(reopenText(r.reopen.phase(), r.reopen.waitingFor(), r.reopen.cause(),
                            r.reopen.watchError()),
                 u"waiting for %1 (cannot watch for it: %2; looking every 2 s)"_s.arg(
                     r.byId(u"usb-FTDI_A"_s), why));
        QVERIFY(r.reopen.reconnector()->retryPending());
        // With no watch, the Reconnector polls on the backoff, whose delay never exceeds the cap
        // of 4.
        QVERIFY(r.reopen.reconnector()->retryDelayMs() <= 4); // the backoff's cap
        // Back while still no watch can be made.
        r.link(u"usb-FTDI_A"_s, u"ttyUSB1"_s);
        QTRY_COMPARE(r.comm.state(), SerialComm::State::Open);
        QCOMPARE(r.reopen.phase(), AutoReopen::Phase::Idle);
        // A successful reopen also clears the watch error.
        QVERIFY(r.reopen.watchError().isEmpty());
    }

    // Once instances are to be had again, the watch takes over from the looks.
    void watchTakesOverOnceItCanBeMade() {
        Rig r;
        {
            // The limit holds only for this block, so the wait starts without a watch and the
            // limit is lifted once the block ends.
            NoNewDescriptors limit;
            QVERIFY(limit.ok);
            r.pull();
            QVERIFY(!r.reopen.watchError().isEmpty());
        }
        QTRY_VERIFY(r.reopen.watchError().isEmpty());
        QTRY_VERIFY(r.reopen.watchedDirectories().contains(r.path(u"serial/by-id"_s)));
        // Once the watch exists, polling on the backoff stops.
        QTRY_VERIFY(!r.reopen.reconnector()->retryPending());
        r.link(u"usb-FTDI_A"_s, u"ttyUSB1"_s);
        QTRY_COMPARE(r.comm.state(), SerialComm::State::Open);
    }

    void stoppingReleasesEveryWatch() {
        // Taken before the Rig, so the counts below are relative to whatever else the process
        // holds.
        const int before = inotifyInstances();
        {
            Rig r;
            r.pull();
            // One wait holds exactly one inotify instance, and stop() gives it back.
            QCOMPARE(inotifyInstances(), before + 1);
            r.reopen.stop();
            QCOMPARE(inotifyInstances(), before);
            QVERIFY(r.reopen.watchedDirectories().isEmpty());
            r.link(u"usb-FTDI_A"_s, u"ttyUSB0"_s);
            // One pass of the event loop delivers anything the new link could have caused; the
            // port must still be lost.
            QCoreApplication::processEvents();
            QCOMPARE(r.comm.state(), SerialComm::State::Lost);
        }
        // Destroying the Rig leaves no instance behind either.
        QCOMPARE(inotifyInstances(), before);
    }

    void closedOnPurposeIsNotReopened() {
        Rig r;
        (void)r.comm.setPortOpen(false);
        // Even a new link in the watched tree starts nothing, since no watch was set up.
        r.link(u"usb-FTDI_B"_s, u"ttyUSB1"_s);
        QCoreApplication::processEvents();
        QCOMPARE(r.reopen.phase(), AutoReopen::Phase::Idle);
        QVERIFY(r.reopen.watchedDirectories().isEmpty());
        QCOMPARE(r.comm.state(), SerialComm::State::Closed);
    }

    // A network port has no directory to watch: it dials again on the backoff.
    void networkPortDialsOnTheBackoff() {
        PortAddress a;
        a.host = u"127.0.0.1"_s;
        a.kind = PortAddress::HostKind::IPv4;
        a.port = 7001;
        const DeviceAddress address = DeviceAddress::remote(a);
        // Built directly from the address rather than through AutoReopen, with the same clock and
        // backoff set-up as the Rig.
        Reconnector rc(address, PortMap::identityFor(address));
        qint64 now = 0;
        rc.setClock([&now] { return now; });
        rc.setBackoff({1, 4, 1000});
        QSignalSpy tries(&rc, &Reconnector::tryNow);
        QSignalSpy gaveUp(&rc, &Reconnector::gaveUp);
        rc.start();
        QVERIFY(rc.watchedDirectories().isEmpty());
        // start() asks for a try at once, without any directory to watch.
        QTRY_COMPARE(tries.count(), 1);
        QList<int> delays;
        for (int i = 0; i < 4; ++i) {
            // Each retryLater schedules one more try after the next delay, and the test waits for
            // that try before asking again.
            rc.retryLater();
            delays << rc.retryDelayMs();
            QTRY_COMPARE(tries.count(), i + 2);
        }
        QCOMPARE(delays, (QList<int>{1, 2, 4, 4}));
        // At the give-up limit on the clock, retryLater gives up at once, so the signal is counted
        // without any waiting.
        now = 1000;
        rc.retryLater();
        QCOMPARE(gaveUp.count(), 1);
        QVERIFY(!rc.retryPending());
        QVERIFY(!rc.isActive());
    }
};

// Runs a QCoreApplication without a GUI, whose event loop delivers the timers and file watch
// events these tests wait on.
QTEST_GUILESS_MAIN(tst_Reconnect)
#include "tst_reconnect.moc"

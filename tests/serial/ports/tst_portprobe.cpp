// What the port list decides against the rest of the machine: ports our own
// components hold or wait for are not offered again, and nothing another
// process holds open (a file on a frozen FUSE mount, a socket, a pipe) is ever
// looked at beyond the text of its /proc link.
#include "serial/ownership/portholder.h"
#include "serial/ports/portmap.h"
#include "serial/ports/portprobe.h"
#include "serial/reconnect/autoreopen.h"
#include "serial/serialcomm.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/processes.h"
#include "tests/support/ser2net.h"
#include "tests/support/testpty.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Verdict = PortProbe::Verdict;

namespace {

bool offered(int port) {
    return PortProbe::check(PortMap::current()).value(port) == Verdict::Listable;
}

// Runs the list's check (and the holder search of a refused open) on a thread
// of its own: true when both came back within `ms`. The thread is joined in
// any case, so the caller must first make sure it can end.
struct TimedCheck {
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    std::thread thread;
    QMap<int, Verdict> verdicts;
    QString holder;

    TimedCheck(const QMap<int, QString> &map, const QString &holderOf) {
        thread = std::thread([this, map, holderOf] {
            verdicts = PortProbe::check(map);
            holder = findPortHolder(holderOf);
            done.set_value();
        });
    }
    bool waitDone(int ms) {
        return finished.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
    ~TimedCheck() { thread.join(); }
};

} // namespace

class tst_PortProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One of our windows has the port: the list leaves it out until that window
    // closes, also while the window waits for a lost port to come back.
    void portsOfOurOwnAreNotOffered_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("pty") << u"pty"_s;
        QTest::newRow("loopback plug") << u"loopback"_s;
        QTest::newRow("network port, its server lost and dialled again") << u"network"_s;
    }
    void portsOfOurOwnAreNotOffered() {
        QFETCH(QString, kind);
        TestPty pty, other;
        QVERIFY(pty.ok() && other.ok());
        Ser2net server;
        QString text = pty.slave;
        if (kind == u"loopback"_s) {
            text = u"loopback"_s;
        } else if (kind == u"network"_s) {
            if (Ser2net::program().isEmpty())
                QSKIP("ser2net is not installed (Debian package ser2net)");
            QString why;
            QVERIFY2(server.start(pty.slave, &why), qPrintable(why));
            text = u"rfc2217://127.0.0.1:%1"_s.arg(server.port());
        }
        // COM4 is the same kind of port next to it, free all along.
        const QString beside = kind == u"pty"_s        ? other.slave
                               : kind == u"loopback"_s ? u"loopback"_s
                                                       : u"rfc2217://127.0.0.1:1"_s;
        PortMap::setCurrent({{3, text}, {4, beside}});
        QVERIFY(offered(3));

        auto comm = std::make_unique<SerialComm>();
        auto reopen = std::make_unique<AutoReopen>(comm.get());
        reopen->setBackoff({20, 100, 60000});
        QVERIFY(comm->setCommPort(3));
        QVERIFY(comm->setPortOpen(true));
        QTRY_COMPARE(comm->state(), SerialComm::State::Open);
        QVERIFY(!offered(3));
        QVERIFY(offered(4));
        QCOMPARE(PortProbe::check(PortMap::current()).value(3), Verdict::Ours);

        if (kind == u"network"_s) {
            server.kill();
            QTRY_COMPARE(comm->state(), SerialComm::State::Lost);
            QTRY_VERIFY(reopen->phase() != AutoReopen::Phase::Idle);
            QVERIFY2(!offered(3), "offered while its window dials it again");
        }

        reopen.reset();
        comm.reset(); // the window closes
        QVERIFY(offered(3));
        QVERIFY(offered(4));
    }

    // Another process holds a file on a FUSE mount whose server is stopped: a
    // stat of that file waits for the server, for ever. The list, and the search
    // for who holds a refused port, must neither wait nor lose a real holder.
    void frozenFileSystemHoldsUpNothing() {
        if (::geteuid() != 0)
            QSKIP("NOT RUN: mounting FUSE needs root; run the tests as root (CI does)");
        TestPty free, held;
        QVERIFY(free.ok() && held.ok());
        // Declared before the server, so they go after it: their close needs it.
        std::optional<testproc::Holder> fuseHolder, portHolder;
        FrozenFuse fuse;
        if (!fuse.ok())
            QSKIP(qPrintable(u"NOT RUN: "_s + fuse.why()));
        fuseHolder.emplace(fuse.file(), testproc::Holder::PlainOpen);
        portHolder.emplace(held.slave, testproc::Holder::PlainOpen);
        QVERIFY(fuseHolder->pid > 0 && portHolder->pid > 0);

        fuse.freeze();
        std::optional<TimedCheck> check(
            std::in_place, QMap<int, QString>{{1, free.slave}, {2, held.slave}}, held.slave);
        const bool returned = check->waitDone(5000);
        fuse.thaw(); // a check that hung ends now and can be joined
        QVERIFY(check->waitDone(5000));
        QVERIFY2(returned, "the check waited on the frozen file system");
        QCOMPARE(check->verdicts.value(1), Verdict::Listable);
        QCOMPARE(check->verdicts.value(2), Verdict::Held);
        QVERIFY2(check->holder.contains(u"(pid %1)"_s.arg(portHolder->pid)),
                 qPrintable(check->holder));
    }

    // A /proc-like tree: the walk goes by the text of each descriptor link and
    // looks only at /dev paths; whatever the link leads to is never followed.
    void descriptorLinksAreReadNotFollowed_data() {
        QTest::addColumn<QString>("target"); // $P: the port's device, $D: a scratch dir
        QTest::addColumn<bool>("held");
        QTest::newRow("the port's device") << u"$P"_s << true;
        QTest::newRow("a link elsewhere that leads to the port") << u"$D/alias"_s << false;
        QTest::newRow("a socket") << u"socket:[12345]"_s << false;
        QTest::newRow("a deleted file") << u"/tmp/x (deleted)"_s << false;
        QTest::newRow("a user's corner of /dev") << u"/dev/shm/alias"_s << false;
        QTest::newRow("another device") << u"/dev/null"_s << false;
    }
    void descriptorLinksAreReadNotFollowed() {
        QFETCH(QString, target);
        QFETCH(bool, held);
        TestPty pty;
        QVERIFY(pty.ok());
        QTemporaryDir proc, scratch;
        QVERIFY(proc.isValid() && scratch.isValid());
        QVERIFY(QFile::link(pty.slave, scratch.filePath(u"alias"_s)));
        QVERIFY(QDir().mkpath(proc.filePath(u"4242/fd"_s)));
        QVERIFY(QDir().mkpath(proc.filePath(u"4243/fd"_s)));
        const QString text =
            QString(target).replace(u"$P"_s, pty.slave).replace(u"$D"_s, scratch.path());
        QVERIFY(QFile::link(text, proc.filePath(u"4243/fd/7"_s)));
        QVERIFY(QFile::link(u"/dev/null"_s, proc.filePath(u"4242/fd/0"_s)));

        PortProbe::Request r;
        r.map = {{1, pty.slave}};
        r.procRoot = proc.path();
        QCOMPARE(PortProbe::check(r).value(1), held ? Verdict::Held : Verdict::Listable);
    }
};

QTEST_GUILESS_MAIN(tst_PortProbe)
#include "tst_portprobe.moc"

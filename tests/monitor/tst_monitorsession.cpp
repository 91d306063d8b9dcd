#include "monitor/monitorsession.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/testpty.h"

#include <QEventLoop>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

QByteArray randomBytes(QRandomGenerator &rng, qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    for (char &c : b)
        c = char(rng.bounded(256));
    return b;
}

// Runs the event loop until one of the masters can be read, or written while
// `writing` says so: the session moves bytes meanwhile.
void pump(const TestPty &a, const TestPty &b, bool writing) {
    QEventLoop loop;
    QSocketNotifier ra(a.master, QSocketNotifier::Read), rb(b.master, QSocketNotifier::Read);
    QSocketNotifier wa(a.master, QSocketNotifier::Write), wb(b.master, QSocketNotifier::Write);
    wa.setEnabled(writing);
    wb.setEnabled(writing);
    for (QSocketNotifier *n : {&ra, &rb, &wa, &wb})
        QObject::connect(n, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(200);
    loop.exec();
}

// Writes what the master takes now of `bytes` from `done` on.
void writeSome(const TestPty &p, const QByteArray &bytes, qsizetype &done) {
    while (done < bytes.size()) {
        const ssize_t n = ::write(p.master, bytes.constData() + done,
                                  size_t(qMin<qsizetype>(4096, bytes.size() - done)));
        if (n <= 0)
            return;
        done += n;
    }
}

MonitorConfig config(MonitorConfig::Mode mode, qint64 gapUs = 0) {
    MonitorConfig c;
    c.portA = 1;
    c.portB = 2;
    c.mode = mode;
    c.gapUs = gapUs;
    return c;
}

} // namespace

class TestMonitorSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        a = std::make_unique<TestPty>();
        b = std::make_unique<TestPty>();
        QVERIFY(a->ok() && b->ok());
        // COM3 is COM1's device under another number.
        PortMap::setCurrent({{1, a->slave}, {2, b->slave}, {3, a->slave}});
    }
    void cleanup() {
        PortMap::setCurrent({});
        a.reset();
        b.reset();
    }

    // Bursts written by turns on the two far ends come out as rows in the
    // order written, byte-exact, each stamped between its write and the moment
    // the session had it; and a tap writes nothing to either side.
    void tapKeepsOrderBytesAndStamps() {
        MonitorSession m;
        SerialError err;
        // A long gap: only the other side speaking cuts here.
        QVERIFY2(m.open(config(MonitorConfig::Mode::Tap, 1'000'000), &err),
                 qPrintable(err.message));
        QRandomGenerator rng(38);
        struct Sent {
            int side;
            QByteArray bytes;
            qint64 beforeNs, afterNs;
        };
        QList<Sent> sent;
        qint64 total[2] = {0, 0};
        for (int i = 0; i < 300; ++i) {
            const int side = i % 2;
            const QByteArray bytes = randomBytes(rng, 1 + rng.bounded(64));
            const qint64 before = MonitorStamp::now().monoNs;
            QVERIFY((side == SideA ? a : b)->write(bytes));
            total[side] += bytes.size();
            QTRY_COMPARE(m.bytesRead(side), total[side]);
            sent.append({side, bytes, before, MonitorStamp::now().monoNs});
        }
        m.flush();
        QCOMPARE(m.rows().end(), qint64(sent.size()));
        for (int i = 0; i < sent.size(); ++i) {
            const MonitorRow *row = m.rows().at(i);
            QVERIFY(row);
            QCOMPARE(row->side, sent[i].side);
            QCOMPARE(row->bytes, sent[i].bytes);
            QVERIFY(row->at.monoNs >= sent[i].beforeNs && row->at.monoNs <= sent[i].afterNs);
        }
        m.close();
        bool closed = false;
        QCOMPARE(a->readUntilClosed(5000, &closed), QByteArray());
        QVERIFY(closed);
        QCOMPARE(b->readUntilClosed(5000, &closed), QByteArray());
        QVERIFY(closed);
    }

    // Quiet for the gap ends a burst by itself, and bytes after it start another.
    void gapEndsABurst() {
        MonitorSession m;
        QVERIFY(m.open(config(MonitorConfig::Mode::Tap, 2000), nullptr));
        QSignalSpy added(&m, &MonitorSession::rowsAdded);
        QVERIFY(a->write("ab"));
        QTRY_COMPARE(m.rows().end(), qint64(1)); // no flush asked: the gap did it
        QVERIFY(a->write("cd"));
        QTRY_COMPARE(m.rows().end(), qint64(2));
        QCOMPARE(m.rows().at(0)->bytes, QByteArray("ab"));
        QCOMPARE(m.rows().at(1)->bytes, QByteArray("cd"));
        QVERIFY(m.rows().at(1)->at.monoNs - m.rows().at(0)->at.monoNs >= m.gapNs());
        QVERIFY(!added.isEmpty());
    }

    // Bridge: both directions at once, every byte through unchanged.
    void bridgeForwardsBothWaysExactly() {
        MonitorSession m;
        SerialError err;
        QVERIFY2(m.open(config(MonitorConfig::Mode::Bridge), &err), qPrintable(err.message));
        QRandomGenerator rng(7);
        const QByteArray toB = randomBytes(rng, 512 * 1024);
        const QByteArray toA = randomBytes(rng, 512 * 1024);
        qsizetype doneA = 0, doneB = 0;
        QByteArray atB, atA;
        QDeadlineTimer deadline(60000);
        while ((atB.size() < toB.size() || atA.size() < toA.size()) && !deadline.hasExpired()) {
            writeSome(*a, toB, doneA);
            writeSome(*b, toA, doneB);
            b->drainInto(atB);
            a->drainInto(atA);
            pump(*a, *b, doneA < toB.size() || doneB < toA.size());
        }
        QCOMPARE(atB.size(), toB.size());
        QVERIFY(atB == toB);
        QCOMPARE(atA.size(), toA.size());
        QVERIFY(atA == toA);
        QCOMPARE(m.notForwarded(SideA) + m.notForwarded(SideB), qint64(0));
        m.flush();
        // The rows hold the same bytes, side by side.
        QByteArray rowsA, rowsB;
        for (qint64 n = m.rows().first(); n < m.rows().end(); ++n)
            (m.rows().at(n)->side == SideA ? rowsA : rowsB) += m.rows().at(n)->bytes;
        QVERIFY(rowsA == toB);
        QVERIFY(rowsB == toA);
    }

    void refusals_data() {
        QTest::addColumn<int>("portA");
        QTest::addColumn<int>("portB");
        QTest::addColumn<int>("failedSide");
        QTest::addColumn<QString>("says");
        QTest::newRow("one COM number twice") << 1 << 1 << -1 << u"A and B are both COM1"_s;
        QTest::newRow("one device under two numbers") << 1 << 3 << -1 << u"the same device"_s;
        QTest::newRow("B not mapped") << 1 << 9 << 1 << u"COM9"_s;
        QTest::newRow("A not mapped") << 9 << 2 << 0 << u"COM9"_s;
    }
    void refusals() {
        QFETCH(int, portA);
        QFETCH(int, portB);
        QFETCH(int, failedSide);
        QFETCH(QString, says);
        MonitorSession m;
        MonitorConfig c = config(MonitorConfig::Mode::Bridge);
        c.portA = portA;
        c.portB = portB;
        SerialError err;
        int side = 5;
        QVERIFY(!m.open(c, &err, &side));
        QCOMPARE(side, failedSide);
        QVERIFY2(err.message.contains(says), qPrintable(err.message));
        // Nothing stays open: each port opens again (exclusively) at once.
        for (int port : {1, 2}) {
            SerialComm again;
            QVERIFY(again.setCommPort(port));
            const Outcome<void> opened = again.setPortOpen(true);
            QVERIFY2(opened, qPrintable(opened.error().message));
        }
        QCOMPARE(m.sideState(SideA), MonitorSession::SideState::Closed);
        QCOMPARE(m.sideState(SideB), MonitorSession::SideState::Closed);
    }

    // A side that goes away is a row; the other keeps being read, and in
    // Bridge mode its bytes count as not forwarded.
    void lostSideLeavesTheOtherRunning() {
        MonitorSession m;
        QVERIFY(m.open(config(MonitorConfig::Mode::Bridge, 1'000'000), nullptr));
        QVERIFY(a->write("before"));
        QCOMPARE(b->read(6), QByteArray("before"));
        QSignalSpy lost(&m, &MonitorSession::sideLost);
        a->closeMaster(); // the slave hangs up
        QTRY_COMPARE(lost.size(), 1);
        QCOMPARE(m.sideState(SideA), MonitorSession::SideState::Lost);
        QVERIFY(b->write("after"));
        QTRY_COMPARE(m.bytesRead(SideB), qint64(5));
        QCOMPARE(m.notForwarded(SideB), qint64(5));
        m.flush();
        QCOMPARE(m.rows().end(), qint64(3));
        QCOMPARE(m.rows().at(0)->bytes, QByteArray("before"));
        QCOMPARE(m.rows().at(1)->event, u"A gone"_s);
        QCOMPARE(m.rows().at(2)->side, int(SideB));
        QCOMPARE(m.rows().at(2)->bytes, QByteArray("after"));
    }

private:
    std::unique_ptr<TestPty> a, b;
};

QTEST_GUILESS_MAIN(TestMonitorSession)
#include "tst_monitorsession.moc"

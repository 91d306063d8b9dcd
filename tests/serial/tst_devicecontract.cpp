// What SerialComm relies on from every device, checked on the tty (a pty), the
// loopback plug and a fake made through the factory (which also answers late).
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/barrier.h"
#include "tests/support/fakedevice.h"
#include "tests/support/outcomes.h"
#include "tests/support/testpty.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/ioctl.h>

using namespace Qt::StringLiterals;

namespace {

// Bytes waiting in the open tty's input, not read by the device yet.
int slaveWaiting(const SerialComm &c) {
    int n = -1;
    return c.CommID() >= 0 && ::ioctl(c.CommID(), FIONREAD, &n) == 0 ? n : -1;
}

// COMn open with the settings; lastError() says why not.
bool openAt(SerialComm &c, int port, const QString &settings) {
    return c.setCommPort(port) && c.setSettings(settings) && c.setPortOpen(true);
}

} // namespace

class TestDeviceContract : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void answersAtOnce_data();
    void answersAtOnce();
    void lateOpenAnswer();
    void lateOpenRefusal();
    void eventsCoalescePerCause();
    void reentrantCallsFromOnComm_data();
    void reentrantCallsFromOnComm();
    void inputBackPressure();
    void inputPausesAndResumes_data();
    void inputPausesAndResumes();
    void closeDropsQueuedOutput_data();
    void closeDropsQueuedOutput();
    void goneThenReopenThroughTheFactory();
    void modemLinesIsOneRead();

private:
    QTemporaryDir lockDir_;
    std::unique_ptr<TestPty> pty_;
    std::unique_ptr<FakeDeviceInstaller> fake_;
};

void TestDeviceContract::initTestCase() {
    QVERIFY(lockDir_.isValid());
    qputenv("QARVELO_LOCK_DIR", QFile::encodeName(lockDir_.path()));
}

void TestDeviceContract::init() {
    pty_ = std::make_unique<TestPty>();
    QVERIFY(pty_->ok());
    fake_ = std::make_unique<FakeDeviceInstaller>();
    PortMap::setCurrent(
        {{1, pty_->slave}, {2, u"loopback"_s}, {3, u"/fake/3"_s}, {4, u"loopback"_s}});
}

void TestDeviceContract::cleanup() {
    fake_.reset();
    pty_.reset();
}

void TestDeviceContract::answersAtOnce_data() {
    QTest::addColumn<int>("port");
    QTest::newRow("tty") << 1;
    QTest::newRow("loopback") << 2;
    QTest::newRow("fake") << 3;
}

// Open and settings requests come back inside the call: no Opening is seen,
// and the new settings are the component's at once.
void TestDeviceContract::answersAtOnce() {
    QFETCH(int, port);
    SerialComm c;
    QVERIFY(c.setCommPort(port));
    SerialError err;
    QVERIFY2(testport::noted(c.setPortOpen(true), &err), qPrintable(err.message));
    QCOMPARE(c.state(), SerialComm::State::Open);
    const LineSettings want{19200, 8, Parity::None, StopBits::Two, false};
    QVERIFY2(testport::noted(c.writeLineSettings(want), &err), qPrintable(err.message));
    QCOMPARE(c.Settings(), u"19200,n,8,2"_s);
    // A refusal leaves what ran.
    QVERIFY(!testport::noted(c.setSettings(u"12345,n,8,1"_s), &err));
    QCOMPARE(c.Settings(), u"19200,n,8,2"_s);
    QVERIFY(c.setPortOpen(false));
    QCOMPARE(c.state(), SerialComm::State::Closed);
}

void TestDeviceContract::lateOpenAnswer() {
    fake_->script.answerLater = true;
    SerialComm c;
    QVERIFY(c.setCommPort(3));
    QVERIFY(c.setPortOpen(true));
    QCOMPARE(c.state(), SerialComm::State::Opening);
    QVERIFY(!c.PortOpen());
    QCOMPARE(c.Output("x"_ba), 0); // nothing goes out before the device opened
    QVERIFY(fake_->script.made);
    fake_->script.made->answerOpen(true);
    QCOMPARE(c.state(), SerialComm::State::Open);
    QCOMPARE(c.Output("xy"_ba), 2);
    QCOMPARE(fake_->script.made->written, "xy"_ba);
}

void TestDeviceContract::lateOpenRefusal() {
    fake_->script.answerLater = true;
    SerialComm c;
    QList<int> events;
    connect(&c, &SerialComm::OnComm, this, [&] { events.append(c.CommEvent()); });
    QVERIFY(c.setCommPort(3));
    QVERIFY(c.setPortOpen(true));
    fake_->script.made->answerOpen(false);
    QCOMPARE(c.state(), SerialComm::State::Closed);
    QTRY_COMPARE(events, QList<int>{SerialComm::comEvPortGone});
    QCOMPARE(c.lastError().message, u"the fake refused"_s);
    QTRY_VERIFY(!fake_->script.made); // dropped once out of its callback
}

// Changes reported while an event of the same cause is pending make one event:
// the handler reads the present state anyway.
void TestDeviceContract::eventsCoalescePerCause() {
    SerialComm c;
    QList<int> events;
    connect(&c, &SerialComm::OnComm, this, [&] { events.append(c.CommEvent()); });
    QVERIFY(c.setCommPort(3));
    QVERIFY(c.setPortOpen(true));
    FakeDevice *dev = fake_->script.made;
    dev->change(ModemSignal::Cts);
    dev->change(ModemSignal::Dsr);
    dev->change(ModemSignal::Cts);
    dev->change(ModemSignal::Cd);
    dev->change(ModemSignal::Cts);
    QVERIFY2(events.isEmpty(), "never raised from inside a device callback");
    QTRY_COMPARE(events.size(), 3);
    QCOMPARE(events, (QList<int>{SerialComm::comEvCTS, SerialComm::comEvDSR, SerialComm::comEvCD}));

    // The loopback plug wires DTR to DSR and CD: three toggles, one of each.
    SerialComm l;
    QList<int> lev;
    connect(&l, &SerialComm::OnComm, this, [&] { lev.append(l.CommEvent()); });
    QVERIFY(l.setCommPort(2));
    QVERIFY(l.setPortOpen(true));
    l.setDTREnable(false);
    l.setDTREnable(true);
    l.setDTREnable(false);
    QVERIFY(lev.isEmpty());
    QTRY_COMPARE(lev.size(), 2);
    QCOMPARE(lev, (QList<int>{SerialComm::comEvDSR, SerialComm::comEvCD}));
    QVERIFY(!l.DSRHolding());
}

void TestDeviceContract::reentrantCallsFromOnComm_data() {
    answersAtOnce_data();
}

// A handler that sends, reads, switches lines and closes from inside OnComm.
void TestDeviceContract::reentrantCallsFromOnComm() {
    QFETCH(int, port);
    SerialComm c;
    QVERIFY(c.setCommPort(port));
    c.setRThreshold(1);
    QVERIFY(c.setPortOpen(true));
    QByteArray got;
    int replies = 0;
    connect(&c, &SerialComm::OnComm, this, [&] {
        if (c.CommEvent() != SerialComm::comEvReceive)
            return;
        got += c.Input();
        if (replies++ == 0) {
            c.setRTSEnable(false);
            QCOMPARE(c.Output("pong"_ba), 4); // loopback: comes back as received
        }
        if (got.endsWith("pong"))
            (void)c.setPortOpen(false);
    });
    if (port == 1)
        QVERIFY(pty_->write("ping"_ba));
    else if (port == 2)
        QCOMPARE(c.Output("ping"_ba), 4);
    else
        fake_->script.made->receive("ping"_ba);
    QTRY_VERIFY(replies > 0);
    QVERIFY(!c.RTSEnable() || !c.PortOpen());
    if (port == 1)
        QCOMPARE(pty_->read(4), "pong"_ba);
    else if (port == 2)
        QTRY_VERIFY(!c.PortOpen()); // its own pong arrived and closed it from the handler
    else
        QCOMPARE(fake_->script.made->written, "pong"_ba);
}

// Past the input bound the device is told to stop, and to go on once Input()
// took the bytes: nothing is dropped in between.
void TestDeviceContract::inputBackPressure() {
    SerialComm c;
    QVERIFY(c.setCommPort(3));
    QVERIFY(c.setPortOpen(true));
    FakeDevice *dev = fake_->script.made;
    const QByteArray big(SerialComm::kInputBufferLimit - 10, 'a');
    dev->receive(big);
    QVERIFY(!dev->paused);
    dev->receive("0123456789xyz"_ba);
    QVERIFY(dev->paused);
    QCOMPARE(c.inputWaiting(), big.size() + 13);
    const QByteArray all = c.Input();
    QVERIFY(!dev->paused);
    QCOMPARE(all.size(), big.size() + 13);
    QVERIFY(all.endsWith("0123456789xyz"));
}

void TestDeviceContract::inputPausesAndResumes_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("total");
    QTest::newRow("tty") << 1 << 1024 << 16 * 1024; // all of it fits in the pty's buffers
    QTest::newRow("loopback") << 2 << 512 << 4096;  // paced at 115200 baud
    QTest::newRow("fake") << 3 << 1024 << 16 * 1024;
}

// With a small input bound: once Input() is not called the device stops
// delivering, every Input() lets it go on, and all bytes arrive once, in order.
void TestDeviceContract::inputPausesAndResumes() {
    QFETCH(int, port);
    QFETCH(int, bound);
    QFETCH(int, total);
    SerialComm c;
    c.setInputBufferLimit(bound);
    QVERIFY2(openAt(c, port, u"115200,n,8,1"_s), qPrintable(c.lastError().message));
    QByteArray sent(total, Qt::Uninitialized);
    for (int i = 0; i < total; ++i)
        sent[i] = char(i % 251);

    // The fake hands over what it has while it is not paused, as a device would.
    FakeDevice *fake = port == 3 ? fake_->script.made : nullptr;
    qsizetype fed = 0;
    auto pump = [&] {
        while (fake && fed < total && !fake->paused) {
            const qsizetype n = qMin<qsizetype>(256, total - fed);
            fake->receive(sent.mid(fed, n));
            fed += n;
        }
    };
    if (port == 1)
        QVERIFY(pty_->write(sent));
    else if (port == 2)
        QCOMPARE(c.Output(sent), qsizetype(total));
    pump();

    QTRY_VERIFY(c.inputWaiting() >= bound);
    const qsizetype held = c.inputWaiting();
    QVERIFY2(held < total, "the bound must stop delivery before everything came");
    if (fake)
        QVERIFY(fake->paused);
    // A device that kept reading would deliver more by the time the rest is
    // there to be read and the event loop has come to rest.
    if (port == 1) { // the rest waits in the slave's input, readable
        QTRY_VERIFY(slaveWaiting(c) > 0 || c.inputWaiting() > held);
    } else if (port == 2) {
        // The plug carries bytes by the clock: once another plug at the same
        // rate has carried a marker, longer than the plug's delivery tick,
        // this one has had the line time to carry more.
        SerialComm other;
        QVERIFY2(openAt(other, 4, u"115200,n,8,1"_s), qPrintable(other.lastError().message));
        const QByteArray marker(256, 'm');
        QCOMPARE(other.Output(marker), marker.size());
        QByteArray back;
        QTRY_COMPARE((back += other.Input()).size(), marker.size());
    }
    QVERIFY(barrier::settles());
    QCOMPARE(c.inputWaiting(), held);

    QByteArray got;
    QTRY_VERIFY((got += c.Input(), pump(), got.size() >= total));
    QCOMPARE(got.size(), qsizetype(total));
    QVERIFY(got == sent);
    if (fake)
        QVERIFY(!fake->paused);
}

void TestDeviceContract::closeDropsQueuedOutput_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("arrives");
    // What the tty's driver would send at once survives; what still waits in
    // our queue (more than the pty takes) is dropped, never sent late.
    QTest::newRow("tty, handed to the line") << 1 << 16 << true;
    QTest::newRow("tty, more than the line takes") << 1 << 1024 * 1024 << false;
    // The plug has no driver: whatever is still on its wire is gone.
    QTest::newRow("loopback") << 2 << 64 << false;
}

// Closing never waits for queued output and never sends it afterwards.
void TestDeviceContract::closeDropsQueuedOutput() {
    QFETCH(int, port);
    QFETCH(int, size);
    QFETCH(bool, arrives);
    SerialComm c;
    QVERIFY2(openAt(c, port, u"9600,n,8,1"_s), qPrintable(c.lastError().message));
    const QByteArray out(size, 'q');
    QCOMPARE(c.Output(out), qsizetype(size));
    if (port == 1)
        QTRY_VERIFY(c.outputQueued() < size); // some of it reached the driver
    if (arrives)
        QTRY_COMPARE(c.outputQueued(), 0);
    QVERIFY(c.setPortOpen(false));
    QCOMPARE(c.outputQueued(), 0);
    QCOMPARE(c.Output("late"_ba), 0);

    if (port == 1) {
        // Everything the port ever sent: the master reads up to its end once
        // nobody has the slave open any more, and nothing can come later.
        bool closed = false;
        const QByteArray got = pty_->readUntilClosed(5000, &closed);
        QVERIFY2(closed, "the slave is still open");
        if (arrives)
            QCOMPARE(got, out);
        else // what the far end had read already may stay, the queue does not
            QVERIFY2(got.size() < size, qPrintable(QString::number(got.size())));
    } else {
        // Open again: nothing of the old wire comes back as received. The
        // wire carries in order, so a marker written now comes after anything
        // of the old wire: it arrives alone.
        QVERIFY(c.setPortOpen(true));
        QCOMPARE(c.Output("!"_ba), 1);
        QByteArray got;
        QTRY_VERIFY((got += c.Input()).endsWith('!'));
        QCOMPARE(got, "!"_ba);
    }
}

void TestDeviceContract::goneThenReopenThroughTheFactory() {
    SerialComm c;
    QVERIFY(c.setCommPort(3));
    QVERIFY(c.setPortOpen(true));
    c.setDTREnable(false);
    fake_->script.made->vanish();
    QCOMPARE(c.state(), SerialComm::State::Lost);
    QTRY_VERIFY(!fake_->script.made); // the lost device is dropped
    QVERIFY(c.reopen());
    QCOMPARE(c.state(), SerialComm::State::Open);
    QVERIFY(fake_->script.made);
    QVERIFY2(!fake_->script.made->lines_.dtr, "DTR reapplied to the new device");
}

void TestDeviceContract::modemLinesIsOneRead() {
    SerialComm c;
    QVERIFY(c.setCommPort(3));
    QVERIFY(c.setPortOpen(true));
    FakeDevice *dev = fake_->script.made;
    dev->lines_.cts = true;
    dev->lines_.cd = true;
    const int before = dev->lineReads;
    const ModemLines l = c.modemLines();
    QCOMPARE(dev->lineReads, before + 1);
    QVERIFY(l.cts && l.cd && !l.dsr);
}

QTEST_GUILESS_MAIN(TestDeviceContract)
#include "tst_devicecontract.moc"

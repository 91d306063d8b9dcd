#include "serial/device/loopbackdevice.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/outcomes.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// The loopback plug shows what a pseudo-terminal cannot: line pacing and modem lines.
class TestLoopback : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void echoesEveryByteValue();
    void pacedAtTheLineRate();
    void modemWiring();
    void exclusivePerComNumber();
    void lineSettingsInMemory();
    void outputBound();
    void breakArrivesInItsPlace();

private:
    static bool open(SerialComm &c, int port, const QString &settings = u"9600,N,8,1"_s,
                     SerialError *err = nullptr) {
        (void)c.setCommPort(port);
        (void)c.setSettings(settings);
        c.setRThreshold(1);
        return testport::noted(c.setPortOpen(true), err);
    }
};

void TestLoopback::init() {
    PortMap::setCurrent({{2, u"loopback"_s}, {3, u"loopback"_s}});
}

void TestLoopback::echoesEveryByteValue() {
    SerialComm c;
    QVERIFY(open(c, 2, u"115200,n,8,1"_s));
    QCOMPARE(c.CommID(), -1);
    QCOMPARE(c.devicePath(), u"loopback"_s);
    QByteArray sent;
    for (int i = 0; i < 512; ++i)
        sent.append(char(i * 37 + i / 256));
    QCOMPARE(c.Output(sent), sent.size());

    QByteArray got;
    int receiveEvents = 0;
    connect(&c, &SerialComm::OnComm, this, [&] {
        if (c.CommEvent() == SerialComm::comEvReceive) {
            ++receiveEvents;
            got += c.Input();
        }
    });
    QTRY_COMPARE(got.size(), sent.size());
    QCOMPARE(got, sent);
    QVERIFY2(receiveEvents < sent.size() / 4, "bytes arrive in batches, not one event each");
    QCOMPARE(c.outputQueued(), 0);
}

// No byte comes back before the line could have carried it: the n-th byte
// needs n character times after the write. A busy machine only delivers later,
// so the check holds however slow the run; a plug that skipped pacing hands
// all 30 back within milliseconds.
void TestLoopback::pacedAtTheLineRate() {
    SerialComm c;
    QVERIFY(open(c, 2, u"300,n,8,1"_s)); // 10 bits a character: 30 bytes take a second
    LineSettings s;
    QVERIFY(testport::into(c.readLineSettings(), s));
    const qint64 charNs = LoopbackDevice::charTimeNs(s);
    const QByteArray sent(30, 'x');
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    QCOMPARE(c.Output(sent), 30);
    QVERIFY(c.outputQueued() > 0);
    QByteArray got;
    QList<qsizetype> early; // sizes reached before their time
    connect(&c, &SerialComm::OnComm, this, [&] {
        got += c.Input();
        if (got.size() * charNs > sinceWrite.nsecsElapsed())
            early << got.size();
    });
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 30, 10000);
    QCOMPARE(early, QList<qsizetype>());
    QCOMPARE(got, sent);
    QCOMPARE(c.outputQueued(), 0);
}

void TestLoopback::modemWiring() {
    SerialComm c;
    QVERIFY(open(c, 2));
    QVERIFY(c.modemChangesNotified());
    QVERIFY(c.DTREnable());
    QVERIFY(c.RTSEnable());
    QVERIFY(c.DSRHolding());
    QVERIFY(c.CDHolding());
    QVERIFY(c.CTSHolding());

    QList<int> events;
    connect(&c, &SerialComm::OnComm, this, [&] { events.append(c.CommEvent()); });
    c.setDTREnable(false);
    QVERIFY2(events.isEmpty(), "OnComm comes through the event loop, not from the setter");
    QVERIFY(!c.DTREnable());
    QVERIFY(!c.DSRHolding());
    QVERIFY(!c.CDHolding());
    QVERIFY(c.CTSHolding());
    QTRY_COMPARE(events, (QList<int>{SerialComm::comEvDSR, SerialComm::comEvCD}));

    events.clear();
    c.setRTSEnable(false);
    QVERIFY(!c.CTSHolding());
    QTRY_COMPARE(events, QList<int>{SerialComm::comEvCTS});

    events.clear();
    c.setRTSEnable(false); // no change, no event
    c.setDTREnable(true);
    QTRY_COMPARE(events, (QList<int>{SerialComm::comEvDSR, SerialComm::comEvCD}));
    QVERIFY(c.DSRHolding());
}

void TestLoopback::exclusivePerComNumber() {
    SerialComm a;
    SerialComm b;
    SerialComm other;
    QVERIFY(open(a, 2));
    SerialError err;
    QVERIFY(!open(b, 2, u"9600,N,8,1"_s, &err));
    QCOMPARE(err.kind, SerialErrorKind::Busy);
    QVERIFY(!b.PortOpen());
    QVERIFY2(!err.holder.isEmpty(), "the holder is this program");
    QVERIFY(open(other, 3)); // another COM number has its own plug

    QVERIFY(a.setPortOpen(false));
    QVERIFY(open(b, 2));
    {
        SerialComm scoped;
        QVERIFY(!open(scoped, 3));
        (void)other.setPortOpen(false);
        QVERIFY(open(scoped, 3));
    }
    QVERIFY2(open(other, 3), "destroying a component releases its plug");
}

void TestLoopback::lineSettingsInMemory() {
    SerialComm c;
    QVERIFY(open(c, 2));
    LineSettings s;
    QVERIFY(testport::into(c.readLineSettings(), s));
    QCOMPARE(s, (LineSettings{9600, 8, Parity::None, StopBits::One, false}));

    const LineSettings mark{2400, 7, Parity::Mark, StopBits::Two, true};
    QVERIFY(c.writeLineSettings(mark));
    QVERIFY(testport::into(c.readLineSettings(), s));
    QCOMPARE(s, mark);

    SerialError err;
    QVERIFY(!testport::noted(
        c.writeLineSettings(LineSettings{9600, 8, Parity::None, StopBits::OneAndHalf, false}),
        &err));
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QVERIFY2(err.message.contains(u"8 data bits with 1.5 stop bits"_s), qPrintable(err.message));
    QVERIFY(!testport::noted(
        c.writeLineSettings(LineSettings{12345, 8, Parity::None, StopBits::One, false}), &err));
    QCOMPARE(err.kind, SerialErrorKind::Unsupported);
    QVERIFY(testport::into(c.readLineSettings(), s));
    QCOMPARE(s, mark);
}

void TestLoopback::outputBound() {
    SerialComm c;
    QVERIFY(open(c, 2, u"300,n,8,1"_s));
    const QByteArray big(SerialComm::kOutputQueueLimit + 1000, 'b');
    QCOMPARE(c.Output(big), SerialComm::kOutputQueueLimit);
    QCOMPARE(c.outputRefused(), 1000u);
    QCOMPARE(c.Output(QByteArray(7, 'c')), 0);
    QCOMPARE(c.outputRefused(), 1007u);
    QVERIFY(c.outputQueued() <= SerialComm::kOutputQueueLimit);

    (void)c.setPortOpen(false);
    QCOMPARE(c.Output(QByteArray("x")), 0);
    QCOMPARE(c.outputQueued(), 0);
}

void TestLoopback::breakArrivesInItsPlace() {
    SerialComm c;
    QCOMPARE(c.breakUnsupported(), u"the port is not open"_s);
    SerialError err;
    QVERIFY(!testport::noted(c.sendBreak(), &err));
    QCOMPARE(err.kind, SerialErrorKind::NotOpen);

    QVERIFY(open(c, 2, u"115200,n,8,1"_s));
    QCOMPARE(c.breakUnsupported(), QString());
    QByteArray got;
    connect(&c, &SerialComm::OnComm, this, [&] {
        if (c.CommEvent() == SerialComm::comEvReceive)
            got += c.Input();
    });
    QCOMPARE(c.Output("ab"), 2);
    QVERIFY2(testport::noted(c.sendBreak(), &err), qPrintable(err.message));
    QCOMPARE(c.Output("cd"), 2);
    // As a tty without BRKINT reports a break: one 0 byte, after what went before it.
    QTRY_COMPARE(got, QByteArray("ab\0cd", 5));
}

QTEST_GUILESS_MAIN(TestLoopback)
#include "tst_loopback.moc"

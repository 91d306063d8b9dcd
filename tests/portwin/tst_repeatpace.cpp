// Repeat's pacing against the output queue: when it sends, and how it waits.
#include "portwin/repeatpace.h"

#include <QTest>

// Pure pacing rules checked without a port or event loop, each slot driven by the rows of its
// _data companion.
class TestRepeatPace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lowWater_data();
    void lowWater();
    void gate_data();
    void gate();
    void step_data();
    void step();
};

// Expected low water is the baud rate divided by 100 with a floor of 64: 9600 gives 96, 115200
// gives 1152, 300 gives 3 and is raised to 64, and 0 is treated as 9600.
void TestRepeatPace::lowWater_data() {
    QTest::addColumn<quint32>("baud");
    QTest::addColumn<qsizetype>("lowWater");
    QTest::newRow("9600: a tenth of a second") << 9600u << qsizetype(96);
    QTest::newRow("115200") << 115200u << qsizetype(1152);
    QTest::newRow("300: never below 64") << 300u << qsizetype(64);
    QTest::newRow("rate unreadable: as 9600") << 0u << qsizetype(96);
}

// Any given rate, even 0, yields a known pace; only a default-constructed one is unknown.
void TestRepeatPace::lowWater() {
    QFETCH(quint32, baud);
    QFETCH(qsizetype, lowWater);
    const RepeatPace pace(baud);
    QVERIFY(pace.isKnown());
    QCOMPARE(pace.lowWater(), lowWater);
    QVERIFY(!RepeatPace().isKnown());
}

// A text may go when the queue plus its length stays within low water, and always when the queue
// is empty: 1000 + 24 = 1024 passes, 1000 + 25 = 1025 does not, while 0 + 5000 passes.
void TestRepeatPace::gate_data() {
    QTest::addColumn<qsizetype>("queued");
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<qsizetype>("lowWater");
    QTest::addColumn<bool>("maySend");
    QTest::newRow("empty queue, text larger than low water")
        << qsizetype(0) << qsizetype(5000) << qsizetype(1024) << true;
    QTest::newRow("fits exactly") << qsizetype(1000) << qsizetype(24) << qsizetype(1024) << true;
    QTest::newRow("one over") << qsizetype(1000) << qsizetype(25) << qsizetype(1024) << false;
    QTest::newRow("queue above low water")
        << qsizetype(2000) << qsizetype(1) << qsizetype(1024) << false;
}

void TestRepeatPace::gate() {
    QFETCH(qsizetype, queued);
    QFETCH(qsizetype, length);
    QFETCH(qsizetype, lowWater);
    QFETCH(bool, maySend);
    QCOMPARE(repeatMaySend(queued, length, lowWater), maySend);
}

// Wake times count 11 bits per queued byte.
void TestRepeatPace::step_data() {
    QTest::addColumn<quint32>("baud");
    QTest::addColumn<bool>("backlogEmpty");
    QTest::addColumn<qsizetype>("queued");
    QTest::addColumn<qsizetype>("held");
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("wakeMs");
    using A = RepeatPace::Action;
    QTest::newRow("idle line: send")
        << 9600u << true << qsizetype(0) << qsizetype(0) << qsizetype(200) << int(A::Send) << 0;
    QTest::newRow("below the mark with room: send")
        << 9600u << true << qsizetype(40) << qsizetype(0) << qsizetype(56) << int(A::Send) << 0;
    QTest::newRow("sent text still waiting: wait for the drain")
        << 9600u << false << qsizetype(0) << qsizetype(0) << qsizetype(1) << int(A::WaitForDrain)
        << 0;
    QTest::newRow("our queue holds bytes: wait for the drain")
        << 9600u << true << qsizetype(500) << qsizetype(400) << qsizetype(1) << int(A::WaitForDrain)
        << 0;
    // 96 bytes * 11 bits at 9600 baud = 110 ms.
    QTest::newRow("only the driver holds bytes: wake when sent")
        << 9600u << true << qsizetype(96) << qsizetype(0) << qsizetype(1) << int(A::WakeAfter)
        << 110;
    // 50000 bytes * 11 bits / 4000000 baud = 137.5 ms, rounded up to 138.
    QTest::newRow("fast line, full driver buffer")
        << 4000000u << true << qsizetype(50000) << qsizetype(0) << qsizetype(50000)
        << int(A::WakeAfter) << 138;
    // 100 * 11 / 4000000 is 0.275 ms, which must still come out as 1 so the wait is never zero.
    QTest::newRow("a few bytes on a fast line: 1 ms, never 0")
        << 4000000u << true << qsizetype(100) << qsizetype(0) << qsizetype(50000)
        << int(A::WakeAfter) << 1;
    // 4000 * 11 / 50 would be 880 seconds; the wait is capped at 1000 ms.
    QTest::newRow("slow line: never more than a second")
        << 50u << true << qsizetype(4000) << qsizetype(0) << qsizetype(1) << int(A::WakeAfter)
        << 1000;
}

// A fresh pace is built per row, so rows share no state.
void TestRepeatPace::step() {
    QFETCH(quint32, baud);
    QFETCH(bool, backlogEmpty);
    QFETCH(qsizetype, queued);
    QFETCH(qsizetype, held);
    QFETCH(qsizetype, length);
    QFETCH(int, action);
    QFETCH(int, wakeMs);
    const RepeatPace::Step s = RepeatPace(baud).next(backlogEmpty, queued, held, length);
    QCOMPARE(int(s.action), action);
    QCOMPARE(s.wakeMs, wakeMs);
}

// No application object is needed, since nothing here touches widgets or events.
QTEST_APPLESS_MAIN(TestRepeatPace)
#include "tst_repeatpace.moc"

/*
 * Drives both file formats through a CaptureEncoder reference. Raw output must be exactly the
 * received bytes, with sent data, events and idle calls adding nothing. Log output must match byte
 * for byte a LogFormatter given the same calls.
 */
#include "capture/captureencoder.h"

#include <QDateTime>
#include <QTest>

// The file formats the capture writer's thread drives, through the one
// interface a later format (pcap) implements too.
class TestCaptureEncoder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rawKeepsTheReceivedBytesAlone();
    void logIsTheFormattersLines();
};

void TestCaptureEncoder::rawKeepsTheReceivedBytesAlone() {
    RawEncoder raw;
    CaptureEncoder &e = raw;
    QByteArray out;
    e.begin(123, out); // no header, whatever the file held
    e.data(CaptureEncoder::Received, "ab\n\0\xFF", 5, {1, 1}, out);
    e.data(CaptureEncoder::Sent, "not kept", 8, {2, 2}, out);
    e.event(u"DCD on", 3, out);
    e.data(CaptureEncoder::Received, "c", 1, {4, 4}, out);
    e.idle(1000, out);
    e.end(out);
    QCOMPARE(out, QByteArray("ab\n\0\xFF"
                             "c",
                             6));
    // The count resets on each take: 6 received bytes, then 0.
    QCOMPARE(e.takeEncodedBytes(), 6);
    QCOMPARE(e.takeEncodedBytes(), 0);
    QVERIFY(e.oneForOne());
    QCOMPARE(e.idleDeadline(), -1);
}

void TestCaptureEncoder::logIsTheFormattersLines() {
    const qint64 t = QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1)).toMSecsSinceEpoch();
    LogEncoder log;
    LogFormatter same;
    CaptureEncoder &e = log;
    QByteArray out, want;
    e.begin(0, out);
    QVERIFY(out.isEmpty());
    // The first time is the wall stamp and the second the monotonic one, so RX opens at mono 0 and
    // TX at mono 10.
    e.data(CaptureEncoder::Received, "login: ", 7, {t, 0}, out);
    same.feed(LogFormatter::Direction::Rx, "login: ", 7, {t, 0}, want);
    e.data(CaptureEncoder::Sent, "root\r", 5, {t + 10, 10}, out);
    same.feed(LogFormatter::Direction::Tx, "root\r", 5, {t + 10, 10}, want);
    // The earliest open line is RX, last fed at mono 0, so 0 + 200 = 200.
    QCOMPARE(e.idleDeadline(), 200);
    // At 205, RX has been idle for 205 ms and ends; TX has been idle for 195 ms and stays open
    // until the event flushes it.
    e.idle(205, out);
    same.flushIdle(205, want);
    e.event(u"DCD on", t + 300, out);
    same.event(u"DCD on", t + 300, want);
    e.end(out);
    same.flushAll(want);
    QCOMPARE(out, want);
    QCOMPARE(out, LogFormatter::stamp(t) + " RX login: \n" + LogFormatter::stamp(t + 10) +
                      " TX root<0D>\n" + LogFormatter::stamp(t + 300) + " -- DCD on\n");
    // The 12 bytes are the 7 bytes of "login: " plus the 5 of "root\r".
    QCOMPARE(e.takeEncodedBytes(), 12);
    QVERIFY(!e.oneForOne());
}

QTEST_APPLESS_MAIN(TestCaptureEncoder)
#include "tst_captureencoder.moc"

#include "capture/capturequeue.h"

#include <QTest>

namespace {

using Kind = CaptureQueue::Kind;

struct Record {
    Kind kind;
    QByteArray bytes;
    LogTime at;
    bool operator==(const Record &) const = default;
};

// The records as read back from the taken blocks. Pieces of bytes of one kind
// and moment are joined, as the log takes them.
QList<Record> readBack(CaptureQueue &q) {
    QList<Record> got;
    CaptureRecords records(true);
    for (const CaptureBlock &b : q.take()) {
        records.read(b, [&](Kind k, const char *p, qsizetype n, LogTime t) {
            if (k != Kind::Event && !got.isEmpty() && got.last().kind == k && got.last().at == t)
                got.last().bytes.append(p, n);
            else
                got.append({k, QByteArray(p, n), t});
            return true;
        });
    }
    return got;
}

QByteArray pattern(qsizetype size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed) & 0xFF);
    return b;
}

} // namespace

Q_DECLARE_METATYPE(QList<Record>)

class TestCaptureQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordsComeBackInOrder_data();
    void recordsComeBackInOrder();
    void costIsWhatTheBlocksTake_data();
    void costIsWhatTheBlocksTake();
};

void TestCaptureQueue::recordsComeBackInOrder_data() {
    QTest::addColumn<QList<Record>>("in");
    QTest::addColumn<QList<Record>>("out"); // as read back: a record of one moment merged
    const LogTime t1{1000, 7}, t2{999, 8};  // the wall clock stepped back between them
    const Record rx1{Kind::Rx, "abc", t1}, tx1{Kind::Tx, "ls\r", t1}, rx2{Kind::Rx, "d", t2};
    const Record ev{Kind::Event, "DCD on", t2};
    QTest::newRow("kinds and times kept")
        << QList<Record>{rx1, tx1, rx2, ev} << QList<Record>{rx1, tx1, rx2, ev};
    QTest::newRow("one kind, one moment: one record")
        << QList<Record>{rx1, {Kind::Rx, "de", t1}, {Kind::Rx, "f", t1}}
        << QList<Record>{{Kind::Rx, "abcdef", t1}};
    QTest::newRow("an event never joins") << QList<Record>{ev, ev} << QList<Record>{ev, ev};
    const QByteArray big = pattern(200 * 1024, 3);
    QTest::newRow("a record over several blocks") << QList<Record>{rx1, {Kind::Rx, big, t2}, tx1}
                                                  << QList<Record>{rx1, {Kind::Rx, big, t2}, tx1};
    // The first fills a block but for 30 bytes: the event's header and text go
    // to the next block whole.
    const QByteArray fill = pattern(CaptureQueue::kBlockBytes - CaptureQueue::kHeaderBytes - 30, 5);
    QTest::newRow("an event at a block's end moves to the next")
        << QList<Record>{{Kind::Rx, fill, t1}, {Kind::Event, "port back 9600, None, 8, 1", t2}}
        << QList<Record>{{Kind::Rx, fill, t1}, {Kind::Event, "port back 9600, None, 8, 1", t2}};
    QTest::newRow("a header at a block's end moves to the next")
        << QList<Record>{{Kind::Rx, fill.left(fill.size() + 20), t1}, rx2}
        << QList<Record>{{Kind::Rx, fill.left(fill.size() + 20), t1}, rx2};
}

void TestCaptureQueue::recordsComeBackInOrder() {
    QFETCH(QList<Record>, in);
    QFETCH(QList<Record>, out);
    CaptureQueue q(true);
    for (const Record &r : in)
        q.append(r.kind, r.bytes.constData(), r.bytes.size(), r.at);
    QCOMPARE(readBack(q), out);
    QVERIFY(q.isEmpty());
    QCOMPARE(q.cost(), 0);
}

void TestCaptureQueue::costIsWhatTheBlocksTake_data() {
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<bool>("ownMoment");
    QTest::addColumn<qsizetype>("stored"); // bytes the blocks hold for 100 000 one-byte reads
    const qsizetype header = CaptureQueue::kHeaderBytes;
    QTest::newRow("log, each byte its own moment") << true << true << 100000 * (1 + header);
    QTest::newRow("log, bytes of one moment") << true << false << 100000 + header;
    QTest::newRow("raw") << false << true << qsizetype(100000);
}

// What one-byte records cost is counted, and it is what their blocks take.
void TestCaptureQueue::costIsWhatTheBlocksTake() {
    QFETCH(bool, stamped);
    QFETCH(bool, ownMoment);
    QFETCH(qsizetype, stored);
    CaptureQueue q(stamped);
    qsizetype added = 0;
    for (qint64 i = 0; i < 100000; ++i)
        added += q.append(Kind::Rx, "y", 1, LogTime{ownMoment ? i : 0, ownMoment ? i : 0});
    QCOMPARE(q.cost(), added);
    const std::deque<CaptureBlock> blocks = q.take();
    qsizetype blockCost = 0;
    qsizetype used = 0;
    for (const CaptureBlock &b : blocks) {
        blockCost += b.cost;
        used += b.used;
    }
    QCOMPARE(blockCost, added);
    QCOMPARE(used, stored);
    // Beyond that only each block's bookkeeping, and a header's room that was
    // left at a block's end.
    const qsizetype blockCount = qsizetype(blocks.size());
    const qsizetype rest = added - used - blockCount * CaptureQueue::kBlockOverhead;
    QVERIFY(rest >= 0 && rest < blockCount * CaptureQueue::kHeaderBytes);
}

QTEST_APPLESS_MAIN(TestCaptureQueue)
#include "tst_capturequeue.moc"

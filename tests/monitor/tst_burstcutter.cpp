/*
 * Tests BurstCutter, which groups bytes read from two sides into bursts, and MonitorRows, which
 * stores and formats them. A burst ends when the other side sends, when a read arrives a full gap
 * after the previous one, when 4096 bytes have gathered, on flush, or on flushIdle once its
 * deadline passes. Each burst keeps the stamp of the read that opened it. The default gap is 3.5
 * character times at the line settings, never below 1 ms. MonitorRows keeps a fixed number of the
 * newest rows, numbered from the first one ever appended.
 */
#include "monitor/burstcutter.h"
#include "monitor/monitorrows.h"

#include <QTest>

namespace {

// One read: its side, when (µs on both clocks, from 0) and its bytes.
struct Read {
    int side;
    qint64 us;
    QByteArray bytes;
};
// A burst as expected: side, stamp (µs) and bytes.
struct Cut {
    int side;
    qint64 us;
    QByteArray bytes;
    bool operator==(const Cut &) const = default;
};

MonitorStamp at(qint64 us) {
    // The first field is a fixed base plus us; monoNs is the same moment in nanoseconds, and the
    // deadline and cut() both work from it.
    return {1'800'000'000'000'000 + us, us * 1000};
}

QList<Cut> cut(const QList<Read> &reads, qint64 gapUs) {
    BurstCutter c;
    c.setGapNs(gapUs * 1000);
    std::vector<Burst> out;
    for (const Read &r : reads)
        c.feed(r.side, r.bytes.constData(), r.bytes.size(), at(r.us), 0, out);
    c.flush(out);
    QList<Cut> got;
    for (const Burst &b : out)
        got.append({b.side, b.at.monoNs / 1000, b.bytes});
    return got;
}

} // namespace

Q_DECLARE_METATYPE(QList<Read>)
Q_DECLARE_METATYPE(QList<Cut>)
Q_DECLARE_METATYPE(MonitorRow)

class TestBurstCutter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cutsWhereTheRulesSay_data() {
        QTest::addColumn<QList<Read>>("reads");
        QTest::addColumn<QList<Cut>>("bursts");
        // One character at 9600 baud 8N1 is 10 bits, about 1041.7 µs, and 3.5 of them are 3645.8
        // µs, rounded up here; cutsWhereTheRulesSay passes 3646 itself.
        const qint64 gap = 3646; // 9600 baud, 8N1
        // The third read comes 3645 µs after the second, one short of the gap, so all four bytes
        // join: the gap counts from the last read, not from the burst's start.
        QTest::newRow("reads within the gap join")
            << QList<Read>{{SideA, 0, "ab"}, {SideA, 1000, "c"}, {SideA, 3645 + 1000, "d"}}
            << QList<Cut>{{SideA, 0, "abcd"}};
        // A read exactly one gap later starts a new burst.
        QTest::newRow("the gap itself cuts") << QList<Read>{{SideA, 0, "ab"}, {SideA, gap, "c"}}
                                             << QList<Cut>{{SideA, 0, "ab"}, {SideA, gap, "c"}};
        QTest::newRow("the other side cuts at once")
            << QList<Read>{{SideA, 0, "req"}, {SideB, 10, "resp"}, {SideA, 20, "next"}}
            << QList<Cut>{{SideA, 0, "req"}, {SideB, 10, "resp"}, {SideA, 20, "next"}};
        const QByteArray big(4096 + 10, 'x');
        // 4106 bytes fill one burst of 4096; the 10 left over start the next with the same stamp
        // 5, and y, 1 µs later, joins them.
        QTest::newRow("4096 bytes cut; the rest keeps the read's stamp")
            << QList<Read>{{SideB, 5, big}, {SideB, 6, "y"}}
            << QList<Cut>{{SideB, 5, big.left(4096)}, {SideB, 5, QByteArray(10, 'x') + "y"}};
        // Reaching 4096 exactly closes the burst without opening an empty one, so q opens its own
        // burst with stamp 1.
        QTest::newRow("a burst filled exactly opens no empty one")
            << QList<Read>{{SideA, 0, QByteArray(4096, 'z')}, {SideA, 1, "q"}}
            << QList<Cut>{{SideA, 0, QByteArray(4096, 'z')}, {SideA, 1, "q"}};
    }
    void cutsWhereTheRulesSay() {
        QFETCH(QList<Read>, reads);
        QFETCH(QList<Cut>, bursts);
        QCOMPARE(cut(reads, 3646), bursts);
    }

    // The idle flush ends a burst only once the gap has passed since its last read.
    void idleFlushWaitsForTheGap() {
        BurstCutter c;
        c.setGapNs(2'000'000);
        std::vector<Burst> out;
        c.feed(SideA, "ab", 2, at(0), 0, out);
        c.feed(SideA, "c", 1, at(1500), 0, out);
        // The deadline is the last read's monotonic time plus the gap: 1'500'000 + 2'000'000 ns.
        QCOMPARE(c.deadlineNs(), qint64(3'500'000));
        c.flushIdle(3'499'999, out);
        QVERIFY(out.empty());
        c.flushIdle(3'500'000, out);
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0].bytes, QByteArray("abc"));
        // −1 means nothing is pending.
        QCOMPARE(c.deadlineNs(), qint64(-1));
    }

    void defaultGap_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<qint64>("ns");
        // Bits per character are start + data + parity + stop: 1 + 8 + 0 + 1 = 10, and 10 × 3.5 /
        // 9600 s = 3'645'833.3 ns, expected without the fraction.
        QTest::newRow("9600 8N1: 3.5 x 10 bits")
            << QStringLiteral("9600,n,8,1") << qint64(3'645'833);
        // 1 + 7 + 1 + 2 = 11 bits, and 11 × 3.5 / 1200 s ≈ 32'083'333 ns.
        QTest::newRow("1200 7E2: 11 bits") << QStringLiteral("1200,e,7,2") << qint64(32'083'333);
        // 1 + 5 + 0 + 1.5 = 7.5 bits, and 7.5 × 3.5 / 300 s = 87.5 ms exactly.
        QTest::newRow("300 5N1.5: 7.5 bits") << QStringLiteral("300,n,5,1.5") << qint64(87'500'000);
        // 10 × 3.5 / 115200 s is about 304 µs, below the floor, so 1 ms is expected.
        QTest::newRow("115200: at least 1 ms")
            << QStringLiteral("115200,n,8,1") << qint64(1'000'000);
    }
    void defaultGap() {
        QFETCH(QString, settings);
        QFETCH(qint64, ns);
        const Outcome<LineSettings> s = parseSettingsText(settings);
        QVERIFY(s);
        QCOMPARE(BurstCutter::defaultGapNs(s.value()), ns);
    }

    // The store keeps the newest rows, numbered from the first ever added.
    void rowStoreLetsTheOldestGo() {
        // There is room for three rows, so appending five pushes out rows 0 and 1.
        MonitorRows rows(3);
        for (int i = 0; i < 5; ++i)
            rows.append({i % 2, at(i), QByteArray(1, char('a' + i)), {}});
        QCOMPARE(rows.first(), qint64(2));
        // end() is one past the newest index, and at() returns null outside first() to end() − 1.
        QCOMPARE(rows.end(), qint64(5));
        QCOMPARE(rows.dropped(), qint64(2));
        QVERIFY(!rows.at(1));
        QCOMPARE(rows.at(2)->bytes, QByteArray("c"));
        QCOMPARE(rows.at(4)->bytes, QByteArray("e"));
        QVERIFY(!rows.at(5));
    }

    void rowText_data() {
        QTest::addColumn<MonitorRow>("row");
        QTest::addColumn<bool>("hasBefore");
        QTest::addColumn<QString>("tail"); // after the local time
        // Bytes outside printable text show as two-digit hex in angle brackets, as in the boxes;
        // 4'250 µs after before shows as +0.004.
        QTest::newRow("bytes in the boxes' form")
            << MonitorRow{SideA, at(4'250), QByteArray("\x01\x03ok\r", 5), {}} << true
            << QStringLiteral(" +0.004   A <01><03>ok<0D>");
        // Without a previous row the delta is replaced by ten spaces, the width of " +0.004   ",
        // so the side letter stays in the same column.
        QTest::newRow("the first row has no delta")
            << MonitorRow{SideB, at(0), "x", {}} << false << QStringLiteral("          B x");
        // An event row prints -- and then its text after the delta, and has no bytes.
        QTest::newRow("an event") << MonitorRow{SideA, at(2'000'000), {}, QStringLiteral("A gone")}
                                  << true << QStringLiteral(" +2.000   -- A gone");
    }
    void rowText() {
        QFETCH(MonitorRow, row);
        QFETCH(bool, hasBefore);
        QFETCH(QString, tail);
        const MonitorRow before{SideB, at(0), "z", {}};
        const QString text = MonitorRows::rowText(row, hasBefore ? &before : nullptr);
        // timeText gives a local time of day, so the expected prefix is built with it instead of
        // being fixed.
        QCOMPARE(text, MonitorRows::timeText(row.at) + tail);
        QCOMPARE(MonitorRows::timeText(row.at).size(), 12); // HH:MM:SS.mmm
    }
};

QTEST_APPLESS_MAIN(TestBurstCutter)
#include "tst_burstcutter.moc"

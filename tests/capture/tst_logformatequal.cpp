// The log formatter against the one it replaced (kept verbatim in
// oldlogformatter.h): on random input, both must write exactly the same bytes.
// Built twice: with the platform's vector path and with the plain one
// (QARVELO_LOGFORMAT_SCALAR).
#include "capture/logformat.h"
#include "oldlogformatter.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Where two outputs first differ, with a little of both around it.
QByteArray difference(const QByteArray &want, const QByteArray &got) {
    qsizetype i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        ++i;
    const qsizetype from = qMax<qsizetype>(0, i - 60);
    return "first difference at byte " + QByteArray::number(i) + " of " +
           QByteArray::number(want.size()) + "/" + QByteArray::number(got.size()) +
           "\n  old: " + want.mid(from, 120).toPercentEncoding(" <>:-.") +
           "\n  new: " + got.mid(from, 120).toPercentEncoding(" <>:-.");
}

// Bytes of one of several kinds: what a port may really carry, and what
// reaches the corners of the rules (forms of 1 and 4 characters at the
// 4096-character cut, LF runs, long printable lines).
QByteArray randomBytes(QRandomGenerator &rng, qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    const int kind = int(rng.bounded(7));
    for (qsizetype i = 0; i < n; ++i) {
        uchar c = 0;
        switch (kind) {
        case 0: // any byte value
            c = uchar(rng.bounded(256));
            break;
        case 1: // text with the odd control byte and a line now and then
            c = rng.bounded(60) == 0   ? uchar('\n')
                : rng.bounded(40) == 0 ? uchar(rng.bounded(256))
                                       : uchar(0x20 + rng.bounded(0x5F));
            break;
        case 2: // printable, no line end: cut at 4096 characters
            c = uchar(0x20 + rng.bounded(0x5F));
            break;
        case 3: // printable and hex forms mixed, no line end
            c = rng.bounded(3) == 0 ? uchar(rng.bounded(32)) : uchar('a' + rng.bounded(26));
            if (c == '\n')
                c = 0x0B;
            break;
        case 4: // line ends and '<' thick
            c = "\n\n<<a\r\x7F\xFF"[rng.bounded(8)];
            break;
        case 5: // 0..255 over and over, as the benchmarks send
            c = uchar(i);
            break;
        default: // long runs of one byte
            c = i == 0 || rng.bounded(500) == 0 ? uchar(rng.bounded(256)) : uchar(b[i - 1]);
            break;
        }
        b[i] = char(c);
    }
    return b;
}

qsizetype randomLength(QRandomGenerator &rng) {
    switch (rng.bounded(6)) {
    case 0:
        return qsizetype(rng.bounded(4)); // nothing, or a byte or three
    case 1:
    case 2:
        return qsizetype(rng.bounded(100));
    case 3:
        return qsizetype(rng.bounded(4096));
    case 4:
        return 4096; // a tty's read
    default:
        return qsizetype(rng.bounded(20000)); // lines far longer than the cut
    }
}

QString randomEventText(QRandomGenerator &rng) {
    static const QString texts[] = {QStringLiteral("DCD on"),
                                    QStringLiteral("port gone"),
                                    QStringLiteral("port back 115200, None, 8, 1"),
                                    QStringLiteral("settings 9600, Even, 7, 1"),
                                    QStringLiteral("Grüße \u20AC <3C>"),
                                    QString()};
    return texts[rng.bounded(int(std::size(texts)))];
}

} // namespace

class TestLogFormatEqual : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameBytesAsTheOldFormatter_data();
    void sameBytesAsTheOldFormatter();
};

void TestLogFormatEqual::sameBytesAsTheOldFormatter_data() {
    QTest::addColumn<quint32>("seed");
    for (quint32 seed = 1; seed <= 20; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    // QARVELO_EQUAL_SEED=n adds one more (a failure names its seed).
    if (const quint32 extra = qEnvironmentVariableIntValue("QARVELO_EQUAL_SEED"))
        QTest::newRow("QARVELO_EQUAL_SEED") << extra;
}

// Random streams in random pieces, each piece with its own moment: RX and TX
// taking turns, quiet spells around the 200 ms rule and far past it, seconds
// and days crossed, the wall clock stepped, events, idle checks, the end.
// After every step both have written the same bytes, count the same bytes as
// written and name the same idle deadline.
void TestLogFormatEqual::sameBytesAsTheOldFormatter() {
    QFETCH(quint32, seed);
    QRandomGenerator rng(seed);
    OldLogFormatter old;
    LogFormatter now;
    QByteArray want, got;
    qint64 mono = qint64(rng.bounded(1000000));
    qint64 wallOffset =
        QDateTime(QDate(2026, 12, 31), QTime(23, 59, 50)).toMSecsSinceEpoch() - mono;
    qint64 fed = 0;
    qint64 written = 0;
    for (int step = 0; step < 2000; ++step) {
        // Time moves on: not at all, a little, around the idle rule, a lot.
        switch (rng.bounded(10)) {
        case 0:
        case 1:
        case 2:
            break;
        case 3:
        case 4:
        case 5:
            mono += rng.bounded(20);
            break;
        case 6:
            mono += 195 + rng.bounded(10);
            break;
        case 7:
            mono += rng.bounded(5000);
            break;
        case 8:
            if (rng.bounded(10) == 0)
                wallOffset += rng.bounded(2) ? 60000 : -60000; // the wall clock steps
            else
                wallOffset += qint64(rng.bounded(3)) - 1;
            break;
        default:
            mono += 1000 * rng.bounded(4) + rng.bounded(999);
            break;
        }
        const LogTime at{mono + wallOffset, mono};
        const int what = int(rng.bounded(20));
        if (what < 15) {
            const bool rx = rng.bounded(3) != 0;
            const QByteArray bytes = randomBytes(rng, randomLength(rng));
            // One moment's bytes may come in several pieces (a record split
            // over blocks, the writer's 4 KiB slices).
            for (qsizetype i = 0; i < bytes.size() || i == 0;) {
                const int most = rng.bounded(4) == 0 ? 16 : int(bytes.size() + 1);
                const qsizetype n = qMin(bytes.size() - i, qsizetype(1 + rng.bounded(most)));
                old.feed(rx ? OldLogFormatter::Direction::Rx : OldLogFormatter::Direction::Tx,
                         bytes.constData() + i, n, at, want);
                now.feed(rx ? LogFormatter::Direction::Rx : LogFormatter::Direction::Tx,
                         bytes.constData() + i, n, at, got);
                i += qMax<qsizetype>(n, 1);
            }
            fed += bytes.size();
        } else if (what < 17) {
            const qint64 check = mono + rng.bounded(400);
            old.flushIdle(check, want);
            now.flushIdle(check, got);
        } else if (what < 19) {
            const QString text = randomEventText(rng);
            old.event(text, at.wallMs, want);
            now.event(text, at.wallMs, got);
        } else {
            old.flushAll(want);
            now.flushAll(got);
        }
        QCOMPARE(now.idleDeadline(), old.idleDeadline());
        QCOMPARE(now.takeWrittenBytes(), old.takeWrittenBytes());
        if (got != want)
            QFAIL(qPrintable(QStringLiteral("step %1: ").arg(step) +
                             QString::fromLatin1(difference(want, got))));
        written += got.size();
        want.clear(); // the same so far
        got.clear();
    }
    old.flushAll(want);
    now.flushAll(got);
    QCOMPARE(now.takeWrittenBytes(), old.takeWrittenBytes());
    if (got != want)
        QFAIL(difference(want, got).constData());
    QVERIFY(fed > 0 && written > 0);
}

QTEST_APPLESS_MAIN(TestLogFormatEqual)
#include "tst_logformatequal.moc"

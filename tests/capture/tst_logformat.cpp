#include "capture/logformat.h"

#include <QDateTime>
#include <QTest>

namespace {

// One thing that happens to the formatter, at a time in ms after the base on
// the monotonic clock. The wall clock runs with it unless a 'W' steps it.
struct Step {
    // lines() switches on this; a 'W' never reaches the formatter and only shifts the wall time of
    // every later step.
    char what; // 'R' received, 'T' sent, 'E' event, 'I' idle check, 'F' closing,
               // 'W' the wall clock steps by ms
    QByteArray bytes;
    // For 'W' this is the size of the wall-clock step, not a moment.
    qint64 ms;
};

// 2026-12-12 21:30:01.000 local time.
qint64 base() {
    // Built from a local date and time, like the stamps that lines() compares against.
    return QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1)).toMSecsSinceEpoch();
}

Step rx(const QByteArray &b, qint64 ms) {
    return {'R', b, ms};
}
Step tx(const QByteArray &b, qint64 ms) {
    return {'T', b, ms};
}
Step idleAt(qint64 ms) {
    return {'I', {}, ms};
}
// The ms here is added to all later wall times, so wallStep(-60000) then rx at 300 gives a wall
// time of base - 59700.
Step wallStep(qint64 ms) {
    return {'W', {}, ms};
}

} // namespace

// Needed so that QList<Step> can serve as a QTest data column in lines_data.
Q_DECLARE_METATYPE(QList<Step>)

class TestLogFormat : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stamp_data();
    void stamp();
    void lines_data();
    void lines();
    void idleDeadlineFollowsTheLastByte();
    void labelledStreams();
    void linesContinueAcrossFeedsAndOtherOutput();
};

void TestLogFormat::stamp_data() {
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("text");
    QTest::newRow("milliseconds") << QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1, 123))
                                  << QStringLiteral("2026-12-12 21:30:01.123");
    QTest::newRow("zero-padded") << QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6))
                                 << QStringLiteral("2026-01-02 03:04:05.006");
    QTest::newRow("last of a day") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999))
                                   << QStringLiteral("2026-12-31 23:59:59.999");
}

void TestLogFormat::stamp() {
    QFETCH(QDateTime, when);
    QFETCH(QString, text);
    QCOMPARE(QString::fromLatin1(LogFormatter::stamp(when.toMSecsSinceEpoch())), text);
    // The cached per-second prefix gives the same text as a fresh conversion,
    // also right after a line in another second.
    LogFormatter f;
    QByteArray out;
    // The first event, a second earlier, leaves the cached prefix for another second, so the
    // second event must build a new one; clearing out leaves only the second line to compare.
    f.event(u"x", when.toMSecsSinceEpoch() - 1000, out);
    out.clear();
    f.event(u"x", when.toMSecsSinceEpoch(), out);
    QCOMPARE(QString::fromLatin1(out), text + QStringLiteral(" -- x\n"));
}

void TestLogFormat::lines_data() {
    QTest::addColumn<QList<Step>>("steps");
    // "@ms" at the start of a line stands for the stamp of base + ms.
    QTest::addColumn<QStringList>("expected");

    // "login" stays open because no idle check or close follows, so only one line is compared, and
    // the final flushAll in lines() accounts for its bytes.
    QTest::newRow("CR LF ends the line after the LF")
        << QList<Step>{rx("Linux version 6.1\r\nlogin", 0)}
        << QStringList{QStringLiteral("@0 RX Linux version 6.1<0D><0A>")};
    QTest::newRow("lone CR stays inside the line")
        << QList<Step>{rx("a\rb", 0), rx("c\n", 10)}
        << QStringList{QStringLiteral("@0 RX a<0D>bc<0A>")};
    QTest::newRow("empty lines") << QList<Step>{rx("\n\n", 7)}
                                 << QStringList{QStringLiteral("@7 RX <0A>"),
                                                QStringLiteral("@7 RX <0A>")};
    // The line's last byte was at 0, so the idle deadline is 200, and a check at 199 ends nothing.
    QTest::newRow("prompt shows after 200 ms without a byte")
        << QList<Step>{rx("login: ", 0), idleAt(199)} << QStringList{};
    QTest::newRow("prompt at 200 ms") << QList<Step>{rx("login: ", 0), idleAt(200)}
                                      << QStringList{QStringLiteral("@0 RX login: ")};
    // The last byte is at 300, so the deadline is 500; the check at 449 ends nothing, and the LF
    // then joins the open line.
    QTest::newRow("idle counts from the last byte, not the first")
        << QList<Step>{rx("a", 0), rx("b", 150), rx("c", 300), idleAt(449), rx("\n", 449)}
        << QStringList{QStringLiteral("@0 RX abc<0A>")};
    // No idle check runs, yet the 250 ms gap since the last byte at 0 ends "ab" before "cd" is
    // taken.
    QTest::newRow("bytes after a quiet spell start a new line")
        << QList<Step>{rx("ab", 0), rx("cd\n", 250)}
        << QStringList{QStringLiteral("@0 RX ab"), QStringLiteral("@250 RX cd<0A>")};
    // "c" comes 175 ms after "ab", inside the 200 ms rule, so it joins that line, which keeps the
    // stamp of 5.
    QTest::newRow("stamp is the first byte's time")
        << QList<Step>{rx("x\nab", 5), rx("c\n", 180)}
        << QStringList{QStringLiteral("@5 RX x<0A>"), QStringLiteral("@5 RX abc<0A>")};
    QTest::newRow("next line is stamped by its own first byte")
        << QList<Step>{rx("x\n", 5), rx("y\n", 123)}
        << QStringList{QStringLiteral("@5 RX x<0A>"), QStringLiteral("@123 RX y<0A>")};
    // The cut comes after exactly 4096 output characters; "y" starts a new line from the same
    // feed, stamped 0.
    QTest::newRow("4096 characters end a line")
        << QList<Step>{rx(QByteArray(4096, 'x') + "y", 0), rx("\n", 60)}
        << QStringList{QStringLiteral("@0 RX ") + QString(4096, u'x'),
                       QStringLiteral("@0 RX y<0A>")};
    QTest::newRow("a line full at 4096 is written at once")
        << QList<Step>{rx(QByteArray(4096, 'x'), 0)}
        << QStringList{QStringLiteral("@0 RX ") + QString(4096, u'x')};
    // 4094 plus the four characters of <FF> would make 4098, so the whole group moves to the next
    // line.
    QTest::newRow("a hex group is never split by the cut")
        << QList<Step>{rx(QByteArray(4094, 'x') + "\xFF\n", 0)}
        << QStringList{QStringLiteral("@0 RX ") + QString(4094, u'x'),
                       QStringLiteral("@0 RX <FF><0A>")};
    // 4000 x and 96 y fill 4096 characters; the 4 y that remain came in the feed at 90, so that is
    // their stamp.
    QTest::newRow("the cut line's rest is stamped when it arrived")
        << QList<Step>{rx(QByteArray(4000, 'x'), 0), rx(QByteArray(100, 'y') + "\n", 90)}
        << QStringList{QStringLiteral("@0 RX ") + QString(4000, u'x') + QString(96, u'y'),
                       QStringLiteral("@90 RX yyyy<0A>")};
    // The length 11 is given because the bytes hold a NUL; bytes from space to tilde are plain,
    // except '<', which becomes hex.
    QTest::newRow("byte forms: space and tilde plain, < in hex")
        << QList<Step>{rx(QByteArray("\x20~<>!}\x7F\x00\xFF\x1B\n", 11), 0)}
        << QStringList{QStringLiteral("@0 RX  ~<3C>>!}<7F><00><FF><1B><0A>")};
    // The RX line ends on its LF at 20 and is written first; the TX line's last byte is at 10, so
    // the check at 210 ends it.
    QTest::newRow("TX while an RX line is open leaves it open")
        << QList<Step>{rx("abc", 0), tx("ls\r", 10), rx("def\n", 20), idleAt(210)}
        << QStringList{QStringLiteral("@0 RX abcdef<0A>"), QStringLiteral("@10 TX ls<0D>")};
    // The TX line ends on its own LF and is written before the RX line that began earlier.
    QTest::newRow("a sent line ends on its own LF")
        << QList<Step>{rx("boot", 0), tx("x\n", 10), rx("ed\n", 20)}
        << QStringList{QStringLiteral("@10 TX x<0A>"), QStringLiteral("@0 RX booted<0A>")};
    QTest::newRow("idle ends both directions, older first")
        << QList<Step>{tx("t", 0), rx("r", 5), idleAt(300)}
        << QStringList{QStringLiteral("@0 TX t"), QStringLiteral("@5 RX r")};
    // The event writes the open lines in the order they began before its own line, so the later LF
    // is a line of its own.
    QTest::newRow("event ends the open lines first")
        << QList<Step>{rx("r", 5), tx("t", 8), Step{'E', "DCD on", 10}, rx("\n", 11)}
        << QStringList{QStringLiteral("@5 RX r"), QStringLiteral("@8 TX t"),
                       QStringLiteral("@10 -- DCD on"), QStringLiteral("@11 RX <0A>")};
    QTest::newRow("port events") << QList<Step>{Step{'E', "port gone", 0},
                                                Step{'E', "port back 115200, None, 8, 1", 1500},
                                                Step{'E', "settings 9600, Even, 7, 1", 1600}}
                                 << QStringList{
                                        QStringLiteral("@0 -- port gone"),
                                        QStringLiteral("@1500 -- port back 115200, None, 8, 1"),
                                        QStringLiteral("@1600 -- settings 9600, Even, 7, 1")};
    QTest::newRow("closing writes the open lines")
        << QList<Step>{rx("partial", 0), tx("half", 3), Step{'F', {}, 4}}
        << QStringList{QStringLiteral("@0 RX partial"), QStringLiteral("@3 TX half")};
    // The idle rule and the order of lines go by the monotonic clock; the
    // stamps show the wall clock as it was.
    QTest::newRow("wall clock stepped back a minute: the prompt still shows")
        << QList<Step>{rx("prompt> ", 0), wallStep(-60000), idleAt(200), rx("next\n", 300)}
        << QStringList{QStringLiteral("@0 RX prompt> "), QStringLiteral("@-59700 RX next<0A>")};
    // At mono 250, the gap since the last byte at 0 exceeds 200, so a new line starts, stamped
    // base + 250 - 60000.
    QTest::newRow("wall clock stepped back: later bytes do not join the open line")
        << QList<Step>{rx("prompt> ", 0), wallStep(-60000), rx("ls\n", 250)}
        << QStringList{QStringLiteral("@0 RX prompt> "), QStringLiteral("@-59750 RX ls<0A>")};
    // The monotonic gap is 100 ms, so the bytes join the line whatever the wall clock did.
    QTest::newRow("wall clock stepped forward: a flowing line stays whole")
        << QList<Step>{rx("ab", 0), wallStep(60000), rx("cd\n", 100)}
        << QStringList{QStringLiteral("@0 RX abcd<0A>")};
    // TX began first by the monotonic clock, so it is written first even though RX shows the
    // earlier wall time.
    QTest::newRow("wall clock stepped back: lines end in the order they began")
        << QList<Step>{tx("t", 0), wallStep(-60000), rx("r", 5), idleAt(300)}
        << QStringList{QStringLiteral("@0 TX t"), QStringLiteral("@-59995 RX r")};
}

void TestLogFormat::lines() {
    QFETCH(QList<Step>, steps);
    QFETCH(QStringList, expected);
    LogFormatter f;
    QByteArray out;
    qint64 fed = 0;
    qint64 wallStepMs = 0;
    for (const Step &s : steps) {
        // Wall time is the base plus the step's ms plus every wall step so far; monotonic time is
        // the bare ms.
        const LogTime at{base() + s.ms + wallStepMs, s.ms};
        switch (s.what) {
        case 'R':
        case 'T':
            f.feed(s.what == 'R' ? LogFormatter::Direction::Rx : LogFormatter::Direction::Tx,
                   s.bytes.constData(), s.bytes.size(), at, out);
            fed += s.bytes.size();
            break;
        case 'E':
            // Events take only the wall time, for their stamp.
            f.event(QString::fromLatin1(s.bytes), at.wallMs, out);
            break;
        case 'I':
            // Idle checks take only the monotonic time.
            f.flushIdle(at.monoMs, out);
            break;
        case 'F':
            f.flushAll(out);
            break;
        case 'W':
            wallStepMs += s.ms;
            break;
        }
    }
    QStringList want;
    for (const QString &line : expected) {
        // The text between '@' and the first space is the offset, which may be negative, as in
        // "@-59700".
        const qsizetype space = line.indexOf(u' ');
        want << QString::fromLatin1(
                    LogFormatter::stamp(base() + line.mid(1, space - 1).toLongLong())) +
                    line.mid(space);
    }
    // Splitting output that ends in LF leaves an empty last piece; empty output gives a single
    // empty piece, so an empty expected list also passes.
    QStringList got = QString::fromLatin1(out).split(u'\n');
    QCOMPARE(got.takeLast(), QString()); // every line ends with a newline
    QCOMPARE(got, want);
    // What was written out accounts for the bytes fed, less what is still open.
    f.flushAll(out);
    // After flushAll nothing is open, so the count must equal every byte fed.
    QCOMPARE(f.takeWrittenBytes(), fed);
}

// The deadline is 200 ms after the last byte of the open line whose last byte is oldest, or -1
// when no line is open.
void TestLogFormat::idleDeadlineFollowsTheLastByte() {
    LogFormatter f;
    QByteArray out;
    QCOMPARE(f.idleDeadline(), -1);
    // On the monotonic clock; the wall clock (here an hour behind) plays no part.
    const auto at = [](qint64 mono) { return LogTime{mono - 3600000, mono}; };
    f.feed(LogFormatter::Direction::Rx, "a", 1, at(1000), out);
    f.feed(LogFormatter::Direction::Tx, "b", 1, at(1050), out);
    // RX's last byte is at 1000 and TX's at 1050, so the deadline is 1000 + 200.
    QCOMPARE(f.idleDeadline(), 1200);
    f.feed(LogFormatter::Direction::Rx, "c", 1, at(1100), out);
    // RX moves to 1100 (1300), so TX's 1050 decides: 1250.
    QCOMPARE(f.idleDeadline(), 1250);
    f.feed(LogFormatter::Direction::Rx, "\n", 1, at(1110), out);
    f.feed(LogFormatter::Direction::Tx, "\n", 1, at(1120), out);
    // Both lines were ended by their LF, so none are open.
    QCOMPARE(f.idleDeadline(), -1);
}

// Any number of streams, each shown by its label; lines that end together go
// in the order they began, a stream listed earlier first when they began
// together.
void TestLogFormat::labelledStreams() {
    // Stream indexes follow this list; the 20-character label shows cut to 16 characters.
    LogFormatter f({"RX", "TX", "DBG", QByteArray(20, 'L')});
    QCOMPARE(f.streams(), 4);
    QByteArray out;
    const qint64 t = base();
    f.feed(2, "d1", 2, {t + 5, 5}, out);
    f.feed(3, "long", 4, {t + 5, 5}, out);
    f.feed(1, "t\n", 2, {t + 6, 6}, out);
    f.feed(0, "r", 1, {t + 7, 7}, out);
    f.feed(1, "u", 1, {t + 7, 7}, out);
    f.feed(2, "d2\n", 3, {t + 8, 8}, out);
    // DBG already ended on its LF at 8; the check at 300 ends the L line (began 5), then RX and TX
    // (both began 7), with RX first because it is listed earlier.
    f.flushIdle(300, out);
    const QByteArray s5 = LogFormatter::stamp(t + 5), s6 = LogFormatter::stamp(t + 6),
                     s7 = LogFormatter::stamp(t + 7);
    QCOMPARE(out, s6 + " TX t<0A>\n" + s5 + " DBG d1d2<0A>\n" + s5 + " " + QByteArray(16, 'L') +
                      " long\n" + s7 + " RX r\n" + s7 + " TX u\n");
    // 2 + 4 + 2 + 1 + 1 + 3 bytes were fed, and all of them were written.
    QCOMPARE(f.takeWrittenBytes(), 13);
    QCOMPARE(f.idleDeadline(), -1);

    // The default streams are RX and TX, as labelled ones are.
    LogFormatter plain, named({"RX", "TX"});
    QByteArray a, b;
    for (LogFormatter *g : {&plain, &named}) {
        QByteArray &o = g == &plain ? a : b;
        g->feed(LogFormatter::Direction::Tx, "ls\r", 3, {t, 0}, o);
        g->feed(LogFormatter::Direction::Rx, "x\ny", 3, {t + 1, 1}, o);
        g->flushAll(o);
    }
    QCOMPARE(a, b);
    // "x" ends on its LF at 1 and is written before the TX line; flushAll then writes TX (began 0)
    // before "y" (began 1).
    QCOMPARE(a, LogFormatter::stamp(t + 1) + " RX x<0A>\n" + LogFormatter::stamp(t) +
                    " TX ls<0D>\n" + LogFormatter::stamp(t + 1) + " RX y\n");
}

// An open line is held between feeds, whatever else is written meanwhile or
// whatever the caller does with what was written: it goes on where it was,
// and the output holds whole lines only.
void TestLogFormat::linesContinueAcrossFeedsAndOtherOutput() {
    LogFormatter f;
    QByteArray out;
    const qint64 t = base();
    const QByteArray body(3000, 'a');
    f.feed(0, body.constData(), body.size(), {t, 0}, out);
    QCOMPARE(out, QByteArray()); // nothing whole yet
    f.feed(1, "t\n", 2, {t + 1, 1}, out);
    QCOMPARE(out, LogFormatter::stamp(t + 1) + " TX t<0A>\n");
    // Clearing out loses nothing, because the open line is held inside the formatter.
    out.clear(); // written out
    f.feed(0, "\x01\n", 2, {t + 2, 2}, out);
    QCOMPARE(out, LogFormatter::stamp(t) + " RX " + body + "<01><0A>\n");
    // New lines are appended, so earlier content stays in front.
    out = "kept";
    f.feed(0, body.constData(), body.size(), {t + 3, 3}, out);
    QCOMPARE(out, QByteArray("kept"));
    // 3000 + 1200 makes 4200 characters, so 4096 are written with the stamp of 3, and the 104 left
    // over came at 4.
    f.feed(0, body.constData(), 1200, {t + 4, 4}, out); // past 4096 characters: cut
    QCOMPARE(out, "kept" + LogFormatter::stamp(t + 3) + " RX " + QByteArray(4096, 'a') + "\n");
    f.flushAll(out); // the rest is stamped when it came
    QCOMPARE(out, "kept" + LogFormatter::stamp(t + 3) + " RX " + QByteArray(4096, 'a') + "\n" +
                      LogFormatter::stamp(t + 4) + " RX " + QByteArray(104, 'a') + "\n");
}

// No application object is created; the formatter needs no event loop.
QTEST_APPLESS_MAIN(TestLogFormat)
#include "tst_logformat.moc"

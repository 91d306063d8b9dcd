#include "capture/capturewriter.h"
#include "capture/logformat.h"
#include "tests/support/barrier.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/smalldisk.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray allByteValues(int repeats) {
    QByteArray b;
    for (int r = 0; r < repeats; ++r)
        for (int i = 0; i < 256; ++i)
            b.append(char(i));
    return b;
}

qint64 at2026() {
    return QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1, 123)).toMSecsSinceEpoch();
}

// Clocks a test moves by hand (read by the writer's thread too).
struct HandClocks {
    std::atomic<qint64> wall = at2026();
    std::atomic<qint64> mono = 5000000;
    void advance(qint64 ms) {
        wall += ms;
        mono += ms;
    }
    CaptureWriter::Clocks clocks() {
        return {[this] { return wall.load(); }, [this] { return mono.load(); }};
    }
};

bool startAndWait(CaptureWriter &w, const QString &path, CaptureWriter::Format format) {
    QSignalSpy opened(&w, &CaptureWriter::opened);
    w.start(path, format);
    return opened.wait(10000);
}

// Detached workers have finished their files.
bool allFinished() {
    return CaptureWriter::finishAll(10s);
}

// Declared after what a worker uses (clocks a test moves) and before the
// writer: however a test ends, its worker is over before those go.
struct DrainWorkers {
    ~DrainWorkers() { CaptureWriter::finishAll(10s); }
};

} // namespace

class TestCaptureWriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rawAppendsExactBytes();
    void bytesReachTheFileWhileCapturing();
    void logHasBothDirectionsAndEvents();
    void laggingWriterKeepsAFlowingLine();
    void idleRuleGoesByTheMonotonicClock();
    void bigBatchesWholeAndInOrder_data();
    void bigBatchesWholeAndInOrder();
    void refusesWhatIsNoRegularFile_data();
    void refusesWhatIsNoRegularFile();
    void diskFull_data();
    void diskFull();
    void removedDirectory();
    void readOnlyDisk();
    void queueBoundStopsTheCapture();
    void boundCountsWhatTheQueueCosts_data();
    void boundCountsWhatTheQueueCosts();
    void hungDiskNeverHoldsTheCaller();
    void hungDiskTripsTheBoundAtOnce();
    void hungOpenIsRefused();
    void oneCaptureAFile_data();
    void oneCaptureAFile();
};

void TestCaptureWriter::rawAppendsExactBytes() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    CaptureWriter w;
    QSignalSpy opened(&w, &CaptureWriter::opened);
    w.start(path, CaptureWriter::Format::Raw);
    // Handed in before the file is open: kept for it.
    const QByteArray bytes = allByteValues(64);
    for (qsizetype i = 0; i < bytes.size(); i += 77)
        w.received(bytes.constData() + i, qMin<qsizetype>(77, bytes.size() - i));
    w.sent("not in a raw capture", 20);
    w.portEvent(QStringLiteral("DCD on"));
    QVERIFY(opened.wait());
    w.stop();
    QVERIFY(allFinished());
    QCOMPARE(fileBytes(path), QByteArray("old") + bytes);
}

void TestCaptureWriter::bytesReachTheFileWhileCapturing() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.bin"));
    CaptureWriter w;
    QVERIFY(startAndWait(w, path, CaptureWriter::Format::Raw));
    w.received("hello", 5);
    QTRY_COMPARE(fileBytes(path), QByteArray("hello"));
    w.received(" world", 6);
    QTRY_COMPARE(fileBytes(path), QByteArray("hello world"));
    QVERIFY(w.isRunning() && w.isOpen());
}

void TestCaptureWriter::logHasBothDirectionsAndEvents() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.log"));
    HandClocks now;
    DrainWorkers drain;
    CaptureWriter w;
    w.setClocks(now.clocks());
    QVERIFY(startAndWait(w, path, CaptureWriter::Format::Log));
    w.received("Linux version 6.1\r\n", 19);
    now.advance(5);
    w.sent("root\r", 5);
    now.advance(5);
    w.portEvent(QStringLiteral("port gone"));
    now.advance(2000);
    w.received("login: ", 7); // open when the capture stops: still written
    w.stop();
    QVERIFY(allFinished());
    QCOMPARE(QString::fromLatin1(fileBytes(path)),
             QStringLiteral("2026-12-12 21:30:01.123 RX Linux version 6.1<0D><0A>\n"
                            "2026-12-12 21:30:01.128 TX root<0D>\n"
                            "2026-12-12 21:30:01.133 -- port gone\n"
                            "2026-12-12 21:30:03.133 RX login: \n"));
}

// The writer may get to a line later than 200 ms after its last byte while
// the next bytes of that line wait in the queue: the line did not idle, so it
// must not end there.
void TestCaptureWriter::laggingWriterKeepsAFlowingLine() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.log"));
    HandClocks now;
    std::promise<void> workerLooks, bytesQueued;
    std::atomic<bool> held = false;
    const auto gui = std::this_thread::get_id();
    DrainWorkers drain;
    CaptureWriter w;
    // The writer's first look at the clock after taking "ab" waits until "cd"
    // (100 ms later) is queued and then finds the clock far ahead.
    w.setClocks({[&] { return now.wall.load(); },
                 [&] {
                     if (std::this_thread::get_id() != gui && !held.exchange(true)) {
                         workerLooks.set_value();
                         bytesQueued.get_future().wait();
                     }
                     return now.mono.load();
                 }});
    bool released = false;
    const auto release = qScopeGuard([&] { // a failed check must not leave the writer held
        if (!std::exchange(released, true))
            bytesQueued.set_value();
    });
    QVERIFY(startAndWait(w, path, CaptureWriter::Format::Log));
    w.received("ab", 2);
    QCOMPARE(workerLooks.get_future().wait_for(10s), std::future_status::ready);
    now.advance(100);
    w.received("cd\n", 3);
    now.advance(900);
    released = true;
    bytesQueued.set_value();
    w.stop();
    QVERIFY(allFinished());
    QCOMPARE(QString::fromLatin1(fileBytes(path)),
             QStringLiteral("2026-12-12 21:30:01.123 RX abcd<0A>\n"));
}

// A prompt's line ends 200 ms after its last byte on the monotonic clock,
// whatever the wall clock does meanwhile; the stamps are wall-clock time.
void TestCaptureWriter::idleRuleGoesByTheMonotonicClock() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.log"));
    HandClocks now;
    DrainWorkers drain;
    CaptureWriter w;
    w.setClocks(now.clocks());
    QVERIFY(startAndWait(w, path, CaptureWriter::Format::Log));
    w.received("prompt> ", 8);
    now.wall -= 60000; // the wall clock is stepped back a minute
    now.mono += 300;
    QTRY_COMPARE(QString::fromLatin1(fileBytes(path)),
                 QStringLiteral("2026-12-12 21:30:01.123 RX prompt> \n"));
    now.advance(700);
    w.received("ls\n", 3); // a line of its own, stamped by the stepped clock
    QTRY_COMPARE(QString::fromLatin1(fileBytes(path)),
                 QStringLiteral("2026-12-12 21:30:01.123 RX prompt> \n"
                                "2026-12-12 21:29:01.823 RX ls<0A>\n"));
}

void TestCaptureWriter::bigBatchesWholeAndInOrder_data() {
    QTest::addColumn<CaptureWriter::Format>("format");
    QTest::newRow("raw") << CaptureWriter::Format::Raw;
    QTest::newRow("log") << CaptureWriter::Format::Log;
}

// Megabytes handed in at once are written a slice at a time: every byte once,
// in order, and the log exactly what the formatter makes of the same input.
void TestCaptureWriter::bigBatchesWholeAndInOrder() {
    QFETCH(CaptureWriter::Format, format);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap"));
    HandClocks now;
    DrainWorkers drain;
    CaptureWriter w;
    w.setClocks(now.clocks());
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(startAndWait(w, path, format));
    QByteArray bytes;
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        bytes.append(char((i * 7 + i / 256) & 0xFF)); // lines of all lengths
    LogFormatter log;
    QByteArray expected;
    const LogTime at{now.wall, now.mono};
    for (qsizetype i = 0; i < bytes.size(); i += 4096) {
        w.received(bytes.constData() + i, 4096);
        log.feed(LogFormatter::Direction::Rx, bytes.constData() + i, 4096, at, expected);
    }
    log.flushAll(expected);
    w.stop();
    QVERIFY(allFinished());
    QCoreApplication::processEvents();
    QCOMPARE(failed.count(), 0);
    const QByteArray file = fileBytes(path);
    QVERIFY(file == (format == CaptureWriter::Format::Raw ? bytes : expected));
}

void TestCaptureWriter::refusesWhatIsNoRegularFile_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("cause");
    // Only looked at, never opened: a device must not be touched by a capture.
    QTest::newRow("character device")
        << QStringLiteral("/dev/null") << QStringLiteral("not a regular file");
    QTest::newRow("directory") << QDir::tempPath() << QStringLiteral("not a regular file");
    QTest::newRow("missing directory") << QStringLiteral("/nonexistent-dir/cap.log")
                                       << QStringLiteral("No such file or directory");
}

void TestCaptureWriter::refusesWhatIsNoRegularFile() {
    QFETCH(QString, path);
    QFETCH(QString, cause);
    CaptureWriter w;
    QSignalSpy refused(&w, &CaptureWriter::refused);
    QSignalSpy opened(&w, &CaptureWriter::opened);
    w.start(path, CaptureWriter::Format::Raw);
    QVERIFY(w.isRunning() && !w.isOpen()); // opening
    QVERIFY(refused.wait());
    const QString why = refused.at(0).at(0).value<SerialError>().message;
    QVERIFY2(why.contains(cause) && why.contains(path), qPrintable(why));
    QVERIFY(!w.isRunning());
    QCOMPARE(opened.count(), 0);
}

void TestCaptureWriter::diskFull_data() {
    QTest::addColumn<CaptureWriter::Format>("format");
    QTest::newRow("raw") << CaptureWriter::Format::Raw;
    QTest::newRow("log") << CaptureWriter::Format::Log;
}

void TestCaptureWriter::diskFull() {
    QFETCH(CaptureWriter::Format, format);
    SmallDisk disk("size=64k");
    if (!disk.mounted)
        QSKIP("cannot mount a tmpfs here (needs root): the full-disk case is not run");
    const QString path = disk.path(QStringLiteral("cap"));
    CaptureWriter w;
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(startAndWait(w, path, format));
    const QByteArray chunk = allByteValues(16); // 4 KiB, a line end every 256 bytes
    // The first chunk fits and is written (16 whole lines); the rest, 252 KiB
    // into what is left of 64 KiB, fills the disk in a later write.
    w.received(chunk.constData(), chunk.size());
    qint64 handed = chunk.size();
    QTRY_VERIFY(format == CaptureWriter::Format::Raw ? fileBytes(path).size() == chunk.size()
                                                     : fileBytes(path).count('\n') >= 16);
    QVERIFY(failed.isEmpty() && w.isRunning());
    for (int i = 1; i < 64; ++i) { // 256 KiB into 64 KiB
        w.received(chunk.constData(), chunk.size());
        handed += chunk.size();
    }
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(!w.isRunning());
    const QString why = failed.at(0).at(0).value<SerialError>().message;
    QVERIFY2(why.contains(QStringLiteral("No space left on device")) && why.contains(path),
             qPrintable(why));
    const qint64 lost = failed.at(0).at(1).toLongLong();
    QVERIFY(allFinished());
    const QByteArray onDisk = fileBytes(path);
    QVERIFY(!onDisk.isEmpty());
    if (format == CaptureWriter::Format::Raw) {
        // Exact: what is on the disk is the stream's start, the rest is counted.
        QCOMPARE(onDisk, allByteValues(int(handed / 256)).left(onDisk.size()));
        QCOMPARE(onDisk.size() + lost, handed);
    } else {
        // A log line cut by the full disk counts as not written.
        QVERIFY(lost > 0 && lost < handed);
        QVERIFY(lost >= handed - onDisk.size());
    }
    // Further bytes go nowhere and nothing more is reported: the worker is
    // over (allFinished() above), and whatever the writer posted itself about
    // them has been delivered once a call posted after them has run.
    w.received("x", 1);
    QVERIFY(allFinished());
    QVERIFY(barrier::roundTrip(&w));
    QCOMPARE(failed.size(), 1);
}

void TestCaptureWriter::removedDirectory() {
    SmallDisk disk("size=1m");
    if (!disk.mounted)
        QSKIP("cannot mount a tmpfs here (needs root): the removed-directory case is not run");
    const QString dir = disk.path(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + QStringLiteral("/cap.log");
    CaptureWriter w;
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(startAndWait(w, path, CaptureWriter::Format::Log));
    w.received("first\n", 6);
    QTRY_VERIFY(fileBytes(path).endsWith("RX first<0A>\n"));
    QVERIFY(QDir(dir).removeRecursively());
    w.received("second\n", 7);
    QTRY_COMPARE(failed.size(), 1);
    const QString why = failed.at(0).at(0).value<SerialError>().message;
    QVERIFY2(why.contains(QStringLiteral("removed")) && why.contains(path), qPrintable(why));
    QCOMPARE(failed.at(0).at(1).toLongLong(), 7);
    QVERIFY(!w.isRunning());
}

void TestCaptureWriter::readOnlyDisk() {
    SmallDisk disk("size=64k");
    if (!disk.mounted)
        QSKIP("cannot mount a tmpfs here (needs root): the read-only case is not run");
    QVERIFY(disk.remountReadOnly("size=64k"));
    const QString path = disk.path(QStringLiteral("cap.log"));
    CaptureWriter w;
    QSignalSpy refused(&w, &CaptureWriter::refused);
    w.start(path, CaptureWriter::Format::Log);
    QVERIFY(refused.wait());
    const QString why = refused.at(0).at(0).value<SerialError>().message;
    QVERIFY2(why.contains(QStringLiteral("Read-only file system")) && why.contains(path),
             qPrintable(why));
}

void TestCaptureWriter::queueBoundStopsTheCapture() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.bin"));
    CaptureWriter w;
    w.setQueueLimit(1000);
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(startAndWait(w, path, CaptureWriter::Format::Raw));
    w.received(QByteArray(500, 'a').constData(), 500);
    QTRY_COMPARE(fileBytes(path).size(), 500);
    // More than the queue may hold at once: the disk is taken to be behind.
    w.received(QByteArray(1001, 'b').constData(), 1001);
    QVERIFY(!w.isRunning()); // there and then
    w.received("c", 1);      // before the owner hears of it: not written either
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY2(failed.at(0).at(0).value<SerialError>().message.contains(
                 QStringLiteral("could not keep up")),
             qPrintable(failed.at(0).at(0).value<SerialError>().message));
    QCOMPARE(failed.at(0).at(1).toLongLong(), 1002);
    QVERIFY(allFinished());
    QCOMPARE(fileBytes(path), QByteArray(500, 'a'));
}

void TestCaptureWriter::boundCountsWhatTheQueueCosts_data() {
    QTest::addColumn<bool>("ownMoment"); // every byte stamped a millisecond after the last
    // Bytes handed in, one at a time, when a 64 KiB bound stops the capture.
    QTest::addColumn<int>("atLeast");
    QTest::addColumn<int>("atMost");
    // A record's header (21 bytes) with its one byte: about 2 970 fit.
    QTest::newRow("each byte its own moment") << true << 2048 << 4096;
    // Bytes of one moment share a record.
    QTest::newRow("bytes of one moment") << false << 60000 << 65536;
}

// One byte a read, as a slow line delivers: the bound is on memory, the
// records' headers and blocks included, not on the bytes alone. The worker is
// held at its first look at the clock, as by a disk that does not answer, and
// the capture is over at once, while it is still held.
void TestCaptureWriter::boundCountsWhatTheQueueCosts() {
    QFETCH(bool, ownMoment);
    QFETCH(int, atLeast);
    QFETCH(int, atMost);
    QTemporaryDir dir;
    HandClocks now;
    std::promise<void> workerHeld, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held = false;
    const auto gui = std::this_thread::get_id();
    DrainWorkers drain;
    CaptureWriter w;
    w.setQueueLimit(64 * 1024);
    w.setClocks({[&] { return now.wall.load(); },
                 [&] {
                     if (std::this_thread::get_id() != gui && !held.exchange(true)) {
                         workerHeld.set_value();
                         released.wait();
                     }
                     return now.mono.load();
                 }});
    const auto letGo = qScopeGuard([&] { release.set_value(); });
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(startAndWait(w, dir.filePath(QStringLiteral("cap.log")), CaptureWriter::Format::Log));
    w.received("x", 1);
    QCOMPARE(workerHeld.get_future().wait_for(10s), std::future_status::ready);
    int handed = 0;
    while (w.isRunning() && handed < 1000000) {
        if (ownMoment)
            now.advance(1);
        w.received("y", 1);
        ++handed;
    }
    QVERIFY2(handed >= atLeast && handed <= atMost, qPrintable(QString::number(handed)));
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(failed.at(0).at(0).value<SerialError>().message.contains(
        QStringLiteral("could not keep up")));
    QCOMPARE(failed.at(0).at(1).toLongLong(), handed + 1);
}

// A disk that stops answering (a FUSE server stopped): stop() returns at once
// and the writer starts anew at once; the stopped capture finishes by itself
// when the disk answers again.
void TestCaptureWriter::hungDiskNeverHoldsTheCaller() {
    FrozenFuse fuse;
    if (!fuse.ok())
        QSKIP(qPrintable(QStringLiteral("NOT RUN (mounting FUSE needs root): ") + fuse.why()));
    QTemporaryDir dir;
    CaptureWriter w;
    QVERIFY(startAndWait(w, fuse.file(), CaptureWriter::Format::Log));
    w.received("first\n", 6);
    QTRY_VERIFY(fileBytes(fuse.file()).endsWith(" RX first<0A>\n"));
    fuse.freeze();
    FuseRescue rescue(fuse);
    w.received("second ", 7);
    w.stop(); // the worker goes on to write it, and waits

    const QString other = dir.filePath(QStringLiteral("other.bin"));
    QVERIFY(startAndWait(w, other, CaptureWriter::Format::Raw));
    w.received("next", 4);
    QTRY_COMPARE(fileBytes(other), QByteArray("next"));
    QVERIFY(!CaptureWriter::finishAll(100ms)); // the stopped one still waits for its disk
    QVERIFY2(!rescue.done(), "a call waited for the frozen disk");
    fuse.thaw();
    QVERIFY(allFinished());
    const QByteArray log = fileBytes(fuse.file());
    QVERIFY2(log.contains(" RX first<0A>\n") && log.endsWith(" RX second \n"), log.constData());
}

// Past the bound on a disk that does not answer, the capture stops there and
// then, says so and counts what never reached the file.
void TestCaptureWriter::hungDiskTripsTheBoundAtOnce() {
    FrozenFuse fuse;
    if (!fuse.ok())
        QSKIP(qPrintable(QStringLiteral("NOT RUN (mounting FUSE needs root): ") + fuse.why()));
    CaptureWriter w;
    w.setQueueLimit(256 * 1024);
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(startAndWait(w, fuse.file(), CaptureWriter::Format::Raw));
    w.received("first\n", 6);
    QTRY_COMPARE(fileBytes(fuse.file()), QByteArray("first\n"));
    fuse.freeze();
    FuseRescue rescue(fuse);
    const QByteArray chunk = allByteValues(16);
    qint64 handed = 6;
    while (w.isRunning() && handed < 64 * 1024 * 1024) {
        w.received(chunk.constData(), chunk.size());
        handed += chunk.size();
        QCoreApplication::processEvents(); // as the window's loop runs between reads
    }
    QVERIFY(!w.isRunning());
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY2(!rescue.done(), "the capture stopped only when the disk answered");
    const QString why = failed.at(0).at(0).value<SerialError>().message;
    QVERIFY2(why.contains(QStringLiteral("could not keep up")) && why.contains(fuse.file()),
             qPrintable(why));
    QCOMPARE(failed.at(0).at(1).toLongLong(), handed - 6);
    fuse.thaw();
    QVERIFY(allFinished());
    // The write the worker was in may have ended; nothing after it was written.
    const QByteArray file = fileBytes(fuse.file());
    QVERIFY(file.startsWith("first\n"));
    QVERIFY(file.size() <= 6 + CaptureWriter::kSliceBytes);
    QVERIFY(file.mid(6) == allByteValues(int(handed / 256) + 1).left(file.size() - 6));
}

// The open itself waits for the disk: refused after a while, as not answering.
void TestCaptureWriter::hungOpenIsRefused() {
    FrozenFuse fuse;
    if (!fuse.ok())
        QSKIP(qPrintable(QStringLiteral("NOT RUN (mounting FUSE needs root): ") + fuse.why()));
    fuse.freeze();
    FuseRescue rescue(fuse);
    CaptureWriter w;
    QSignalSpy refused(&w, &CaptureWriter::refused);
    w.start(fuse.file(), CaptureWriter::Format::Log);
    w.received("kept meanwhile", 14);
    QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 1, 3 * CaptureWriter::kOpenTimeoutMs);
    QVERIFY2(!rescue.done(), "the open waited for the disk");
    QCOMPARE(refused.at(0).at(0).value<SerialError>().message,
             fuse.file() + QStringLiteral(" does not answer"));
    QVERIFY(!w.isRunning());
    fuse.thaw();
    QVERIFY(allFinished()); // the late open is closed again
    QCOMPARE(fileBytes(fuse.file()), QByteArray());
}

void TestCaptureWriter::oneCaptureAFile_data() {
    QTest::addColumn<QString>("second"); // how the second capture names the file
    QTest::newRow("the same name") << QStringLiteral("cap.log");
    QTest::newRow("another way to the same name") << QStringLiteral("./sub/../cap.log");
    QTest::newRow("a symbolic link") << QStringLiteral("soft.log");
    QTest::newRow("a hard link") << QStringLiteral("hard.log");
}

// A file another capture is writing into is refused at once with who has it,
// by whatever name it is asked for; the first capture goes on undisturbed, and
// once it has stopped the file is free again.
void TestCaptureWriter::oneCaptureAFile() {
    QFETCH(QString, second);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.log"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    CaptureWriter first;
    first.setName(QStringLiteral("COM1"));
    QVERIFY(startAndWait(first, path, CaptureWriter::Format::Raw));
    QVERIFY(QFile::link(path, dir.filePath(QStringLiteral("soft.log"))));
    QCOMPARE(::link(QFile::encodeName(path).constData(),
                    QFile::encodeName(dir.filePath(QStringLiteral("hard.log"))).constData()),
             0);

    CaptureWriter other;
    other.setName(QStringLiteral("COM2"));
    QSignalSpy refused(&other, &CaptureWriter::refused);
    QSignalSpy opened(&other, &CaptureWriter::opened);
    other.start(dir.filePath(second), CaptureWriter::Format::Raw);
    other.received("other", 5);
    QVERIFY(refused.wait(10000));
    QCOMPARE(refused.at(0).at(0).value<SerialError>().message,
             QStringLiteral("COM1 already captures into it"));
    QCOMPARE(opened.size(), 0);
    QVERIFY(!other.isRunning());

    first.received("first", 5);
    QTRY_COMPARE(fileBytes(path), QByteArray("first"));
    first.stop();
    QVERIFY(startAndWait(other, dir.filePath(second), CaptureWriter::Format::Raw));
    other.received("+second", 7);
    QTRY_COMPARE(fileBytes(path), QByteArray("first+second"));
    other.stop();
    QVERIFY(allFinished());
}

QTEST_GUILESS_MAIN(TestCaptureWriter)
#include "tst_capturewriter.moc"

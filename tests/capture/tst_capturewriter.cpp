#include "capture/capturewriter.h"
#include "capture/logformat.h"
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

} // namespace

class TestCaptureWriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rawAppendsExactBytes();
    void bytesReachTheFileWhileCapturing();
    void logHasBothDirectionsAndEvents();
    void laggingWriterKeepsAFlowingLine();
    void bigBatchesWholeAndInOrder_data();
    void bigBatchesWholeAndInOrder();
    void refusesWhatIsNoRegularFile_data();
    void refusesWhatIsNoRegularFile();
    void diskFull_data();
    void diskFull();
    void removedDirectory();
    void readOnlyDisk();
    void queueBoundStopsTheCapture();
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
    QString why;
    QVERIFY2(w.start(path, CaptureWriter::Format::Raw, &why), qPrintable(why));
    const QByteArray bytes = allByteValues(64);
    for (qsizetype i = 0; i < bytes.size(); i += 77)
        w.received(bytes.constData() + i, qMin<qsizetype>(77, bytes.size() - i));
    w.sent("not in a raw capture", 20);
    w.portEvent(QStringLiteral("DCD on"));
    w.stop();
    QCOMPARE(fileBytes(path), QByteArray("old") + bytes);
}

void TestCaptureWriter::bytesReachTheFileWhileCapturing() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.bin"));
    CaptureWriter w;
    QVERIFY(w.start(path, CaptureWriter::Format::Raw));
    w.received("hello", 5);
    QTRY_COMPARE(fileBytes(path), QByteArray("hello"));
    w.received(" world", 6);
    QTRY_COMPARE(fileBytes(path), QByteArray("hello world"));
    QVERIFY(w.isRunning());
}

void TestCaptureWriter::logHasBothDirectionsAndEvents() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.log"));
    // Read by the writer's thread too.
    std::atomic<qint64> now =
        QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1, 123)).toMSecsSinceEpoch();
    CaptureWriter w;
    w.setClock([&now] { return now.load(); });
    QVERIFY(w.start(path, CaptureWriter::Format::Log));
    w.received("Linux version 6.1\r\n", 19);
    now += 5;
    w.sent("root\r", 5);
    now += 5;
    w.portEvent(QStringLiteral("port gone"));
    now += 2000;
    w.received("login: ", 7); // open when the capture stops: still written
    w.stop();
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
    const qint64 t0 = QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1, 123)).toMSecsSinceEpoch();
    std::atomic<qint64> now = t0;
    std::promise<void> workerLooks, bytesQueued;
    std::atomic<bool> held = false;
    const auto gui = std::this_thread::get_id();
    CaptureWriter w;
    // The writer's first look at the clock after taking "ab" waits until "cd"
    // (100 ms later) is queued and then finds the clock far ahead.
    w.setClock([&] {
        if (std::this_thread::get_id() != gui && !held.exchange(true)) {
            workerLooks.set_value();
            bytesQueued.get_future().wait();
        }
        return now.load();
    });
    bool released = false;
    const auto release = qScopeGuard([&] { // a failed check must not leave the writer held
        if (!std::exchange(released, true))
            bytesQueued.set_value();
    });
    QVERIFY(w.start(path, CaptureWriter::Format::Log));
    w.received("ab", 2);
    QCOMPARE(workerLooks.get_future().wait_for(std::chrono::seconds(10)),
             std::future_status::ready);
    now = t0 + 100;
    w.received("cd\n", 3);
    now = t0 + 1000;
    released = true;
    bytesQueued.set_value();
    w.stop();
    QCOMPARE(QString::fromLatin1(fileBytes(path)),
             QStringLiteral("2026-12-12 21:30:01.123 RX abcd<0A>\n"));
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
    const qint64 at = QDateTime(QDate(2026, 12, 12), QTime(21, 30, 1, 123)).toMSecsSinceEpoch();
    CaptureWriter w;
    w.setClock([at] { return at; });
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(w.start(path, format));
    QByteArray bytes;
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        bytes.append(char((i * 7 + i / 256) & 0xFF)); // lines of all lengths
    LogFormatter log;
    QByteArray expected;
    for (qsizetype i = 0; i < bytes.size(); i += 4096) {
        w.received(bytes.constData() + i, 4096);
        log.feed(LogFormatter::Direction::Rx, bytes.constData() + i, 4096, at, expected);
    }
    log.flushAll(expected);
    w.stop();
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
    QString why;
    QVERIFY(!w.start(path, CaptureWriter::Format::Raw, &why));
    QVERIFY2(why.contains(cause) && why.contains(path), qPrintable(why));
    QVERIFY(!w.isRunning());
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
    QVERIFY(w.start(path, format));
    const QByteArray chunk = allByteValues(16); // 4 KiB, a line end every 256 bytes
    qint64 handed = 0;
    for (int i = 0; i < 64 && failed.isEmpty(); ++i) { // 256 KiB into 64 KiB
        w.received(chunk.constData(), chunk.size());
        handed += chunk.size();
        QTest::qWait(2);
    }
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(!w.isRunning());
    const QString why = failed.at(0).at(0).toString();
    QVERIFY2(why.contains(QStringLiteral("No space left on device")) && why.contains(path),
             qPrintable(why));
    const qint64 lost = failed.at(0).at(1).toLongLong();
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
    // Further bytes go nowhere and nothing more is reported.
    w.received("x", 1);
    QTest::qWait(100);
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
    QVERIFY(w.start(path, CaptureWriter::Format::Log));
    w.received("first\n", 6);
    QTRY_VERIFY(fileBytes(path).endsWith("RX first<0A>\n"));
    QVERIFY(QDir(dir).removeRecursively());
    w.received("second\n", 7);
    QTRY_COMPARE(failed.size(), 1);
    const QString why = failed.at(0).at(0).toString();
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
    QString why;
    QVERIFY(!w.start(path, CaptureWriter::Format::Log, &why));
    QVERIFY2(why.contains(QStringLiteral("Read-only file system")) && why.contains(path),
             qPrintable(why));
}

void TestCaptureWriter::queueBoundStopsTheCapture() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cap.bin"));
    CaptureWriter w;
    w.setQueueLimit(1000);
    QSignalSpy failed(&w, &CaptureWriter::failed);
    QVERIFY(w.start(path, CaptureWriter::Format::Raw));
    w.received(QByteArray(500, 'a').constData(), 500);
    QTRY_COMPARE(fileBytes(path).size(), 500);
    // More than the queue may hold at once: the disk is taken to be behind.
    w.received(QByteArray(1001, 'b').constData(), 1001);
    w.received("c", 1);
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY2(failed.at(0).at(0).toString().contains(QStringLiteral("could not keep up")),
             qPrintable(failed.at(0).at(0).toString()));
    QCOMPARE(failed.at(0).at(1).toLongLong(), 1002);
    QCOMPARE(fileBytes(path), QByteArray(500, 'a'));
}

QTEST_GUILESS_MAIN(TestCaptureWriter)
#include "tst_capturewriter.moc"

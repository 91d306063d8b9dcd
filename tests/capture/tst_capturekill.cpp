#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

struct Report {
    qint64 atMs;   // when the test read it: the hand-over was no later
    qint64 handed; // bytes handed to the writer by then
};

// Decodes the data of complete log lines back into bytes; false on a line that
// is not one of the writer's RX lines.
bool decodeLog(const QByteArray &log, QByteArray *bytes, QString *bad) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = log.indexOf('\n', from);
        if (end < 0)
            return true; // a line cut by the kill is not counted
        const QByteArray line = log.mid(from, end - from);
        from = end + 1;
        // "2026-12-12 21:30:01.123 RX "
        if (line.size() < 27 || line.mid(23, 4) != " RX " || line[4] != '-' || line[19] != '.') {
            *bad = QString::fromLatin1(line.left(80));
            return false;
        }
        for (qsizetype i = 27; i < line.size(); ++i) {
            const char c = line[i];
            if (c != '<') {
                bytes->append(c);
                continue;
            }
            bool ok = false;
            bytes->append(char(line.mid(i + 1, 2).toInt(&ok, 16)));
            if (!ok || i + 3 >= line.size() || line[i + 3] != '>') {
                *bad = QString::fromLatin1(line.left(80));
                return false;
            }
            i += 3;
        }
    }
}

QByteArray stream(qsizetype size) {
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(i % 256);
    return b;
}

} // namespace

class TestCaptureKill : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void survivesKill_data();
    void survivesKill();
};

void TestCaptureKill::survivesKill_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("raw, byte-exact") << QStringLiteral("raw");
    QTest::newRow("log, line-exact") << QStringLiteral("log");
}

void TestCaptureKill::survivesKill() {
    QFETCH(QString, format);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capture"));
    QProcess child;
    child.start(QStringLiteral(CAPTURE_CHILD), {format, path});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));

    QElapsedTimer clock;
    clock.start();
    QList<Report> reports;
    QByteArray pending;
    // Two seconds of capture counted from the first hand-over (a slow start, as
    // under a sanitizer, must not shorten it).
    while ((reports.isEmpty() ? clock.elapsed() < 30000
                              : clock.elapsed() - reports.first().atMs < 2000) &&
           child.state() == QProcess::Running) {
        child.waitForReadyRead(50);
        pending += child.readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            reports.append({clock.elapsed(), pending.left(nl).toLongLong()});
            pending.remove(0, nl + 1);
        }
    }
    QVERIFY2(child.state() == QProcess::Running, child.readAllStandardError().constData());
    ::kill(pid_t(child.processId()), SIGKILL);
    const qint64 killedAt = clock.elapsed();
    QVERIFY(child.waitForFinished(5000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // Everything handed over at least a second before the kill.
    qint64 due = 0;
    for (const Report &r : reports)
        if (r.atMs <= killedAt - 1000)
            due = r.handed;
    QVERIFY2(due >= 256 * 1024, qPrintable(QStringLiteral("only %1 bytes handed over a second "
                                                          "before the kill: too little to judge")
                                               .arg(due)));

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray onDisk = f.readAll();
    if (format == QLatin1String("raw")) {
        QVERIFY2(
            onDisk.size() >= due,
            qPrintable(QStringLiteral("%1 bytes on disk, %2 due").arg(onDisk.size()).arg(due)));
        QVERIFY(onDisk == stream(onDisk.size()));
    } else {
        QByteArray bytes;
        QString bad;
        QVERIFY2(decodeLog(onDisk, &bytes, &bad), qPrintable(bad));
        QVERIFY(bytes == stream(bytes.size()));
        // Lines end after each 0x0A (stream offsets 10, 266, ...): every line that
        // ended by then is there.
        const qint64 lineEnds = due < 11 ? 0 : (due - 11) / 256 * 256 + 11;
        QVERIFY2(
            bytes.size() >= lineEnds,
            qPrintable(QStringLiteral("%1 bytes logged, %2 due").arg(bytes.size()).arg(lineEnds)));
    }
}

QTEST_GUILESS_MAIN(TestCaptureKill)
#include "tst_capturekill.moc"

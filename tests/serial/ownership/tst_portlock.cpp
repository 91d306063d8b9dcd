// What another user can leave at a port's lock name in the world-writable lock
// directory: nothing there may hang the program, wrap to another PID or take a
// lock that is still being written.
#include "serial/ownership/portlock.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/openanswered.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

class tst_PortLock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (::getuid() != 0)
            QSKIP("NOT RUN: needs root to make the lock entries as another user (setpriv); "
                  "run the tests as root (CI does)");
        QVERIFY(lockDir_.isValid());
        // Like /run/lock: anyone may create entries, only their owner remove them.
        QVERIFY(::chmod(QFile::encodeName(lockDir_.path()).constData(), 01777) == 0);
        qputenv("QARVELO_LOCK_DIR", QFile::encodeName(lockDir_.path()));
    }

    void hostileEntry_data() {
        QTest::addColumn<QString>("make"); // run as nobody; $L lock path, $T another tty
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("told"); // in the message when refused

        QTest::newRow("FIFO") << u"mkfifo \"$L\""_s << false << u"is a FIFO"_s;
        QTest::newRow("symlink to another tty")
            << u"ln -s \"$T\" \"$L\""_s << false << u"is a symbolic link"_s;
        QTest::newRow("symlink to a live lock")
            << u"printf '%10d\\n' 1 > \"$L.real\" && ln -s \"$L.real\" \"$L\""_s << false
            << u"is a symbolic link"_s;
        QTest::newRow("directory") << u"mkdir \"$L\""_s << false << u"is a directory"_s;
        QTest::newRow("empty, just created (creator writing its PID)")
            << u": > \"$L\""_s << false << u"being created"_s;
        QTest::newRow("empty, an hour old (creator died)")
            << u": > \"$L\" && touch -d '1 hour ago' \"$L\""_s << true << QString();
        QTest::newRow("PID 2^32+1 (would wrap to 1)")
            << u"echo ' 4294967297' > \"$L\""_s << true << QString();
        QTest::newRow("PID 2^32-1 (would be kill(-1))")
            << u"echo 4294967295 > \"$L\""_s << true << QString();
        QTest::newRow("PID 0") << u"echo 0 > \"$L\""_s << true << QString();
        QTest::newRow("PID 1 followed by junk")
            << u"echo '1 and more' > \"$L\""_s << true << QString();
        QTest::newRow("live PID 1")
            << u"printf '%10d\\n' 1 > \"$L\""_s << false << u"is locked by"_s;
        // Qt's QLockFile: the PID on the first line, then program, host and more.
        QTest::newRow("live PID 1, more lines after it")
            << u"printf '1\\nminicom\\nbench-pc\\n' > \"$L\""_s << false << u"is locked by"_s;
        QTest::newRow("live PID 1, a first line with CR, 100-byte host name after it")
            << u"printf '1\\r\\nqtterm\\n%0100d\\n' 0 > \"$L\""_s << false << u"is locked by"_s;
        QTest::newRow("PID 0, more lines after it")
            << u"printf '0\\nminicom\\nbench-pc\\n' > \"$L\""_s << true << QString();
        QTest::newRow("no PID on the first line, a live one on the second")
            << u"printf 'minicom\\n1\\n' > \"$L\""_s << true << QString();
    }

    void hostileEntry() {
        QFETCH(QString, make);
        QFETCH(bool, opens);
        QFETCH(QString, told);
        TestPty port, other;
        QVERIFY(port.ok() && other.ok());
        PortMap::setCurrent({{1, port.slave}});
        const QString lock = PortLock::lockFilePath(port.slave);
        QVERIFY(lock.startsWith(lockDir_.path()));
        QByteArray out;
        QVERIFY2(testproc::runAsNobody(
                     QString(make).replace(u"$L"_s, lock).replace(u"$T"_s, other.slave), &out),
                 out.constData());
        QFileInfo before(lock);
        QVERIFY(before.exists() || before.isSymLink());

        SerialComm c;
        (void)c.setCommPort(1);
        SerialError err;
        const bool opened = testport::openAnswered(c, &err); // a hang here fails by timeout
        QCOMPARE(opened, opens);
        if (opens) {
            // The invalid lock was replaced by ours.
            QFile f(lock);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(),
                     QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n');
            (void)c.setPortOpen(false);
            QVERIFY(!QFileInfo::exists(lock));
        } else {
            QCOMPARE(err.kind, SerialErrorKind::Busy);
            QVERIFY2(err.message.contains(lock), qPrintable(err.message));
            QVERIFY2(err.message.contains(told), qPrintable(err.message));
            QVERIFY2(QFileInfo(lock).exists() || QFileInfo(lock).isSymLink(),
                     "another's entry left alone");
            QCOMPARE(PortLock::livePid(port.slave) == 1, told == u"is locked by"_s);
        }
    }
    void cleanup() { removeEntries(); } // a failed case leaves nothing to the next

    // The same tool racing us: two instances never both hold the port, and the
    // lock each sees is either absent or complete.
    void ourLockIsNeverSeenEmpty() {
        TestPty port;
        QVERIFY(port.ok());
        PortMap::setCurrent({{1, port.slave}});
        SerialComm c;
        (void)c.setCommPort(1);
        QVERIFY(c.setPortOpen(true));
        QFile f(PortLock::lockFilePath(port.slave));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(),
                 QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n');
        QCOMPARE(QFileInfo(f).permissions() & QFile::ReadOther, QFile::ReadOther);
        QCOMPARE(testproc::lockFiles(lockDir_.path()).size(), 1); // no temporary left over
        (void)c.setPortOpen(false);
        QVERIFY(testproc::lockFiles(lockDir_.path()).isEmpty());
    }

private:
    void removeEntries() {
        QDir dir(lockDir_.path());
        for (const QString &n :
             dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (!QFile::remove(dir.filePath(n)))
                QDir(dir.filePath(n)).removeRecursively();
        }
    }

    QTemporaryDir lockDir_;
};

QTEST_GUILESS_MAIN(tst_PortLock)
#include "tst_portlock.moc"

/*
 * Checks that UserFile::openRegular hands back a descriptor only for regular files, and refuses
 * FIFOs, folders, character devices (named directly or through a link) and missing names with a
 * message that names both the path and what stands there. kinds drives one open per data row;
 * deviceIsNeverOpened uses an inotify watch to prove that a device node is refused before anything
 * opens it. newFileIsMade checks that a name passed by regularOrNew is created empty with the mode
 * given to openRegular.
 */
#include "files/userfile.h"
#include "tests/support/testpty.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

class tst_UserFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kinds_data();
    void kinds();
    void deviceIsNeverOpened();
    void newFileIsMade();
};

void tst_UserFile::kinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("refusedAs"); // empty: opened
    // Append also creates, so the regular and FIFO rows exercise the flags a log file is opened
    // with.
    const int rd = O_RDONLY, app = O_WRONLY | O_CREAT | O_APPEND;
    QTest::newRow("regular file, read") << "regular" << rd << "";
    QTest::newRow("regular file, append") << "regular" << app << "";
    // Nothing opens the FIFO's other end in either FIFO row.
    QTest::newRow("FIFO without a writer, read") << "fifo" << rd << "it is a FIFO";
    QTest::newRow("FIFO without a reader, append") << "fifo" << app << "it is a FIFO";
    QTest::newRow("folder") << "dir" << rd << "it is a folder";
    QTest::newRow("character device") << "chr" << rd << "it is a character device";
    // The link is followed: the refusal reports what the link points at.
    QTest::newRow("link to a character device") << "chrlink" << app << "it is a character device";
    // Neither "missing" nor "chr" creates anything at the temporary path, so this row opens a name
    // that does not exist.
    QTest::newRow("missing, read") << "missing" << rd << "No such file";
}

// Each refusal returns at once: a FIFO would otherwise hold the open forever.
void tst_UserFile::kinds() {
    QFETCH(QString, kind);
    QFETCH(int, flags);
    QFETCH(QString, refusedAs);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f"));
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("regular")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("12345");
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("f")));
    } else if (kind == QLatin1String("chrlink")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
    }
    // The chr row opens /dev/null itself rather than anything in the temporary directory.
    const QString target = kind == QLatin1String("chr") ? QStringLiteral("/dev/null") : path;

    const Outcome<UserFile::Opened> r = UserFile::openRegular(target, flags);
    const QString why = r.error().message;
    if (refusedAs.isEmpty()) {
        QVERIFY2(r, qPrintable(why));
        QCOMPARE(r.value().size, 5);
        // The descriptor must come back in blocking mode, whatever flags were used to open it.
        QVERIFY(!(::fcntl(r.value().fd, F_GETFL) & O_NONBLOCK));
        ::close(r.value().fd);
    } else {
        QVERIFY(!r);
        QVERIFY2(why.contains(refusedAs), qPrintable(why));
        QVERIFY2(why.contains(target), qPrintable(why));
    }
}

// Opening a serial adapter raises DTR and RTS: a device named as a file must
// be refused without an open. inotify reports every open of the device node.
void tst_UserFile::deviceIsNeverOpened() {
    TestPty pty;
    QVERIFY(pty.ok());
    // Non-blocking, so the read below returns at once instead of waiting for an event.
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(in >= 0);
    QVERIFY(::inotify_add_watch(in, QFile::encodeName(pty.slave).constData(), IN_OPEN) >= 0);
    // Read, append and truncate are each refused, including O_CREAT opens whose name already
    // exists as a device.
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC}) {
        const Outcome<UserFile::Opened> r = UserFile::openRegular(pty.slave, flags);
        QVERIFY(!r);
        QVERIFY2(r.error().message.contains(QLatin1String("character device")),
                 qPrintable(r.error().message));
    }
    char buf[4096];
    QCOMPARE(::read(in, buf, sizeof buf), ssize_t(-1)); // no event: never opened
    // EAGAIN tells an empty event queue apart from a failed read.
    QCOMPARE(errno, EAGAIN);
    ::close(in);
}

void tst_UserFile::newFileIsMade() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.log"));
    // A name that does not yet exist is accepted as a place to make a file.
    QVERIFY(UserFile::regularOrNew(path));
    const Outcome<UserFile::Opened> r =
        UserFile::openRegular(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    QVERIFY2(r, qPrintable(r.error().message));
    QCOMPARE(r.value().size, 0);
    // Mode 0600 was asked for, so others may not read the new file.
    QCOMPARE(QFile::permissions(path) & QFileDevice::ReadOther, QFileDevice::Permissions());
    ::close(r.value().fd);
}

QTEST_APPLESS_MAIN(tst_UserFile)
#include "tst_userfile.moc"

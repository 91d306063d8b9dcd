#include "files/wholefile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

class tst_WholeFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void replacedWithoutOpeningIt();
};

// What stands at the name is replaced by a new file, never opened: had a FIFO
// or a device taken its place after the look, it would not be written into.
void tst_WholeFile::replacedWithoutOpeningIt() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.txt"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("a longer text that was there before");
    }
    const Outcome<UserFile::SaveTarget> target = UserFile::saveTarget(path, QStringLiteral(".txt"));
    QVERIFY(target && target.value().exists);
    const UserFile::SaveTarget &t = target.value();
    QCOMPARE(t.path, path);
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(in >= 0);
    QVERIFY(::inotify_add_watch(in, QFile::encodeName(path).constData(), IN_OPEN) >= 0);
    const Outcome<void> replaced = UserFile::replaceContent(path, "new");
    QVERIFY2(replaced, qPrintable(replaced.error().message));
    // The old file went (IN_IGNORED), and was never opened.
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        QVERIFY2(!(e->mask & IN_OPEN), "the old file was opened");
        at += ssize_t(sizeof(inotify_event) + e->len);
    }
    QFile now(path);
    QVERIFY(now.open(QIODevice::ReadOnly));
    QCOMPARE(now.readAll(), QByteArray("new"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("old.txt")});
}

QTEST_APPLESS_MAIN(tst_WholeFile)
#include "tst_wholefile.moc"

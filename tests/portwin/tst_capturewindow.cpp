// Options/Capture to File in a port window: what a chosen name leads to (a
// file, a FIFO, a device, a folder, a disk that does not answer), which format
// a name asks for, and a disk that stops answering while the capture runs.
#include "tests/portwin/portwindowfixture.h"
#include "tests/support/frozenfuse.h"

#include "capture/capturewriter.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixture;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString kLogFilter = QStringLiteral("Text log (*.log)");
const QString kRawFilter = QStringLiteral("Raw received bytes (*.bin)");

QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Answers the capture's file dialog: the filter chosen first, then the name
// typed into the name field key by key, as a user does; notes the filter the
// dialog shows at the end, and the text of any message box.
struct CaptureDialog {
    QString filterShown;
    QStringList messages;

    void answer(const QString &folder, const QString &name, const QString &filter) {
        Modal::runner() = [=, this](QDialog *d) {
            if (auto *fd = qobject_cast<QFileDialog *>(d)) {
                fd->setDirectory(folder);
                fd->selectNameFilter(filter);
                auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                if (!edit)
                    return int(QDialog::Rejected);
                edit->clear();
                QTest::keyClicks(edit, name);
                filterShown = fd->selectedNameFilter();
                return int(QDialog::Accepted);
            }
            if (auto *mb = qobject_cast<QMessageBox *>(d))
                messages << mb->text();
            return int(QDialog::Accepted);
        };
    }
};

// Opens of a file system object after the watch began, through any name.
struct OpenWatch {
    int fd = -1;
    explicit OpenWatch(const QString &path) {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && ::inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~OpenWatch() {
        if (fd >= 0)
            ::close(fd);
    }
    bool opened() const {
        char buf[4096];
        return ::read(fd, buf, sizeof buf) > 0;
    }
};

} // namespace

class tst_CaptureWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { Modal::runner() = nullptr; }

    void whatTheNameLeadsTo_data();
    void whatTheNameLeadsTo();
    void theNameDecidesTheFormat_data();
    void theNameDecidesTheFormat();
    void aHungDiskNeverFreezesTheWindow();
    void twoWindowsOneFile();

private:
    std::unique_ptr<Pty> pty;
};

void tst_CaptureWindow::init() {
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    PortMap::setCurrent({{1, pty->slave}, {2, QStringLiteral("loopback")}});
}

void tst_CaptureWindow::whatTheNameLeadsTo_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal"); // in the message; empty: the capture runs
    QTest::newRow("regular file") << "regular"
                                  << "";
    QTest::newRow("FIFO nobody has open") << "fifo"
                                          << "is not a regular file (it is a FIFO)";
    QTest::newRow("FIFO with a reader") << "fifo+reader"
                                        << "is not a regular file (it is a FIFO)";
    QTest::newRow("terminal device (a pty)") << "tty"
                                             << "is not a regular file (it is a character device)";
    QTest::newRow("folder") << "folder"
                            << "is not a regular file (it is a folder)";
    QTest::newRow("FUSE disk that does not answer") << "hung"
                                                    << "does not answer";
}

// Anything but a regular file is refused with the reason, never opened (a
// device's lines would move, a FIFO's open would wait), and a disk that does
// not answer is given up on: the window never waits, the port goes on.
void tst_CaptureWindow::whatTheNameLeadsTo() {
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    const QString name = QStringLiteral("cap.log");
    const QByteArray native = QFile::encodeName(dir.filePath(name));
    std::optional<TestPty> device;
    std::optional<FrozenFuse> fuse;
    std::optional<FuseRescue> rescue;
    int reader = -1;
    const auto closeReader = qScopeGuard([&] {
        if (reader >= 0)
            ::close(reader);
    });
    QString watched;
    if (kind.startsWith(u"fifo")) {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        if (kind.endsWith(u"reader"))
            reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        watched = dir.filePath(name);
    } else if (kind == u"tty") {
        device.emplace();
        QVERIFY(device->ok());
        QVERIFY(QFile::link(device->slave, dir.filePath(name)));
        watched = device->slave;
    } else if (kind == u"folder") {
        QVERIFY(QDir(folder).mkdir(name));
    } else if (kind == u"hung") {
        fuse.emplace(0, name.toLatin1());
        if (!fuse->ok())
            QSKIP(qPrintable(u"NOT RUN (mounting FUSE needs root): "_s + fuse->why()));
        folder = QFileInfo(fuse->file()).path();
        fuse->freeze();
        rescue.emplace(*fuse);
    }
    const QString path = QDir(folder).filePath(name);
    std::optional<OpenWatch> watch;
    if (!watched.isEmpty()) {
        watch.emplace(watched);
        QVERIFY(watch->fd >= 0);
    }

    Frame f;
    MDIChild1 *w = f.open(1);
    QAction *capture = w->action("mnuOptionsCapture");
    CaptureDialog dialog;
    dialog.answer(folder, name, kLogFilter);
    if (fuse) {
        // Qt's file dialog itself looks at the folder it shows (on the GUI
        // thread): the capture is started as the dialog would start it.
        w->capture()->start(path, CaptureWriter::Format::Log);
    } else {
        capture->trigger();
        QVERIFY2(dialog.filterShown == kLogFilter, qPrintable(dialog.filterShown));
    }
    if (refusal.isEmpty()) {
        QTRY_VERIFY(capture->isChecked());
        QVERIFY(pty->write("hello\n"));
        QTRY_VERIFY(fileBytes(path).endsWith(" RX hello<0A>\n"));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(dialog.messages.size(), 1, 3 * CaptureWriter::kOpenTimeoutMs);
        const QString expected = QStringLiteral("Cannot capture to %1: ").arg(path);
        QVERIFY2(dialog.messages[0].startsWith(expected) &&
                     dialog.messages[0].endsWith(refusal + u'.'),
                 qPrintable(dialog.messages[0]));
        QVERIFY(!capture->isChecked());
        QVERIFY(capture->isEnabled()); // ready for another try
        QVERIFY(!w->capture()->capturing());
    }
    if (watch)
        QVERIFY2(!watch->opened(), "the capture opened it");
    if (reader >= 0) {
        char c;
        QVERIFY(::read(reader, &c, 1) <= 0); // nothing was written into it
    }
    if (rescue)
        QVERIFY2(!rescue->done(), "the window waited for the frozen disk");
    w->SendString("more");
    QTRY_COMPARE(pty->read(), QByteArray("more"));
}

void tst_CaptureWindow::theNameDecidesTheFormat_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("filter"); // selected before typing
    QTest::addColumn<QString>("file");   // the name the capture went to
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QString>("shown"); // the filter the dialog shows after typing
    QTest::newRow(".bin under the log filter")
        << "typed.bin" << kLogFilter << "typed.bin" << true << kRawFilter;
    QTest::newRow(".log under the raw filter")
        << "typed.log" << kRawFilter << "typed.log" << false << kLogFilter;
    QTest::newRow("no suffix, log filter")
        << "typed" << kLogFilter << "typed.log" << false << kLogFilter;
    QTest::newRow("no suffix, raw filter")
        << "typed" << kRawFilter << "typed.bin" << true << kRawFilter;
    QTest::newRow("another suffix: the filter decides")
        << "typed.txt" << kRawFilter << "typed.txt" << true << kRawFilter;
    QTest::newRow("the suffix as the patterns write it: .BIN is another")
        << "typed.BIN" << kLogFilter << "typed.BIN" << false << kLogFilter;
}

// A name ending in .log or .bin takes that format whatever filter was
// selected, and the filter follows the name as it is typed; a name without a
// suffix gets the selected filter's.
void tst_CaptureWindow::theNameDecidesTheFormat() {
    QFETCH(QString, typed);
    QFETCH(QString, filter);
    QFETCH(QString, file);
    QFETCH(bool, raw);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    Frame f;
    MDIChild1 *w = f.open(2); // the loopback plug: what is sent comes back
    QAction *capture = w->action("mnuOptionsCapture");
    CaptureDialog dialog;
    dialog.answer(dir.path(), typed, filter);
    capture->trigger();
    QCOMPARE(dialog.filterShown, shown);
    QTRY_VERIFY2(capture->isChecked(), qPrintable(dialog.messages.join(u'\n')));
    w->SendString("a<b\n");
    QTRY_COMPARE(w->state().sRxHistory, QStringLiteral("a<b<0A>"));
    capture->trigger();
    QVERIFY(CaptureWriter::finishAll(10s));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{file});
    const QByteArray got = fileBytes(dir.filePath(file));
    if (raw)
        QCOMPARE(got, QByteArray("a<b\n"));
    else
        QVERIFY2(got.contains(" TX a<3C>b<0A>\n") && got.contains(" RX a<3C>b<0A>\n"),
                 got.constData());
}

// The capture's disk stops answering (its FUSE server stopped): unchecking the
// item returns at once, the port goes on, and a new capture elsewhere starts.
void tst_CaptureWindow::aHungDiskNeverFreezesTheWindow() {
    FrozenFuse fuse(0, "cap.log");
    if (!fuse.ok())
        QSKIP(qPrintable(u"NOT RUN (mounting FUSE needs root): "_s + fuse.why()));
    Frame f;
    MDIChild1 *w = f.open(1);
    QAction *capture = w->action("mnuOptionsCapture");
    CaptureDialog dialog;
    dialog.answer(QFileInfo(fuse.file()).path(), QStringLiteral("cap.log"), kLogFilter);
    capture->trigger();
    QTRY_VERIFY(capture->isChecked());
    QVERIFY(pty->write("first\n"));
    QTRY_VERIFY(fileBytes(fuse.file()).endsWith(" RX first<0A>\n"));
    fuse.freeze();
    FuseRescue rescue(fuse);
    QVERIFY(pty->write("prompt> "));
    QTRY_VERIFY(w->state().sRxHistory.endsWith(u"prompt><20>"_s));
    capture->trigger(); // stop
    QVERIFY(!capture->isChecked());
    w->SendString("on");
    QTRY_COMPARE(pty->read(), QByteArray("on"));
    // As the dialog would start it: Qt's file dialog opens in the folder it
    // showed last, and looks at it on the GUI thread.
    QTemporaryDir dir;
    w->capture()->start(dir.filePath(u"next.log"_s), CaptureWriter::Format::Log);
    QTRY_VERIFY(capture->isChecked());
    QVERIFY(dialog.messages.isEmpty());
    QVERIFY2(!rescue.done(), "the window waited for the frozen disk");
    // Once the disk answers, the stopped capture ends its file by itself.
    fuse.thaw();
    capture->trigger();
    QVERIFY(CaptureWriter::finishAll(10s));
    const QByteArray log = fileBytes(fuse.file());
    QVERIFY2(log.contains(" RX first<0A>\n") && log.endsWith(" RX prompt> \n"), log.constData());
}

// A second window asking for the file another one captures into is told so
// at once, and the first capture goes on.
void tst_CaptureWindow::twoWindowsOneFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"cap.bin"_s);
    Frame f;
    MDIChild1 *first = f.open(1);
    MDIChild1 *second = f.open(2);
    CaptureDialog dialog;
    dialog.answer(dir.path(), u"cap.bin"_s, kRawFilter);
    first->action("mnuOptionsCapture")->trigger();
    QTRY_VERIFY(first->action("mnuOptionsCapture")->isChecked());
    QAction *capture = second->action("mnuOptionsCapture");
    capture->trigger();
    QTRY_COMPARE(dialog.messages.size(), 1);
    QCOMPARE(dialog.messages[0],
             u"Cannot capture to %1: COM1 already captures into it."_s.arg(path));
    QVERIFY(!capture->isChecked() && capture->isEnabled());
    QVERIFY(!second->capture()->capturing());
    QVERIFY(pty->write("still"));
    QTRY_COMPARE(fileBytes(path), QByteArray("still"));
    first->action("mnuOptionsCapture")->trigger();
    QVERIFY(CaptureWriter::finishAll(10s));
}

QTEST_MAIN(tst_CaptureWindow)
#include "tst_capturewindow.moc"

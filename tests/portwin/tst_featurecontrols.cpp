// The port window's feature controllers on a real session (a pty plays the
// device), served by a host that records what the user would see and hear:
// a refusal is told once, through the host, before any dialog where the
// feature cannot start; a send file controller lets go of its sender and
// progress window when the file is out. Then the form's wiring between
// them: a script and a file send exclude each other, and a script's
// settings reach the caption.
#include "portwin/breakcontrol.h"
#include "portwin/capturecontrol.h"
#include "portwin/featurehost.h"
#include "portwin/filesender.h"
#include "portwin/scriptcontrol.h"
#include "portwin/scriptsource.h"
#include "portwin/sendfilecontrol.h"
#include "tests/portwin/portwindowfixture.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

// Records, in order, what the user of the port window would see or hear.
struct RecordingHost : FeatureHost {
    QWidget window; // stands in for the port window
    QStringList seen;
    QString choose; // what a file dialog answers; empty: cancelled

    void beep() override { seen << u"beep"_s; }
    void warn(const QString &title, const QString &text) override {
        seen << title + u": "_s + text;
    }
    int execPlaced(QDialog *dialog) override {
        seen << u"dialog "_s + dialog->windowTitle();
        auto *fd = qobject_cast<QFileDialog *>(dialog);
        if (!fd || choose.isEmpty())
            return QDialog::Rejected;
        fd->selectFile(choose);
        return QDialog::Accepted;
    }
    QWidget *dialogParent() const override { return const_cast<QWidget *>(&window); }
    QWidget *portWindow() override { return &window; }
    void placeDialog(QWidget *w) override { seen << u"placed "_s + w->windowTitle(); }
    void syncPortItems() override { seen << u"sync"_s; }
    void giveKeysBack() override { seen << u"keys back"_s; }
};

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class tst_FeatureControls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void refusalsAreToldOnce_data();
    void refusalsAreToldOnce();
    void pathsStayThemselvesInMessages_data();
    void pathsStayThemselvesInMessages();
    void aWholeFileLetsGoOfItsWindow();
    void scriptAndFileExcludeEachOtherInTheWindow();
    void aScriptsSettingsReachTheCaption();

private:
    std::unique_ptr<Pty> pty;
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_FeatureControls::init() {
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    dir = std::make_unique<QTemporaryDir>();
    PortMap::setCurrent({{1, pty->slave}});
}

void tst_FeatureControls::cleanup() {
    Modal::runner() = nullptr;
    PortMap::setCurrent({});
}

void tst_FeatureControls::refusalsAreToldOnce_data() {
    QTest::addColumn<QString>("feature");
    QTest::addColumn<QString>("busy");     // "file": a file is being sent; "script": one runs
    QTest::addColumn<QString>("chosen");   // "fifo" or nothing
    QTest::addColumn<QStringList>("told"); // each the start of what was seen, in order
    QTest::newRow("Send File beside a script")
        << u"send file"_s << u"script"_s << QString()
        << QStringList{u"beep"_s, u"Send File: Cannot send a file: a script is running."_s};
    QTest::newRow("Send File beside a file")
        << u"send file"_s << u"file"_s << QString() << QStringList{u"beep"_s};
    QTest::newRow("Send File of a FIFO")
        << u"send file"_s << QString() << u"fifo"_s
        << QStringList{u"dialog Send File"_s, u"placed Send File - COM1"_s,
                       u"Send File: Cannot send <path>: "_s};
    QTest::newRow("Run Script beside a file")
        << u"script"_s << u"file"_s << QString()
        << QStringList{u"beep"_s, u"Run Script: Cannot run a script: a file is being sent."_s};
    QTest::newRow("Capture to a FIFO")
        << u"capture"_s << QString() << u"fifo"_s
        << QStringList{u"dialog Capture to File"_s,
                       u"Capture to File: Cannot capture to <path>: "_s};
    QTest::newRow("Send Break on a pty")
        << u"break"_s << QString() << QString()
        << QStringList{u"Send Break: No break was sent: "_s, u"sync"_s};
}

// Where a feature cannot start, the user hears or reads why once, and no
// dialog asks for a file first; the item is left unchecked and enabled.
void tst_FeatureControls::refusalsAreToldOnce() {
    QFETCH(QString, feature);
    QFETCH(QString, busy);
    QFETCH(QString, chosen);
    QFETCH(QStringList, told);
    PortSession session;
    QVERIFY(session.OpenPort(1));
    RecordingHost host;
    if (chosen == u"fifo"_s) {
        host.choose = dir->filePath(u"pipe.log"_s);
        QCOMPARE(::mkfifo(QFile::encodeName(host.choose).constData(), 0600), 0);
    }
    FileSender file(&session); // a file nobody reads holds the keys
    if (busy == u"file"_s) {
        const QString big = dir->filePath(u"big.bin"_s);
        QVERIFY(writeFile(big, QByteArray(4 * 1024 * 1024, 'f')));
        QString why;
        QVERIFY2(file.start(big, &why), qPrintable(why));
    }
    const auto excluder = [&busy] {
        return busy == u"script"_s ? u"a script is running"_s : QString();
    };
    SendFileControl sendFile(&session, &host, excluder);
    ScriptControl script(&session, &host);
    CaptureControl capture(&session, &host);
    BreakControl brk(&session, &host);
    QAction *item = feature == u"send file"_s ? sendFile.action()
                    : feature == u"script"_s  ? script.action()
                    : feature == u"capture"_s ? capture.action()
                                              : brk.action();
    item->trigger();
    // A file is looked at beside the window: its refusal comes later.
    QTRY_VERIFY2(host.seen.size() == told.size(), qPrintable(host.seen.join(u'\n')));
    QTest::qWait(0);
    QVERIFY2(host.seen.size() == told.size(), qPrintable(host.seen.join(u'\n')));
    for (qsizetype i = 0; i < told.size(); ++i) {
        const QString start = QString(told[i]).replace(u"<path>"_s, host.choose);
        QVERIFY2(host.seen[i].startsWith(start), qPrintable(host.seen.join(u'\n')));
    }
    if (chosen == u"fifo"_s)
        QVERIFY2(host.seen.last().contains(u"FIFO"_s), qPrintable(host.seen.last()));
    if (feature == u"break"_s)
        QVERIFY2(host.seen.first().contains(u"pseudo-terminal"_s), qPrintable(host.seen.first()));
    QVERIFY(item->isEnabled());
    QVERIFY(!item->isChecked());
    QVERIFY(!sendFile.sender() && !sendFile.progress());
    QVERIFY(!capture.capture()->capturing());
    QVERIFY(!script.window());
    if (busy != u"file"_s)
        QCOMPARE(session.state().sTxHistory, QString()); // nothing went out
}

void tst_FeatureControls::pathsStayThemselvesInMessages_data() {
    QTest::addColumn<QString>("feature"); // "capture", "send file" or "open"
    QTest::addColumn<QString>("name");    // under the test's folder
    QTest::addColumn<bool>("fifo");       // made a FIFO, else left missing
    QTest::addColumn<QString>("told");    // exactly, with <path> for the full name
    QTest::newRow("Capture to a FIFO")
        << u"capture"_s << u"a%2b%1.log"_s << true
        << u"Capture to File: Cannot capture to <path>: <path> is not a regular file (it is a "
           u"FIFO)."_s;
    QTest::newRow("Capture into a missing folder")
        << u"capture"_s << u"no%1such%2/a%2b%1.log"_s << false
        << u"Capture to File: Cannot capture to <path>: cannot open <path>: No such file or "
           u"directory."_s;
    QTest::newRow("Send File of a FIFO")
        << u"send file"_s << u"%2 to %1.bin"_s << true
        << u"Send File: Cannot send <path>: <path> is not a regular file (it is a FIFO)."_s;
    QTest::newRow("Open a missing device")
        << u"open"_s << u"tty%2%1"_s << false << u"<path>: No such file or directory"_s;
}

// A name the user gave may hold "%1" or "%2": every message naming it shows
// it as it is, never with another part of the message put in its place.
void tst_FeatureControls::pathsStayThemselvesInMessages() {
    QFETCH(QString, feature);
    QFETCH(QString, name);
    QFETCH(bool, fifo);
    QFETCH(QString, told);
    const QString path = dir->filePath(name);
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const QString expected = QString(told).replace(u"<path>"_s, path);
    if (feature == u"open"_s) {
        PortMap::setCurrent({{2, path}});
        PortSession session;
        QVERIFY(!session.OpenPort(2));
        QCOMPARE(session.openError().message, expected);
        return;
    }
    PortSession session;
    QVERIFY(session.OpenPort(1));
    RecordingHost host;
    host.choose = path;
    SendFileControl sendFile(&session, &host, {});
    CaptureControl capture(&session, &host);
    (feature == u"capture"_s ? capture.action() : sendFile.action())->trigger();
    // Looked at beside the window: the refusal comes later.
    QTRY_VERIFY2(!host.seen.isEmpty() && host.seen.last().contains(u"Cannot"_s),
                 qPrintable(host.seen.join(u'\n')));
    QCOMPARE(host.seen.last(), expected);
}

// A file the device takes whole: its progress window was placed and named
// after the port; once the file is out the controller holds neither sender
// nor window, and nothing is said.
void tst_FeatureControls::aWholeFileLetsGoOfItsWindow() {
    PortSession session;
    QVERIFY(session.OpenPort(1));
    RecordingHost host;
    host.choose = dir->filePath(u"small.bin"_s);
    const QByteArray content(3000, 's');
    QVERIFY(writeFile(host.choose, content));
    SendFileControl sendFile(&session, &host, {});
    sendFile.action()->trigger();
    QVERIFY(sendFile.sender());
    QPointer<QProgressDialog> progress = sendFile.progress();
    QVERIFY(progress && progress->isVisible() && !progress->isModal());
    QCOMPARE(progress->parentWidget(), &host.window); // closes with the port window
    QTRY_COMPARE(pty->read(), content);
    QTRY_VERIFY(!sendFile.sender());
    QVERIFY(!sendFile.progress());
    QTRY_VERIFY(!progress); // deleted, not only hidden
    QTest::qWait(0);        // a message would be told from the event loop
    QCOMPARE(host.seen, (QStringList{u"dialog Send File"_s, u"placed Send File - COM1"_s}));
}

// Through the form: while a script runs, Send File says so instead of asking
// for a file; while a file goes out, Run Script does.
void tst_FeatureControls::scriptAndFileExcludeEachOtherInTheWindow() {
    const QString wait = dir->filePath(u"wait.lua"_s);
    QVERIFY(writeFile(wait, "msleep(600000)\n"));
    const QString big = dir->filePath(u"big.bin"_s);
    QVERIFY(writeFile(big, QByteArray(4 * 1024 * 1024, 'f')));
    Frame f;
    MDIChild1 *w = f.open(1);
    QStringList seen;
    Modal::runner() = [&](QDialog *d) {
        if (auto *mb = qobject_cast<QMessageBox *>(d)) {
            seen << mb->text();
            return int(QDialog::Accepted);
        }
        seen << u"dialog "_s + d->windowTitle();
        auto *fd = qobject_cast<QFileDialog *>(d);
        if (!fd)
            return int(QDialog::Rejected);
        fd->selectFile(big);
        return int(QDialog::Accepted);
    };
    QSignalSpy beeps(w, &MDIChild1::beeped);

    QString why;
    QVERIFY2(w->runScript(wait, &why), qPrintable(why));
    w->action("mnuOptionsSendFile")->trigger();
    QCOMPARE(seen, QStringList{u"Cannot send a file: a script is running."_s});
    QCOMPARE(beeps.size(), 1);
    QVERIFY(!w->fileSender());

    w->action("mnuOptionsScript")->trigger(); // chosen again: stops it
    QVERIFY(!w->action("mnuOptionsScript")->isChecked());
    QTRY_VERIFY(!w->scriptSource()->running());
    seen.clear();
    w->action("mnuOptionsSendFile")->trigger();
    QVERIFY(w->fileSender());
    w->action("mnuOptionsScript")->trigger();
    QCOMPARE(seen,
             (QStringList{u"dialog Send File"_s, u"Cannot run a script: a file is being sent."_s}));
    QCOMPARE(beeps.size(), 2);
    QVERIFY(!w->action("mnuOptionsScript")->isChecked());
    w->fileSender()->cancel();
}

// A script that changes the line settings: the caption shows what the port
// runs now, as after Configure.
void tst_FeatureControls::aScriptsSettingsReachTheCaption() {
    const QString path = dir->filePath(u"fast.lua"_s);
    QVERIFY(writeFile(path, "settings('115200,n,8,1')\n"));
    Frame f;
    MDIChild1 *w = f.open(1);
    QString why;
    QVERIFY2(w->runScript(path, &why), qPrintable(why));
    QTRY_COMPARE(w->windowTitle(), u"COM1   115200, None, 8, 1"_s);
    QTRY_VERIFY(!w->action("mnuOptionsScript")->isChecked()); // it ended
}

QTEST_MAIN(tst_FeatureControls)
#include "tst_featurecontrols.moc"

// File transfers from the port window, through its menus and dialogs as a
// user drives them: Send File… with a protocol, Receive File…, the progress
// window and its Cancel, and the exclusion of a script. lrzsz's own program
// plays the board on the pty's master.
#include "portwin/receivefiledialog.h"
#include "portwin/scriptsource.h"
#include "portwin/transfercontrol.h"
#include "portwin/transfersource.h"
#include "tests/portwin/portwindowfixture.h"
#include "tests/support/transferwait.h"
#include "tests/transfer/farend.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace fixture;
using namespace Qt::StringLiterals;

class tst_TransferWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void sendWithAProtocol();
    void receiveIntoAFolder();
    void cancelAndExclusion();
    void closingTheWindowEndsTheProgram();
    void receiveItemHasNoShortcut();

private:
    // Answers the window's dialogs: a file dialog with `file` (and the
    // protocol, when it offers one), the receive dialog with `protocol` and
    // `file`; message texts are collected.
    void answer(const QString &protocol, const QString &file);

    std::unique_ptr<Pty> pty;
    std::unique_ptr<QTemporaryDir> here;
    std::unique_ptr<QTemporaryDir> there;
    QStringList messages;
};

void tst_TransferWindow::init() {
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    here = std::make_unique<QTemporaryDir>();
    there = std::make_unique<QTemporaryDir>();
    PortMap::setCurrent({{1, pty->slave}});
    messages.clear();
}

void tst_TransferWindow::cleanup() {
    Modal::runner() = nullptr;
    PortMap::setCurrent({});
}

void tst_TransferWindow::answer(const QString &protocol, const QString &file) {
    Modal::runner() = [this, protocol, file](QDialog *d) {
        if (auto *mb = qobject_cast<QMessageBox *>(d)) {
            messages << mb->text();
            return int(QDialog::Accepted);
        }
        if (auto *choice = d->findChild<QComboBox *>(u"protocol"_s)) {
            const int at = choice->findText(protocol);
            if (at < 0)
                return int(QDialog::Rejected);
            choice->setCurrentIndex(at);
        }
        if (auto *fd = qobject_cast<QFileDialog *>(d))
            fd->selectFile(file);
        else if (auto *path = d->findChild<QLineEdit *>(u"path"_s))
            path->setText(file);
        return int(QDialog::Accepted);
    };
}

// Send File… with ZMODEM: rz at the far end gets the file byte for byte;
// the progress window is Send File's, and nothing is said at a good end.
void tst_TransferWindow::sendWithAProtocol() {
    const QByteArray data = allByteValues();
    const QString file = here->filePath(u"image.bin"_s);
    QVERIFY(writeFile(file, data));
    Frame f;
    MDIChild1 *w = f.open(1);
    FarEnd far(pty->master, there->path(), {u"rz"_s});
    answer(u"ZMODEM"_s, file);
    w->action("mnuOptionsSendFile")->trigger();
    QVERIFY(!w->fileSender()); // not a plain send
    TransferSource *t = w->transferControl()->transfer();
    QVERIFY(t && t->running());
    QCOMPARE(t->job().protocol, Transfer::Protocol::Zmodem);
    QPointer<QProgressDialog> progress = w->transferControl()->progress();
    QVERIFY(progress && progress->isVisible() && !progress->isModal());
    QCOMPARE(progress->windowTitle(), u"Send File - COM1"_s);
    QVERIFY(runUntil([&] { return far.ended(); }, 120000));
    QVERIFY(far.succeeded());
    QVERIFY(readAll(there->filePath(u"image.bin"_s)) == data);
    QTRY_VERIFY(!progress);
    QVERIFY(!w->transferControl()->transfer());
    QCOMPARE(messages, QStringList());
    // What went out is on the Transmit side as any traffic.
    QVERIFY(!w->session()->state().sTxHistory.isEmpty());
    QVERIFY(!w->session()->state().sRxHistory.isEmpty());
}

// Receive File… with YMODEM into a folder holding a file of the same name:
// the new one comes beside it, and the user is told where.
void tst_TransferWindow::receiveIntoAFolder() {
    const QByteArray data = allByteValues(200 * 1024);
    QVERIFY(writeFile(there->filePath(u"boot.img"_s), data));
    QVERIFY(writeFile(here->filePath(u"boot.img"_s), "kept"));
    Frame f;
    MDIChild1 *w = f.open(1);
    FarEnd far(pty->master, there->path(), {u"sb"_s, u"boot.img"_s});
    answer(u"YMODEM"_s, here->path());
    w->action("mnuOptionsReceiveFile")->trigger();
    QVERIFY(w->transferControl()->transfer());
    QCOMPARE(w->transferControl()->progress()->windowTitle(), u"Receive File - COM1"_s);
    QVERIFY(runUntil([&] { return !messages.isEmpty(); }, 120000));
    const QString got = here->filePath(u"boot.img.1"_s);
    QCOMPARE(messages, QStringList{u"Received %1."_s.arg(QDir::toNativeSeparators(got))});
    QVERIFY(readAll(got) == data);
    QCOMPARE(readAll(here->filePath(u"boot.img"_s)), QByteArray("kept"));
    QVERIFY(runUntil([&] { return far.ended(); }, 10000));
    QVERIFY(far.succeeded());
}

// While a transfer runs, a script and a plain send wait; Cancel in the
// progress window stops both ends and says nothing more.
void tst_TransferWindow::cancelAndExclusion() {
    const QString wait = here->filePath(u"wait.lua"_s);
    QVERIFY(writeFile(wait, "msleep(600000)\n"));
    Frame f;
    MDIChild1 *w = f.open(1);
    QVERIFY(writeFile(there->filePath(u"image.bin"_s), allByteValues()));
    FarEnd far(pty->master, there->path(), {u"sz"_s, u"image.bin"_s});
    answer(u"ZMODEM"_s, here->path());
    QSignalSpy beeps(w, &MDIChild1::beeped);
    w->action("mnuOptionsReceiveFile")->trigger();
    TransferSource *t = w->transferControl()->transfer();
    QVERIFY(t);
    QVERIFY(runUntil([&] { return t->status().bytes > 64 * 1024; }, 60000));

    QString why;
    QVERIFY(!w->runScript(wait, &why));
    QCOMPARE(why, u"a file transfer is running"_s);
    w->action("mnuOptionsSendFile")->trigger();
    w->action("mnuOptionsReceiveFile")->trigger();
    QCOMPARE(beeps.size(), 2);

    const pid_t child = t->child()->pid();
    QProgressDialog *progress = w->transferControl()->progress();
    QPushButton *cancel = progress->findChild<QPushButton *>();
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTRY_VERIFY(!w->transferControl()->transfer());
    QTRY_VERIFY(!processExists(child));
    QVERIFY(runUntil([&] { return far.ended(); }, 10000));
    QVERIFY(!far.succeeded());
    QCOMPARE(QDir(here->path())
                 .entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{u"wait.lua"_s});
    QTest::qWait(0);
    QCOMPARE(messages, QStringList());
    // The window works on: typed text goes out.
    far.detach();
    pty->take();
    w->SendString("on");
    QTRY_VERIFY(pty->read().endsWith("on"));
}

// The window closed mid-transfer: its program does not live on.
void tst_TransferWindow::closingTheWindowEndsTheProgram() {
    Frame f;
    MDIChild1 *w = f.open(1);
    answer(u"ZMODEM"_s, here->path());
    w->action("mnuOptionsReceiveFile")->trigger();
    TransferSource *t = w->transferControl()->transfer();
    QVERIFY(t);
    QTRY_VERIFY(t->child()->pid() > 0);
    const pid_t child = t->child()->pid();
    QPointer<MDIChild1> gone = w;
    w->parentWidget()->close();
    QTRY_VERIFY(!gone);
    QTRY_VERIFY(!processExists(child));
    QTRY_COMPARE(
        QDir(here->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

// Every key belongs to the line: the new item is menu and mouse only, right
// after Send File….
void tst_TransferWindow::receiveItemHasNoShortcut() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QAction *receive = w->action("mnuOptionsReceiveFile");
    QVERIFY(receive);
    QVERIFY(receive->shortcuts().isEmpty());
    QMenu *options = nullptr;
    for (QMenu *m : w->menus())
        if (m->objectName() == u"mnuOptions"_s)
            options = m;
    QVERIFY(options);
    const QList<QAction *> items = options->actions();
    const qsizetype at = items.indexOf(receive);
    QVERIFY(at > 0);
    QCOMPARE(items.at(at - 1), w->action("mnuOptionsSendFile"));
}

QTEST_MAIN(tst_TransferWindow)
#include "tst_transferwindow.moc"

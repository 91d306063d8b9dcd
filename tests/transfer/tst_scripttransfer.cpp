// File transfers a script asks for (send_file, receive_file and tio's send)
// through a real session on a pty, lrzsz's own program at the far end: the
// script hears true or nil and the reason, and meanwhile the transfer has the
// script's place on the send path and typed keys wait.
#include "portwin/portsession.h"
#include "portwin/scriptsource.h"
#include "script/scriptrunner.h"
#include "serial/ports/portmap.h"
#include "tests/support/testpty.h"
#include "tests/support/transferwait.h"
#include "tests/transfer/farend.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

class tst_ScriptTransfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void transfers_data();
    void transfers();
    void refusals_data();
    void refusals();
    void stopEndsTheTransfer();

private:
    void start(const QByteArray &script);
    QString status() const {
        return statusText(script->runner()->status(), ScriptStatus::Clock::now());
    }

    std::unique_ptr<TestPty> pty;
    std::unique_ptr<QTemporaryDir> here, there;
    std::unique_ptr<PortSession> session;
    ScriptSource *script = nullptr;
    QStringList printed;
};

void tst_ScriptTransfer::init() {
    pty = std::make_unique<TestPty>();
    QVERIFY(pty->ok());
    here = std::make_unique<QTemporaryDir>();
    there = std::make_unique<QTemporaryDir>();
    PortMap::setCurrent({{1, pty->slave}});
    printed.clear();
}

void tst_ScriptTransfer::cleanup() {
    session.reset();
    script = nullptr;
    PortMap::setCurrent({});
}

void tst_ScriptTransfer::start(const QByteArray &text) {
    session = std::make_unique<PortSession>();
    QVERIFY(session->OpenPort(1));
    script = new ScriptSource(session.get(), session.get());
    connect(script->runner(), &ScriptRunner::printed, this,
            [this](const QStringList &lines) { printed += lines; });
    const QString path = here->filePath(u"run.lua"_s);
    QVERIFY(writeFile(path, text));
    QString why;
    QVERIFY2(script->start(path, &why), qPrintable(why));
}

void tst_ScriptTransfer::transfers_data() {
    QTest::addColumn<QByteArray>("call"); // IMAGE: our file; HERE: our folder
    QTest::addColumn<QStringList>("farEnd");
    QTest::addColumn<QString>("arrives"); // in the far end's folder, or ours
    QTest::addColumn<QString>("said");    // what print() shows of the answer
    QTest::newRow("send_file zmodem") << QByteArray("send_file(IMAGE, 'zmodem')")
                                      << QStringList{u"rz"_s} << u"there/image.bin"_s << u"true"_s;
    QTest::newRow("send_file xmodem-1k")
        << QByteArray("send_file(IMAGE, 'xmodem-1k')") << QStringList{u"rx"_s, u"-c"_s, u"got"_s}
        << u"there/got"_s << u"true"_s;
    // tio's send() returns nothing, as tio's does.
    QTest::newRow("tio send XMODEM_CRC")
        << QByteArray("send(IMAGE, XMODEM_CRC)") << QStringList{u"rx"_s, u"-c"_s, u"got"_s}
        << u"there/got"_s << QString();
    QTest::newRow("tio send YMODEM") << QByteArray("send(IMAGE, YMODEM)") << QStringList{u"rb"_s}
                                     << u"there/image.bin"_s << QString();
    QTest::newRow("receive_file ymodem")
        << QByteArray("receive_file(HERE, 'ymodem')") << QStringList{u"sb"_s, u"boot.img"_s}
        << u"here/boot.img"_s << u"true"_s;
    QTest::newRow("receive_file xmodem")
        << QByteArray("receive_file(HERE .. '/as.bin', 'xmodem')")
        << QStringList{u"sx"_s, u"boot.img"_s} << u"here/as.bin"_s << u"true"_s;
}

// The script waits for the transfer and hears true; what arrives is what left.
void tst_ScriptTransfer::transfers() {
    QFETCH(QByteArray, call);
    QFETCH(QStringList, farEnd);
    QFETCH(QString, arrives);
    QFETCH(QString, said);
    const QByteArray data = allByteValues(256 * 1024);
    QVERIFY(writeFile(here->filePath(u"image.bin"_s), data));
    QVERIFY(writeFile(there->filePath(u"boot.img"_s), data));
    call.replace("IMAGE", "'" + here->filePath(u"image.bin"_s).toUtf8() + "'");
    call.replace("HERE", "'" + here->path().toUtf8() + "'");
    FarEnd far(pty->master, there->path(), farEnd);
    start("print(" + call + ")\n");
    QVERIFY2(runUntil([&] { return script->runningTransfer() != nullptr; }, 10000),
             qPrintable(status()));
    // Typed keys would break the protocol's frames: they wait.
    QSignalSpy refused(session.get(), &PortSession::sendRefused);
    session->SendString("x");
    QCOMPARE(refused.count(), 1);
    QVERIFY2(runUntil([&] { return !printed.isEmpty(); }, 120000), "the script hears the end");
    QCOMPARE(printed, QStringList{said});
    QVERIFY(runUntil([&] { return far.ended(); }, 10000));
    QVERIFY(far.succeeded());
    const QString file = (arrives.startsWith(u"there/"_s) ? there->path() : here->path()) +
                         arrives.mid(arrives.indexOf(u'/'));
    QVERIFY(readAll(file) == data);
}

void tst_ScriptTransfer::refusals_data() {
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QString>("why");
    QTest::newRow("unknown protocol")
        << QByteArray("send_file('x', 'kermit')") << u"unknown protocol \"kermit\""_s;
    QTest::newRow("plain cannot receive")
        << QByteArray("receive_file('x', 'plain')") << u"receive with a protocol"_s;
    QTest::newRow("no such file") << QByteArray("send_file('/nonexistent/x', 'ymodem')")
                                  << u"/nonexistent/x"_s;
    QTest::newRow("plain, a folder")
        << QByteArray("send_file('/tmp', 'plain')") << u"not a regular file"_s;
}

// nil and the reason, never an error that ends the script.
void tst_ScriptTransfer::refusals() {
    QFETCH(QByteArray, call);
    QFETCH(QString, why);
    start("local ok, why = " + call + "\nprint(tostring(ok))\nprint(why)\n");
    QTRY_VERIFY2_WITH_TIMEOUT(printed.size() == 2, qPrintable(status()), 20000);
    QCOMPARE(printed.first(), u"nil"_s);
    QVERIFY2(printed.last().contains(why), qPrintable(printed.last()));
}

// Stop during a transfer: the program goes, the far end hears the abort.
void tst_ScriptTransfer::stopEndsTheTransfer() {
    QVERIFY(writeFile(here->filePath(u"image.bin"_s), allByteValues()));
    FarEnd far(pty->master, there->path(), {u"rz"_s});
    start("send_file('" + here->filePath(u"image.bin"_s).toUtf8() + "', 'zmodem')\n");
    QVERIFY(runUntil(
        [&] {
            return script->runningTransfer() &&
                   script->runningTransfer()->status().bytes > 64 * 1024;
        },
        60000));
    const pid_t child = script->runningTransfer()->pid();
    script->stop();
    QTRY_VERIFY(!script->running());
    QTRY_VERIFY(!processExists(child));
    QVERIFY(runUntil([&] { return far.ended(); }, 10000));
    QVERIFY(!far.succeeded());
    QVERIFY(!session->keyHolder());
}

QTEST_GUILESS_MAIN(tst_ScriptTransfer)
#include "tst_scripttransfer.moc"

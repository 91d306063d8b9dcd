// A script as a source of a real port session: on a pseudo-terminal whose
// master plays the board, and on the loopback plug, where lines and a break
// come back. Writes go through the one send path (echo and history), keys go
// on meanwhile, and a script and a file send exclude each other.
#include "portwin/display.h"
#include "portwin/filesender.h"
#include "portwin/portsession.h"
#include "portwin/scriptsource.h"
#include "script/scriptrunner.h"
#include "serial/ports/portmap.h"
#include "tests/support/testpty.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <termios.h>

using namespace Qt::StringLiterals;

class tst_ScriptSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void dialogueWithABoard();
    void allByteValuesThroughTheSendPath();
    void loopbackLinesAndBreak();
    void settingsAppliedAndRefused();
    void lossEndsWhatWaits();
    void fileAndScriptExcludeEachOther();
    void stopDropsWhatTheLineHasNotTaken();
    void keysGoBetweenPiecesOfALongWrite();
    void aCrashLeavesThePortWorking();

private:
    // A session on `port` with a script source, the script saved as boot.lua.
    void start(int port, const QByteArray &script);
    QString ended() const;
    QString save(const QByteArray &script, const QString &name = u"boot.lua"_s);

    std::unique_ptr<TestPty> pty;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<PortSession> session;
    ScriptSource *script = nullptr;
    QStringList printed;
};

void tst_ScriptSession::init() {
    pty = std::make_unique<TestPty>();
    QVERIFY(pty->ok());
    dir = std::make_unique<QTemporaryDir>();
    PortMap::setCurrent({{1, pty->slave}, {2, u"loopback"_s}});
    printed.clear();
}

void tst_ScriptSession::cleanup() {
    session.reset(); // the script source goes with it
    script = nullptr;
    PortMap::setCurrent({});
}

QString tst_ScriptSession::save(const QByteArray &text, const QString &name) {
    QFile f(dir->filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(text);
    return f.fileName();
}

void tst_ScriptSession::start(int port, const QByteArray &text) {
    session = std::make_unique<PortSession>();
    QVERIFY(session->OpenPort(qint16(port)));
    script = new ScriptSource(session.get(), session.get());
    connect(script->runner(), &ScriptRunner::printed, this,
            [this](const QStringList &lines) { printed += lines; });
    QString why;
    QVERIFY2(script->start(save(text), &why), qPrintable(why));
}

QString tst_ScriptSession::ended() const {
    return script->running() ? QString()
                             : statusText(script->runner()->status(), ScriptStatus::Clock::now());
}

// The board asks, the script answers; a key typed meanwhile goes out too,
// and the transmit history shows what left, in the order it left.
void tst_ScriptSession::dialogueWithABoard() {
    start(1, "if expect('login: ', 10000) ~= 1 then exit(1) end\n"
             "write('root\\r')\n"
             "if expect('# ', 10000) ~= 1 then exit(2) end\n"
             "write('uname\\r')\n"
             "print(select(2, expect('Linux[^\\r]*', 10000)))\n");
    QSignalSpy detached(script, &ScriptSource::finished);
    QVERIFY(pty->write("U-Boot 2023.04\r\nboard login: "));
    QCOMPARE(pty->read(5), "root\r"_ba);
    session->SendString("k"); // the user types during the dialogue
    QCOMPARE(pty->read(1), "k"_ba);
    QVERIFY(pty->write("root\r\n# "));
    QCOMPARE(pty->read(6), "uname\r"_ba);
    QVERIFY(pty->write("uname\r\nLinux\r\n# "));
    QTRY_COMPARE(ended(), u"ended"_s);
    QCOMPARE(printed, QStringList{u"Linux"_s});
    QCOMPARE(session->state().sTxHistory, u"root<0D>k"_s + u"uname<0D>"_s);
    QCOMPARE(detached.size(), 1);
    QVERIFY(!session->attached(script));
}

void tst_ScriptSession::allByteValuesThroughTheSendPath() {
    start(1, "local t = {}\nfor i = 0, 255 do t[#t + 1] = string.char(i) end\n"
             "print(write(table.concat(t)))");
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    QCOMPARE(pty->read(256), all);
    QTRY_COMPARE(ended(), u"ended"_s);
    QCOMPARE(printed, QStringList{u"256"_s});
    QCOMPARE(session->state().sTxHistory, DisplayText::toDisplay(all));
}

// The plug wires DTR to DSR and DCD, RTS to CTS, and sends a break back as a
// received 0: set{}, lines() and send_break() meet the real lines.
void tst_ScriptSession::loopbackLinesAndBreak() {
    start(2, "set{DTR=low, RTS=high}\n"
             "local l = lines()\nprint(l.DTR, l.DSR, l.DCD, l.RTS, l.CTS)\n"
             "set{DTR=toggle, RTS=toggle}\n"
             "l = lines()\nprint(l.DTR, l.DSR, l.DCD, l.RTS, l.CTS)\n"
             "print(send_break())\n"
             "print(expect('\\x00', 5000))");
    QSignalSpy switched(session.get(), &PortSession::lineSwitched);
    QTRY_COMPARE(ended(), u"ended"_s);
    QCOMPARE(printed, (QStringList{u"true\ttrue\ttrue\tfalse\tfalse"_s,
                                   u"false\tfalse\tfalse\ttrue\ttrue"_s, u"true"_s, u"1\t<00>"_s}));
    // The menu marks follow every switch.
    QCOMPARE(switched.size(), 4);
    QCOMPARE(switched.last().at(1).toBool(), true);
}

void tst_ScriptSession::settingsAppliedAndRefused() {
    start(1, "print(settings('115200,n,8,1'))\nprint(settings('9600,e,8,1'))\nprint(settings())");
    QTRY_COMPARE(ended(), u"ended"_s);
    QCOMPARE(printed.size(), 3);
    QCOMPARE(printed[0], u"115200,n,8,1"_s);
    // A pty runs no parity: the port refuses and keeps what it ran.
    QVERIFY2(printed[1].startsWith(u"nil\tCOM1 refused 9600"_s), qPrintable(printed[1]));
    QVERIFY2(printed[1].contains(u"The port still runs 115200"_s), qPrintable(printed[1]));
    QCOMPARE(printed[2], u"115200,n,8,1"_s);
    termios t{};
    QCOMPARE(::tcgetattr(pty->master, &t), 0);
    QCOMPARE(::cfgetospeed(&t), speed_t(B115200));
}

// The device goes away while the script waits: -1 at once, and for every
// call after it while the port is gone; the session stays whole.
void tst_ScriptSession::lossEndsWhatWaits() {
    start(1, "print(expect('never'))\nprint(write('x'))\nprint(lines())");
    QTRY_COMPARE(script->runner()->status().phase, ScriptStatus::Phase::Waiting);
    pty->closeMaster();
    QTRY_COMPARE(ended(), u"ended"_s);
    QCOMPARE(printed.size(), 3);
    QCOMPARE(printed[0], u"-1\t"_s);
    QCOMPARE(printed[1], u"-1"_s);
    QVERIFY2(printed[2].startsWith(u"nil\tCOM1 is gone"_s), qPrintable(printed[2]));
    QVERIFY(session->portGone());
}

void tst_ScriptSession::fileAndScriptExcludeEachOther() {
    start(1, "expect('never')");
    FileSender file(session.get());
    QString why;
    QVERIFY(!file.start(save("data", u"data.bin"_s), &why));
    QCOMPARE(why, u"a script is running"_s);
    script->stop();
    QTRY_COMPARE(ended(), u"stopped"_s);
    QVERIFY(!session->attached(script));

    QVERIFY(file.start(save(QByteArray(200000, 'x'), u"big.bin"_s), &why));
    QVERIFY(!script->start(save("print('no')"), &why));
    QCOMPARE(why, u"a file is being sent"_s);
}

// A line that takes nothing (the board reads nothing): Stop leaves no more
// of the script's bytes queued than the lead it was allowed.
void tst_ScriptSession::stopDropsWhatTheLineHasNotTaken() {
    start(1, "print('in')\nprint(write(string.rep('a', 4 * 1024 * 1024)))");
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    QTRY_COMPARE(script->runner()->status().wait, ScriptStatus::Wait::Send);
    script->stop();
    QCOMPARE(session->sendBacklog(), 0);
    QVERIFY2(session->comm()->outputQueued() <= script->lead(),
             qPrintable(QString::number(session->comm()->outputQueued())));
    QTRY_COMPARE(ended(), u"stopped"_s);
    // What reaches the board after Stop is what the pty itself held and the
    // lead, nothing more (the board reads for half a second).
    const qsizetype arrived = pty->read(1 << 30, 500).size();
    QVERIFY2(arrived < 128 * 1024, qPrintable(QString::number(arrived)));
    QVERIFY(session->comm()->PortOpen());
}

// A long write goes in pieces: a key typed while it goes out is sent
// between two of them, not after the whole write.
void tst_ScriptSession::keysGoBetweenPiecesOfALongWrite() {
    const qsizetype size = 2 * 1024 * 1024;
    start(1, "print(write(string.rep('a', " + QByteArray::number(size) + ")))");
    QByteArray got = pty->read(1);
    QVERIFY(!got.isEmpty());
    session->SendString("k");
    got += pty->read(size + 1 - got.size(), 30000);
    QCOMPARE(got.size(), size + 1);
    const qsizetype k = got.indexOf('k');
    QVERIFY2(k >= 0 && k < size, qPrintable(QString::number(k)));
    QCOMPARE(got.count('a'), size);
    QTRY_COMPARE(ended(), u"ended"_s);
    QCOMPARE(printed, QStringList{QString::number(size)});
}

// The script's process dies; the window's port stays open, the keys still
// go out, and the next script runs.
void tst_ScriptSession::aCrashLeavesThePortWorking() {
    start(1, "debug.setupvalue(expect, 1, 0)\nexpect('x', 10)");
#if defined(__SANITIZE_ADDRESS__) // the sanitizer ends the process itself
    QTRY_VERIFY(ended().startsWith(u"error: the script "_s));
#else
    QTRY_VERIFY(ended().startsWith(u"error: the script ended by signal "_s));
#endif
    QVERIFY(!session->attached(script));
    session->SendString("z");
    QCOMPARE(pty->read(1), "z"_ba);
    QString why;
    QVERIFY2(script->start(save("write('again')"), &why), qPrintable(why));
    QCOMPARE(pty->read(5), "again"_ba);
    QTRY_COMPARE(ended(), u"ended"_s);
}

QTEST_GUILESS_MAIN(tst_ScriptSession)
#include "tst_scriptsession.moc"

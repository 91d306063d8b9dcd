// The script runner against a fake port: every function with its return
// values, Stop wherever the script is, the memory cap, errors with their line.
#include "script/scriptrunner.h"
#include "tests/script/fakescriptport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

class tst_ScriptRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void functions_data();
    void functions();
    void bytesBeforeALossAreForgotten();
    void stop_data();
    void stop();
    void destroyedWhileBusy();
    void memoryCap();
    void statusText_data();
    void statusText();

private:
    // Starts `script` saved as boot.lua.
    void start(const QByteArray &script);
    QString statusNow() const { return ::statusText(runner->status(), ScriptStatus::Clock::now()); }
    bool finished() const { return !runner->isRunning(); }
    bool waiting() const { return runner->status().phase == ScriptStatus::Phase::Waiting; }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeScriptPort> port;
    std::unique_ptr<ScriptRunner> runner;
    QStringList printed;
};

void tst_ScriptRunner::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    port = std::make_unique<FakeScriptPort>();
    runner = std::make_unique<ScriptRunner>(port.get());
    port->runner = runner.get();
    printed.clear();
    connect(runner.get(), &ScriptRunner::printed, this,
            [this](const QStringList &lines) { printed += lines; });
}

void tst_ScriptRunner::cleanup() {
    runner.reset();
    port.reset();
}

void tst_ScriptRunner::start(const QByteArray &script) {
    QFile f(dir->filePath(u"boot.lua"_s));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(script);
    f.close();
    QString why;
    QVERIFY2(runner->start(f.fileName(), &why), qPrintable(why));
}

void tst_ScriptRunner::functions_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("loseWhileWaiting");
    QTest::addColumn<QString>("refusal"); // of settings by the port
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QByteArray>("written");

    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);

    QTest::newRow("expect: a regular expression, what it matched is taken")
        << "print(expect('log[a-z]+: ', 5000))\nprint(read(100, 5000))\n"_ba
        << "U-Boot\r\nlogin: root"_ba << false << QString()
        << QStringList{u"1\tlogin: "_s, u"4\troot"_s} << u"ended"_s << QByteArray();
    QTest::newRow("expect: 0 on timeout") << "print(expect('never', 20))"_ba
                                          << "something else"_ba << false << QString()
                                          << QStringList{u"0\t"_s} << u"ended"_s << QByteArray();
    QTest::newRow("expect: binary bytes in the pattern and the data")
        << "local r, m = expect('\\x00.\\x02[\\x80-\\xff]', 5000)\nprint(r, #m, m:byte(2), m:byte(4))"_ba
        << QByteArray("\x7f\x00\x0a\x02\xfe", 5) << false << QString()
        << QStringList{u"1\t4\t10\t254"_s} << u"ended"_s << QByteArray();
    QTest::newRow("every port call returns -1 once the port is lost")
        << "print(expect('x'))\nprint(read(1))\nprint(read_line())\nprint(write('a'))\n"
           "print(lines())\n"_ba
        << QByteArray() << true << QString()
        << QStringList{u"-1\t"_s, u"-1\t"_s, u"-1\t"_s, u"-1"_s, u"nil\tCOM7 is gone"_s}
        << u"ended"_s << QByteArray();
    QTest::newRow("read_line: without its end, n counts the end, a part stays")
        << "for i = 1, 3 do print(read_line(5000)) end\nprint(read_line(20))\nprint(read(9, 20))"_ba
        << "abc\r\n\r\nx\ny"_ba << false << QString()
        << QStringList{u"5\tabc"_s, u"2\t"_s, u"2\tx"_s, u"0\t"_s, u"1\ty"_s} << u"ended"_s
        << QByteArray();
    QTest::newRow("write: all 256 byte values, byte for byte")
        << "local t = {}\nfor i = 0, 255 do t[#t + 1] = string.char(i) end\n"
           "print(write(table.concat(t)))\nprint(write(''))"_ba
        << QByteArray() << false << QString() << QStringList{u"256"_s, u"0"_s} << u"ended"_s << all;
    QTest::newRow("set{}: tio's low asserts, high releases; toggle; booleans")
        << "set{DTR=low, RTS=high}\nlocal l = lines()\nprint(l.DTR, l.RTS)\n"
           "print(set{DTR=toggle, RTS=true})\nl = lines()\nprint(l.DTR, l.RTS, l.DCD)"_ba
        << QByteArray() << false << QString()
        << QStringList{u"true\tfalse"_s, u"true"_s, u"false\ttrue\tfalse"_s} << u"ended"_s
        << QByteArray();
    QTest::newRow("set{}: an input line cannot be set")
        << "set{CTS=high}"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:1: set: CTS cannot be set; DTR and RTS can"_s << QByteArray();
    QTest::newRow("settings(): applied, and read back")
        << "print(settings('115200,e,7,2'))\nprint(settings())"_ba << QByteArray() << false
        << QString() << QStringList{u"115200,e,7,2"_s, u"115200,e,7,2"_s} << u"ended"_s
        << QByteArray();
    QString why;
    LineSettings ls;
    parseSettingsText(u"9600,n,8,1.5"_s, &ls, &why);
    QTest::newRow("settings(): a framing no UART runs is refused before the port")
        << "print(settings('9600,n,8,1.5'))\nprint(settings())"_ba << QByteArray() << false
        << QString() << QStringList{u"nil\t"_s + why, u"9600,n,8,1"_s} << u"ended"_s
        << QByteArray();
    QTest::newRow("settings(): refused by the port")
        << "print(settings('2000000,n,8,1'))"_ba << QByteArray() << false
        << u"2000000 baud is not supported by the device"_s
        << QStringList{u"nil\t2000000 baud is not supported by the device"_s} << u"ended"_s
        << QByteArray();
    QTest::newRow("send_break") << "print(send_break())"_ba << QByteArray() << false << QString()
                                << QStringList{u"true"_s} << u"ended"_s << QByteArray();
    QTest::newRow("exit(code) ends the script, also from inside pcall")
        << "pcall(exit, 3)\nprint('still here')"_ba << QByteArray() << false << QString()
        << QStringList() << u"ended with code 3"_s << QByteArray();
    QTest::newRow("os.exit ends the script, not the program")
        << "os.exit(0)\nprint('still here')"_ba << QByteArray() << false << QString()
        << QStringList() << u"ended"_s << QByteArray();
    QTest::newRow("a run-time error names file and line")
        << "local x = 1\n\nfoo()\n"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:3: attempt to call a nil value (global 'foo')"_s << QByteArray();
    QTest::newRow("a syntax error names file and line")
        << "print('a')\nx = = 1\n"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:2: unexpected symbol near '='"_s << QByteArray();
    QTest::newRow("a bad pattern is an error naming the cause")
        << "expect('(')"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:1: expect: missing closing parenthesis at offset 1 of the pattern"_s
        << QByteArray();
    QTest::newRow("the standard libraries are there; print takes any values")
        << "print(string.format('%02x', 255), math.max(1, 2), os.time() > 0, nil)"_ba
        << QByteArray() << false << QString() << QStringList{u"ff\t2\ttrue\tnil"_s} << u"ended"_s
        << QByteArray();
}

void tst_ScriptRunner::functions() {
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, received);
    QFETCH(bool, loseWhileWaiting);
    QFETCH(QString, refusal);
    QFETCH(QStringList, lines);
    QFETCH(QString, status);
    QFETCH(QByteArray, written);

    port->refusal = refusal;
    start(script);
    runner->received(received);
    if (loseWhileWaiting) {
        QTRY_VERIFY(waiting());
        port->gone = true;
        runner->portLost();
    }
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), status);
    QCOMPARE(printed, lines);
    QCOMPARE(port->written, written);
    if (QByteArray(QTest::currentDataTag()) == "send_break")
        QCOMPARE(port->breaks, 1);
}

// A script waits for the port to come back; what came before the loss is
// not matched again, only what the device sends from then on.
void tst_ScriptRunner::bytesBeforeALossAreForgotten() {
    start("print(expect('x'))\nwhile not lines() do msleep(5) end\nprint(expect('^ok', 5000))");
    runner->received("o");
    QTRY_VERIFY(waiting());
    port->gone = true;
    runner->portLost();
    QTRY_COMPARE(printed, QStringList{u"-1\t"_s});
    port->gone = false;
    runner->portBack();
    runner->received("ok");
    QTRY_VERIFY(finished());
    QCOMPARE(printed, (QStringList{u"-1\t"_s, u"1\tok"_s}));
}

void tst_ScriptRunner::stop_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("takeWrites");

    QTest::newRow("a busy loop") << "print('in')\nwhile true do end"_ba << true;
    QTest::newRow("a busy loop that catches every error")
        << "print('in')\nwhile true do pcall(function() while true do end end) end"_ba << true;
    QTest::newRow("busy coroutines")
        << "print('in')\nwhile true do\n"
           "  coroutine.resume(coroutine.create(function() while true do end end))\nend"_ba
        << true;
    QTest::newRow("asleep in expect") << "print('in')\nexpect('never')"_ba << true;
    QTest::newRow("asleep in msleep") << "print('in')\nmsleep(1e9)"_ba << true;
    QTest::newRow("waiting for the line to take a write")
        << "print('in')\nwrite('abc')\nprint('not here')"_ba << false;
}

void tst_ScriptRunner::stop() {
    QFETCH(QByteArray, script);
    QFETCH(bool, takeWrites);
    port->takeAtOnce = takeWrites;
    start(script);
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    runner->stop();
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), u"stopped"_s);
    QCOMPARE(printed, QStringList{u"in"_s});
    // The runner takes the next script.
    start("print('next')");
    QTRY_VERIFY(finished());
    QCOMPARE(printed, (QStringList{u"in"_s, u"next"_s}));
}

// Closing the window while a script spins: the runner goes, and with it the
// thread (the destructor waits for it; a second's bound is never needed here).
void tst_ScriptRunner::destroyedWhileBusy() {
    start("print('in')\nwhile true do end");
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    QSignalSpy done(runner.get(), &ScriptRunner::finished);
    runner.reset();
    QCOMPARE(port->calls, 0);
}

void tst_ScriptRunner::memoryCap() {
    start("print('in')\nlocal t = {}\n"
          "while true do t[#t + 1] = string.rep('x', 1024 * 1024, '') .. #t end");
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 120000); // slow under sanitizers
    QCOMPARE(statusNow(), u"error: the script reached its memory limit of 256 MiB"_s);
    QCOMPARE(port->calls, 0);
    // A pcall around the allocation does not keep it going either.
    start("local ok = pcall(string.rep, 'x', 300 * 1024 * 1024)\nprint(ok)\nwhile true do end");
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), u"error: the script reached its memory limit of 256 MiB"_s);
    QCOMPARE(printed, (QStringList{u"in"_s, u"false"_s}));
}

void tst_ScriptRunner::statusText_data() {
    using P = ScriptStatus::Phase;
    using W = ScriptStatus::Wait;
    using E = ScriptStatus::End;
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("what"); // Wait or End
    QTest::addColumn<qint64>("limitMs");
    QTest::addColumn<QString>("text");

    QTest::newRow("running") << int(P::Running) << 0 << 0ll << u"running"_s;
    QTest::newRow("waiting for a pattern, with a limit")
        << int(P::Waiting) << int(W::Pattern) << 10000ll << u"waiting for `login:` 3.2 s of 10 s"_s;
    QTest::newRow("waiting for a pattern, no limit")
        << int(P::Waiting) << int(W::Pattern) << 0ll << u"waiting for `login:` 3.2 s"_s;
    QTest::newRow("waiting for a line")
        << int(P::Waiting) << int(W::Line) << 1500ll << u"waiting for a line 3.2 s of 1.5 s"_s;
    QTest::newRow("sleeping") << int(P::Sleeping) << 0 << 5000ll << u"sleeping 3.2 s of 5 s"_s;
    QTest::newRow("stopping") << int(P::Stopping) << 0 << 0ll << u"stopping"_s;
    QTest::newRow("ended") << int(P::Ended) << int(E::Returned) << 0ll << u"ended"_s;
    QTest::newRow("ended with code 3")
        << int(P::Ended) << int(E::Exited) << 0ll << u"ended with code 3"_s;
    QTest::newRow("error") << int(P::Ended) << int(E::Failed) << 0ll
                           << u"error: boot.lua:12: attempt to call a nil value"_s;
    QTest::newRow("stopped") << int(P::Ended) << int(E::Stopped) << 0ll << u"stopped"_s;
}

void tst_ScriptRunner::statusText() {
    QFETCH(int, phase);
    QFETCH(int, what);
    QFETCH(qint64, limitMs);
    QFETCH(QString, text);
    ScriptStatus s;
    s.phase = ScriptStatus::Phase(phase);
    s.wait = ScriptStatus::Wait(what);
    s.end = ScriptStatus::End(what);
    s.pattern = "login:";
    s.code = 3;
    s.message = u"boot.lua:12: attempt to call a nil value"_s;
    s.limitMs = limitMs;
    const auto now = ScriptStatus::Clock::now();
    s.since = now - std::chrono::milliseconds(3210);
    QCOMPARE(::statusText(s, now), text);
}

QTEST_GUILESS_MAIN(tst_ScriptRunner)
#include "tst_scriptrunner.moc"

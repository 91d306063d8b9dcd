// The script runner against a fake port: every function with its return
// values, Stop wherever the script is, the memory cap, errors with their line.
#include "script/scriptrunner.h"
#include "tests/script/fakescriptport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;

// Fixture that runs each Lua script in a real ScriptRunner wired to a FakeScriptPort, then checks
// what the script printed, the runner's status text and the bytes the port saw; init() and
// cleanup() give every row a fresh directory, port and runner.
class tst_ScriptRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function, and before each row of a data-driven one, so
    // no row sees another row's port state or printed lines.
    void init();
    void cleanup();

    // Each row gives a script, the bytes fed to it after start, whether the port is lost once the
    // script waits, a settings refusal, and the expected printed lines, status and written bytes.
    void functions_data();
    void functions();
    void bytesBeforeALossAreForgotten();
    void stop_data();
    void stop();
    void destroyedWhileBusy();
    void crash_data();
    void crash();
    void printedAndErrorsAreCut_data();
    void printedAndErrorsAreCut();
    void unreadKeepsTheNewest4MiB();
    void readLineAfterTheUnreadWasCut();
    void expectAcrossArrivals_data();
    void expectAcrossArrivals();
    void memoryCap();
    void statusText_data();
    void statusText();

private:
    // Starts `script` saved as boot.lua.
    void start(const QByteArray &script);
    // Renders the status against the current clock; every status compared through this has no
    // elapsed time in it, so the clock value never changes the text.
    QString statusNow() const { return ::statusText(runner->status(), ScriptStatus::Clock::now()); }
    // QTRY_VERIFY polls this while spinning the event loop, which is what lets the runner's queued
    // signals, and with them printed lines, arrive.
    bool finished() const { return !runner->isRunning(); }
    // True once the script has blocked in a wait, so the test can change the port only when the
    // script is sure to be inside that call.
    bool waiting() const { return runner->status().phase == ScriptStatus::Phase::Waiting; }
    // No process of the script's group is left.
    static bool groupGone(pid_t group) { return ::kill(-group, 0) == -1 && errno == ESRCH; }

    // Holds boot.lua; error messages name the file, so every script gets that name.
    std::unique_ptr<QTemporaryDir> dir;
    // The runner keeps a raw pointer to this port, and the port one back to the runner.
    std::unique_ptr<FakeScriptPort> port;
    std::unique_ptr<ScriptRunner> runner;
    // Collects every line of the printed signal for the whole test function, across a second
    // script too; stop() expects "in" then "next".
    QStringList printed;
};

// The port must exist before the runner, which is built on its pointer; the back pointer is set
// after, because send() reports taken bytes through it.
void tst_ScriptRunner::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    port = std::make_unique<FakeScriptPort>();
    runner = std::make_unique<ScriptRunner>(port.get());
    // Without this, send() with takeAtOnce would call sent() through a null pointer.
    port->runner = runner.get();
    printed.clear();
    connect(runner.get(), &ScriptRunner::printed, this,
            [this](const QStringList &lines) { printed += lines; });
}

// The runner goes first: its destructor may wait for its thread, and the port it was built on must
// still exist then.
void tst_ScriptRunner::cleanup() {
    runner.reset();
    port.reset();
}

// A QVERIFY here returns only from this helper; the calling test function goes on, marked as
// failed.
void tst_ScriptRunner::start(const QByteArray &script) {
    QFile f(dir->filePath(u"boot.lua"_s));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(script);
    f.close();
    // A false Outcome carries an error whose message is shown as the failure text.
    const Outcome<void> started = runner->start(f.fileName());
    QVERIFY2(started, qPrintable(started.error().message));
}

void tst_ScriptRunner::functions_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("loseWhileWaiting");
    QTest::addColumn<QString>("refusal"); // of settings by the port
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QByteArray>("written");

    // The 256 byte values in order, the exact bytes the write row must leave in the port.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);

    // expect takes "login: " from "U-Boot\r\nlogin: root" and returns 1 with it; only "root" is
    // left, so read returns 4 and "root". print joins values with a tab.
    QTest::newRow("expect: a regular expression, what it matched is taken")
        << "print(expect('log[a-z]+: ', 5000))\nprint(read(100, 5000))\n"_ba
        << "U-Boot\r\nlogin: root"_ba << false << QString()
        << QStringList{u"1\tlogin: "_s, u"4\troot"_s} << u"ended"_s << QByteArray();
    // Nothing matches within 20 ms: expect returns 0 and an empty match.
    QTest::newRow("expect: 0 on timeout") << "print(expect('never', 20))"_ba
                                          << "something else"_ba << false << QString()
                                          << QStringList{u"0\t"_s} << u"ended"_s << QByteArray();
    // From 7f 00 0a 02 fe the pattern matches 00 0a 02 fe: 4 bytes, the second 10, the fourth 254;
    // a NUL in pattern and data does not cut them.
    QTest::newRow("expect: binary bytes in the pattern and the data")
        << "local r, m = expect('\\x00.\\x02[\\x80-\\xff]', 5000)\nprint(r, #m, m:byte(2), m:byte(4))"_ba
        << QByteArray("\x7f\x00\x0a\x02\xfe", 5) << false << QString()
        << QStringList{u"1\t4\t10\t254"_s} << u"ended"_s << QByteArray();
    // expect('x') blocks with no data; functions() then loses the port, so expect gives -1, as do
    // the later calls, and lines() gives nil with the fake's message.
    QTest::newRow("every port call returns -1 once the port is lost")
        << "print(expect('x'))\nprint(read(1))\nprint(read_line())\nprint(write('a'))\n"
           "print(lines())\n"_ba
        << QByteArray() << true << QString()
        << QStringList{u"-1\t"_s, u"-1\t"_s, u"-1\t"_s, u"-1"_s, u"nil\tCOM7 is gone"_s}
        << u"ended"_s << QByteArray();
    // From "abc\r\n\r\nx\ny": 5 and "abc", 2 and "", 2 and "x"; "y" has no LF, so read_line times
    // out with 0 and leaves it, and read returns 1 "y".
    QTest::newRow("read_line: without its end, n counts the end, a part stays")
        << "for i = 1, 3 do print(read_line(5000)) end\nprint(read_line(20))\nprint(read(9, 20))"_ba
        << "abc\r\n\r\nx\ny"_ba << false << QString()
        << QStringList{u"5\tabc"_s, u"2\t"_s, u"2\tx"_s, u"0\t"_s, u"1\ty"_s} << u"ended"_s
        << QByteArray();
    // A 256-byte write returns 256, an empty one 0, and port->written must equal all.
    QTest::newRow("write: all 256 byte values, byte for byte")
        << "local t = {}\nfor i = 0, 255 do t[#t + 1] = string.char(i) end\n"
           "print(write(table.concat(t)))\nprint(write(''))"_ba
        << QByteArray() << false << QString() << QStringList{u"256"_s, u"0"_s} << u"ended"_s << all;
    // DTR=low asserts (true), RTS=high releases (false); then toggle flips DTR to false and
    // RTS=true asserts it; DCD comes from the fake's inputs, false by default.
    QTest::newRow("set{}: tio's low asserts, high releases; toggle; booleans")
        << "set{DTR=low, RTS=high}\nlocal l = lines()\nprint(l.DTR, l.RTS)\n"
           "print(set{DTR=toggle, RTS=true})\nl = lines()\nprint(l.DTR, l.RTS, l.DCD)"_ba
        << QByteArray() << false << QString()
        << QStringList{u"true\tfalse"_s, u"true"_s, u"false\ttrue\tfalse"_s} << u"ended"_s
        << QByteArray();
    // Each input line gives nil and a reason rather than raising an error, so the script carries
    // on to the next print.
    QTest::newRow("set{}: an input line is nil and why, as tio answers it")
        << "print(set{CTS=high})\nprint(set{RI=low})\nprint(set{DSR=true})\nprint(set{CD=1})"_ba
        << QByteArray() << false << QString()
        << QStringList{u"nil\tCTS is an input line; DTR and RTS can be set"_s,
                       u"nil\tRI is an input line; DTR and RTS can be set"_s,
                       u"nil\tDSR is an input line; DTR and RTS can be set"_s,
                       u"nil\tCD is an input line; DTR and RTS can be set"_s}
        << u"ended"_s << QByteArray();
    QTest::newRow("set{}: a name that is no line at all is an error")
        << "set{XYZ=high}"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:1: set: XYZ cannot be set; DTR and RTS can"_s << QByteArray();
    QTest::newRow("a #! first line is skipped, line numbers stay true")
        << "#!/usr/bin/env lua\nprint('ran')\nfoo()"_ba << QByteArray() << false << QString()
        << QStringList{u"ran"_s}
        << u"error: boot.lua:3: attempt to call a nil value (global 'foo')"_s << QByteArray();
    QTest::newRow("a UTF-8 byte order mark, then a #! line")
        << "\xEF\xBB\xBF#!/usr/bin/lua\nprint('ran')"_ba << QByteArray() << false << QString()
        << QStringList{u"ran"_s} << u"ended"_s << QByteArray();
    QTest::newRow("a UTF-8 byte order mark alone")
        << "\xEF\xBB\xBFprint('ran')"_ba << QByteArray() << false << QString()
        << QStringList{u"ran"_s} << u"ended"_s << QByteArray();
    // The two rows come from FakeScriptPort::devices(); uptime is checked only as a number.
    QTest::newRow("tty_search(): the ports, in tio's fields")
        << "for _, d in ipairs(tty_search()) do print(d.path, d.tid, d.driver, d.description, "
           "type(d.uptime)) end"_ba
        << QByteArray() << false << QString()
        << QStringList{u"/dev/pts/9\t/dev/pts/9\tpty\tbench\tnumber"_s,
                       u"loopback\tloopback\tloopback\tCOM2\tnumber"_s}
        << u"ended"_s << QByteArray();
    // The fake's applySettings stores the wanted settings and settings() reads them back through
    // readSettings.
    QTest::newRow("settings(): applied, and read back")
        << "print(settings('115200,e,7,2'))\nprint(settings())"_ba << QByteArray() << false
        << QString() << QStringList{u"115200,e,7,2"_s, u"115200,e,7,2"_s} << u"ended"_s
        << QByteArray();
    // The expected reason is taken from parseSettingsText itself, so this row follows that
    // function's wording; the second print shows the fake's settings unchanged.
    const QString why = parseSettingsText(u"9600,n,8,1.5"_s).error().message;
    QTest::newRow("settings(): a framing no UART runs is refused before the port")
        << "print(settings('9600,n,8,1.5'))\nprint(settings())"_ba << QByteArray() << false
        << QString() << QStringList{u"nil\t"_s + why, u"9600,n,8,1"_s} << u"ended"_s
        << QByteArray();
    // The fake's applySettings answers with the refusal as its error, and settings returns nil
    // with that text.
    QTest::newRow("settings(): refused by the port")
        << "print(settings('2000000,n,8,1'))"_ba << QByteArray() << false
        << u"2000000 baud is not supported by the device"_s
        << QStringList{u"nil\t2000000 baud is not supported by the device"_s} << u"ended"_s
        << QByteArray();
    // functions() also checks that the fake counted exactly one break for this row.
    QTest::newRow("send_break") << "print(send_break())"_ba << QByteArray() << false << QString()
                                << QStringList{u"true"_s} << u"ended"_s << QByteArray();
    // exit ends the run even when called inside pcall; 'still here' never prints and the status
    // carries code 3.
    QTest::newRow("exit(code) ends the script, also from inside pcall")
        << "pcall(exit, 3)\nprint('still here')"_ba << QByteArray() << false << QString()
        << QStringList() << u"ended with code 3"_s << QByteArray();
    // The test process survives os.exit(0), and code 0 shows as a plain "ended".
    QTest::newRow("os.exit ends the script, not the program")
        << "os.exit(0)\nprint('still here')"_ba << QByteArray() << false << QString()
        << QStringList() << u"ended"_s << QByteArray();
    QTest::newRow("a run-time error names file and line")
        << "local x = 1\n\nfoo()\n"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:3: attempt to call a nil value (global 'foo')"_s << QByteArray();
    QTest::newRow("a syntax error names file and line")
        << "print('a')\nx = = 1\n"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:2: unexpected symbol near '='"_s << QByteArray();
    // The pattern error names expect and the offset in the pattern.
    QTest::newRow("a bad pattern is an error naming the cause")
        << "expect('(')"_ba << QByteArray() << false << QString() << QStringList()
        << u"error: boot.lua:1: expect: missing closing parenthesis at offset 1 of the pattern"_s
        << QByteArray();
    // A nil argument prints as "nil" and keeps its tab, so print handles any value.
    QTest::newRow("the standard libraries are there; print takes any values")
        << "print(string.format('%02x', 255), math.max(1, 2), os.time() > 0, nil)"_ba
        << QByteArray() << false << QString() << QStringList{u"ff\t2\ttrue\tnil"_s} << u"ended"_s
        << QByteArray();
}

// Shared body of every functions row; refusal is set before start so applySettings already sees
// it.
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
    // The bytes may arrive before the script reaches its first call; the runner keeps them for it.
    runner->received(received);
    // The port is marked gone before portLost so that the fake's lines() already fails when the
    // script asks again.
    if (loseWhileWaiting) {
        QTRY_VERIFY(waiting());
        port->gone = true;
        runner->portLost();
    }
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), status);
    QCOMPARE(printed, lines);
    QCOMPARE(port->written, written);
    // Only this row checks the break count; the others never send one.
    if (QByteArray(QTest::currentDataTag()) == "send_break")
        QCOMPARE(port->breaks, 1);
}

// A script waits for the port to come back; what came before the loss is
// not matched again, only what the device sends from then on.
void tst_ScriptRunner::bytesBeforeALossAreForgotten() {
    // The script looks at its lines until the port is back (tio's functions
    // have no wait for that): its msleep is the script's own, not the test's.
    start("print(expect('x'))\nwhile not lines() do msleep(5) end\nprint(expect('^ok', 5000))");
    // The "o" arrives before the loss; had it been kept, the unread data would be "ook" and '^ok'
    // could not match at its start.
    runner->received("o");
    QTRY_VERIFY(waiting());
    port->gone = true;
    runner->portLost();
    // Waiting for the -1 makes sure the script saw the loss before the port comes back.
    QTRY_COMPARE(printed, QStringList{u"-1\t"_s});
    // gone is cleared first so the script's lines() loop ends once portBack has run.
    port->gone = false;
    runner->portBack();
    runner->received("ok");
    QTRY_VERIFY(finished());
    QCOMPARE(printed, (QStringList{u"-1\t"_s, u"1\tok"_s}));
}

// takeWrites becomes the fake's takeAtOnce; false leaves every write waiting for the line to take
// it.
void tst_ScriptRunner::stop_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("takeWrites");

    // The scripts' sleeps (msleep, a `sleep 1000` child) are what Stop must end.
    QTest::newRow("a busy loop") << "print('in')\nwhile true do end"_ba << true;
    // Stop must end the script even though pcall catches every error raised inside it.
    QTest::newRow("a busy loop that catches every error")
        << "print('in')\nwhile true do pcall(function() while true do end end) end"_ba << true;
    QTest::newRow("busy coroutines")
        << "print('in')\nwhile true do\n"
           "  coroutine.resume(coroutine.create(function() while true do end end))\nend"_ba
        << true;
    // expect without a limit waits until data matches or the script is stopped.
    QTest::newRow("asleep in expect") << "print('in')\nexpect('never')"_ba << true;
    QTest::newRow("asleep in msleep") << "print('in')\nmsleep(1e9)"_ba << true;
    // The fake never reports the write as taken, so write never returns and 'not here' must never
    // print.
    QTest::newRow("waiting for the line to take a write")
        << "print('in')\nwrite('abc')\nprint('not here')"_ba << false;
    // What a count hook never sees: long C functions, code run with hooks off,
    // a child process waited for.
    QTest::newRow("a C function that runs long, again and again")
        << "print('in')\nwhile true do local s = string.rep('ab', 5e7) end"_ba << true;
    QTest::newRow("a slow pattern") << "print('in')\nlocal s = string.rep('a', 40)\n"
                                       "while true do s:find('(a*)*b') end"_ba
                                    << true;
    QTest::newRow("a loop in an xpcall message handler")
        << "print('in')\nxpcall(error, function() while true do end end)"_ba << true;
    QTest::newRow("a loop in a finalizer")
        << "print('in')\nsetmetatable({}, {__gc = function() while true do end end})\n"
           "collectgarbage()\nwhile true do end"_ba
        << true;
    // The script waits on a sleeping child; Stop must end both the script and the child.
    QTest::newRow("waiting for a child process")
        << "print('in')\nos.execute('sleep 1000')"_ba << true;
    QTest::newRow("a child process in the background")
        << "print('in')\nos.execute('sleep 1000 &')\nwhile true do end"_ba << true;
}

// Every row: Stop shows "stopping" at once, then "stopped", with nothing printed after "in", no
// process left in the group, and the runner ready for the next script.
void tst_ScriptRunner::stop() {
    QFETCH(QByteArray, script);
    QFETCH(bool, takeWrites);
    port->takeAtOnce = takeWrites;
    start(script);
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    // The group is read while the script still runs, so it can be checked after the end.
    const pid_t group = runner->pid();
    QVERIFY(group > 0);
    runner->stop();
    QCOMPARE(statusNow(), u"stopping"_s);
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), u"stopped"_s);
    QCOMPARE(printed, QStringList{u"in"_s});
    // The group's processes may take a moment to go, hence the polling.
    QTRY_VERIFY2(groupGone(group), "a process of the script outlived Stop");
    // The runner takes the next script.
    start("print('next')");
    QTRY_VERIFY(finished());
    QCOMPARE(printed, (QStringList{u"in"_s, u"next"_s}));
}

// Closing the window while a script spins: the runner goes, and with it the
// thread (the destructor waits for it; a second's bound is never needed here).
void tst_ScriptRunner::destroyedWhileBusy() {
    // The `sleep 1000` child is what the window's end must take along.
    start("print('in')\nos.execute('sleep 1000 &')\nwhile true do string.rep('x', 1e8) end");
    // The script must be running before the runner is destroyed.
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    const pid_t group = runner->pid();
    runner.reset();
    // The script never touched the port, and destroying the runner did not either.
    QCOMPARE(port->calls, 0);
    QTRY_VERIFY2(groupGone(group), "a process of the script outlived its window");
}

// A script that crashes its own process, or is killed, is an error in its
// window; the port goes on working for the next one.
// What a fault in the script's process ends as. Sanitizer builds catch it
// first and end the process themselves (UBSan with exit code 1, ASan aborts).
#if defined(__SANITIZE_ADDRESS__)
const QString kFault =
    u"^error: the script (ended by signal (11 \\(Segmentation fault\\)|6 \\(Aborted\\))|process ended without a word \\(exit code 1\\))$"_s;
#else
// Outside sanitizer builds a fault shows only as signal 11.
const QString kFault = u"^error: the script ended by signal 11 \\(Segmentation fault\\)$"_s;
#endif

// status is a regular expression, because sanitizer builds end a faulting process in several ways.
void tst_ScriptRunner::crash_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("status"); // a regular expression

    // The first upvalue of expect is replaced with 0, and the following call must end the script's
    // process with a fault.
    QTest::newRow("a function of ours given a bad upvalue")
        << "print('in')\ndebug.setupvalue(expect, 1, 0)\nexpect('x', 10)"_ba << kFault;
    QTest::newRow("abort() of the C library through package.loadlib")
        << "print('in')\npackage.loadlib('libc.so.6', 'abort')()"_ba
        << u"^error: the script ended by signal 6 \\(Aborted\\)$"_s;
    QTest::newRow("the real exit() through package.loadlib")
        << "print('in')\npackage.loadlib('libc.so.6', '_exit')()"_ba
        << u"^error: the script process ended without a word \\(exit code \\d+\\)$"_s;
    // crash() sends this one SIGKILL from outside once "in" is printed.
    QTest::newRow("killed from outside") << "print('in')\nwhile true do end"_ba
                                         << u"^error: the script ended by signal 9 \\(Killed\\)$"_s;
}

// After each ending, a second script's write must reach the port; port->written starts empty for
// each row, since init() makes a fresh port.
void tst_ScriptRunner::crash() {
    QFETCH(QByteArray, script);
    QFETCH(QString, status);
    start(script);
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    // runner->pid() is the script's process, killed with SIGKILL.
    if (QByteArray(QTest::currentDataTag()) == "killed from outside")
        ::kill(runner->pid(), SIGKILL);
    QTRY_VERIFY(finished());
    QVERIFY2(QRegularExpression(status).match(statusNow()).hasMatch(), qPrintable(statusNow()));
    start("print(write('ok'))");
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), u"ended"_s);
    QCOMPARE(port->written, "ok"_ba);
}

// Whatever a script prints or raises, the window gets at most 200 lines of at
// most 4096 characters each.
void tst_ScriptRunner::printedAndErrorsAreCut_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("status");

    // The tail appended to a cut line: an ellipsis and the number of bytes dropped.
    const QString more = u"\u2026 %1 more bytes"_s;
    // Each NUL shows as the four characters <00>, so 1024 of them fill the 4096 characters;
    // 16777216 - 1024 = 16776192 bytes are dropped.
    QTest::newRow("16 MiB of NULs on one line")
        << "print(string.rep('\\0', 16 * 1024 * 1024))"_ba
        << QStringList{u"<00>"_s.repeated(1024) + more.arg(16 * 1024 * 1024 - 1024)} << u"ended"_s;
    // 4096 characters are kept, and 8388608 - 4096 = 8384512 are counted as dropped.
    QTest::newRow("an 8 MiB line of text")
        << "print(string.rep('a', 8 * 1024 * 1024))"_ba
        << QStringList{u"a"_s.repeated(4096) + more.arg(8 * 1024 * 1024 - 4096)} << u"ended"_s;
    // 4096 é are 8192 bytes but 4096 characters, so the line is whole: the bound counts
    // characters.
    QTest::newRow("UTF-8 stays UTF-8; a line just short of the bound is whole")
        << "print(string.rep('\xC3\xA9', 4096))"_ba << QStringList{u"\u00e9"_s.repeated(4096)}
        << u"ended"_s;
    // 99801 to 100000 are exactly the last 200 of the 100000 lines.
    QStringList last200;
    for (int i = 99801; i <= 100000; ++i)
        last200 << QString::number(i);
    QTest::newRow("100000 lines in one print: the last 200")
        << "local t = {}\nfor i = 1, 100000 do t[i] = i end\nprint(table.concat(t, '\\n'))"_ba
        << last200 << u"ended"_s;
    // "boot.lua:1: " is 12 characters, so 4096 - 12 = 4084 e are kept and 16777216 - 4084 =
    // 16773132 are dropped; the "error: " prefix is not counted.
    QTest::newRow("an error of 16 MiB")
        << "error(string.rep('e', 16 * 1024 * 1024))"_ba << QStringList()
        << u"error: boot.lua:1: "_s + u"e"_s.repeated(4096 - 12) +
               more.arg(16 * 1024 * 1024 - (4096 - 12));
    // Level 0 adds no position; NUL, ESC and BEL show as <00>, <1B> and <07>.
    QTest::newRow("an error with control bytes")
        << "error('bad\\0\\27]0;title\\7', 0)"_ba << QStringList()
        << u"error: bad<00><1B>]0;title<07>"_s;
}

void tst_ScriptRunner::printedAndErrorsAreCut() {
    QFETCH(QByteArray, script);
    QFETCH(QStringList, lines);
    QFETCH(QString, status);
    start(script);
    // Building and cutting 16 MiB strings is slow, so the wait is longer here.
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 30000);
    QCOMPARE(statusNow(), status);
    QCOMPARE(printed, lines);
}

// The script keeps the newest 4 MiB it has not read, not more, and never a
// splice of older and newer bytes.
void tst_ScriptRunner::unreadKeepsTheNewest4MiB() {
    // DCD is the test's go signal, which the script looks for between msleeps
    // (tio's functions have no wait for a line change).
    start("print('in')\nwhile not lines().DCD do msleep(5) end\n"
          "local total, tail = 0, ''\n"
          "repeat\n"
          "  local n, s = read(1 << 30, 300)\n"
          "  if n > 0 then total = total + n; tail = (tail .. s):sub(-8) end\n"
          "until n <= 0\n"
          "print(total, tail)");
    // The script must be in its msleep loop before the data comes.
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    // Counters padded to 8 digits, 00000000, 00000001 and on, up to 12 MiB: 1572864 counters, 3072
    // pieces of 4096 bytes.
    QByteArray stream;
    for (int i = 0; stream.size() < 12 * 1024 * 1024; ++i)
        stream += QByteArray::number(i).rightJustified(8, '0');
    for (qsizetype at = 0; at < stream.size(); at += 4096)
        runner->received(stream.mid(at, 4096));
    // Everything reached the script while it was not reading, so it holds 12 MiB unread.
    QTRY_COMPARE(runner->linkBacklog(), 0); // all of it reached the script unread
    // The script reads only after this; it gets exactly 4194304 bytes whose last 8 are the
    // stream's last counter.
    port->inputs[ModemLine::DCD] = true;
    QTRY_VERIFY(finished());
    // The second line holds the total and the last 8 bytes read.
    QCOMPARE(printed.value(1), u"4194304\t"_s + QString::fromLatin1(stream.right(8)));
}

// A line whose start went with the bound still ends where its LF is.
void tst_ScriptRunner::readLineAfterTheUnreadWasCut() {
    // DCD is the go signal, as above.
    start("print('in')\nwhile not lines().DCD do msleep(5) end\n"
          "local n, line = read_line(3000)\n"
          "print(n, #line, line:match('^x*$') ~= nil)\nprint(read(9, 1000))");
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    const QByteArray x(1024 * 1024, 'x');
    for (int i = 0; i < 8; ++i)
        runner->received(x);
    runner->received("\nA");
    QTRY_COMPARE(runner->linkBacklog(), 0);
    port->inputs[ModemLine::DCD] = true;
    QTRY_VERIFY(finished());
    QCOMPARE(statusNow(), u"ended"_s);
    // 8 MiB of x then "\nA": the newest 4194304 bytes are 4194302 x and "\nA".
    const qsizetype kept = 4 * 1024 * 1024 - 2; // the newest 4 MiB end with "\nA"
    // read_line returns kept + 1 (the x and the LF) and a line of kept x; read then gets the "A"
    // alone.
    QCOMPARE(printed.mid(1), (QStringList{u"%1\t%2\ttrue"_s.arg(kept + 1).arg(kept), u"1\tA"_s}));
}

// expect looks only at what came since its last look (and the part of an
// earlier match that may go on): a match across arrivals is found as a
// whole, exactly as if all had come at once.
void tst_ScriptRunner::expectAcrossArrivals_data() {
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArrayList>("arrivals");
    QTest::addColumn<QString>("result");

    // The match completes with the third piece; "root" comes after it and is not part of the
    // result.
    QTest::newRow("literal text in three pieces")
        << "login: "_ba << QByteArrayList{"U-Boot\r\nlo", "gin", ": ", "root"} << u"1\tlogin: "_s;
    // The lookbehind needs "ab", which came in two earlier arrivals.
    QTest::newRow("a lookbehind into an earlier arrival")
        << "(?<=ab)c"_ba << QByteArrayList{"xa", "b", "c"} << u"1\tc"_s;
    // abcX fails only once "cd" arrives, and bcd starts in the first piece.
    QTest::newRow("an alternative that fails late, another that matches")
        << "abcX|bcd"_ba << QByteArrayList{"ab", "cd"} << u"1\tbcd"_s;
    // The match starts at the first x of "axx" and takes 2 + 2 + 1 x before the y.
    QTest::newRow("a repeat that grows over arrivals")
        << "x+y"_ba << QByteArrayList{"axx", "xx", "x", "y"} << u"1\txxxxxy"_s;
    // The match spans the newline; the script prints it as <0A> to keep one printed line.
    QTest::newRow("anything between two words")
        << "a.*b"_ba << QByteArrayList{"--a", "zz\n", "z", "b"} << u"1\tazz<0A>zb"_s;
    // The unread data starts with "no", so the later "ok" is not at its start and expect times out
    // with 0.
    QTest::newRow("anchored at the unread start: a late 'ok' is no match")
        << "^ok"_ba << QByteArrayList{"no", "pe ", "ok"} << u"0\t"_s;
    QTest::newRow("anchored at the unread start, in two pieces")
        << "^ok"_ba << QByteArrayList{"o", "k"} << u"1\tok"_s;
}

// The pattern goes into a single-quoted Lua string; the parentheses around gsub keep only its
// first result, the text.
void tst_ScriptRunner::expectAcrossArrivals() {
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArrayList, arrivals);
    QFETCH(QString, result);
    start("print('in')\nlocal r, m = expect('" + pattern +
          "', 1500)\nprint(r, (m:gsub('\\n', '<0A>')))");
    QTRY_COMPARE(printed, QStringList{u"in"_s});
    for (const QByteArray &a : arrivals) {
        // A row may already have finished before its last arrival, as with "root".
        QTRY_VERIFY(waiting() || finished());
        runner->received(a);
        // The script has taken it in before the next comes: each is looked at on its own.
        QTRY_COMPARE(runner->linkBacklog(), 0);
    }
    QTRY_VERIFY(finished());
    QCOMPARE(printed.value(1), result);
}

// The first script grows a table by 1 MiB strings until the runner ends it at 256 MiB, having
// touched no port.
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

// Builds statuses by hand to pin the text of each phase; "what" is read as a Wait or an End,
// whichever the phase uses.
void tst_ScriptRunner::statusText_data() {
    using P = ScriptStatus::Phase;
    using W = ScriptStatus::Wait;
    using E = ScriptStatus::End;
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("what"); // Wait or End
    QTest::addColumn<qint64>("limitMs");
    QTest::addColumn<QString>("text");

    // 3210 ms since start show as "3.2 s"; limits of 10000 and 1500 ms as "10 s" and "1.5 s"; a
    // limit of 0 drops the "of" part.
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

// One int sets both wait and end; only the one the phase uses shows in the text.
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
    // The same now sets since and renders the text, so the elapsed time is exactly 3210 ms.
    const auto now = ScriptStatus::Clock::now();
    s.since = now - std::chrono::milliseconds(3210);
    QCOMPARE(::statusText(s, now), text);
}

// No GUI: a core application whose event loop the QTRY macros spin.
QTEST_GUILESS_MAIN(tst_ScriptRunner)
#include "tst_scriptrunner.moc"

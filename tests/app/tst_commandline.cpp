// The command line: what is taken, what is refused with exit code 2, and
// that --help says what the README says. The real executable is run for the
// refusals: they must come before any window, so it runs without a display.
#include "app/commandline.h"
#include "tests/support/frozenfuse.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

using Action = CommandLine::Action;

// Table-driven checks of CommandLine::parse and of the built executable, sharing one temporary
// folder and one script file made in initTestCase before any row runs.
class tst_CommandLine : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Set in initTestCase to a file in dir, and substituted for %SCRIPT% by expand.
    QString script; // a readable file, for --script

    // The folder's path is known only at run time, so rows write %DIR% and %SCRIPT% and both the
    // arguments and the expected values pass through here. Taking the list by value leaves the row
    // data untouched.
    QStringList expand(QStringList args) const {
        for (QString &a : args)
            a.replace(u"%SCRIPT%"_s, script).replace(u"%DIR%"_s, dir.path());
        return args;
    }

private Q_SLOTS:
    // The file is closed when f goes out of scope, and the folder is removed with the test object.
    // A failure here stops every test that follows.
    void initTestCase() {
        QVERIFY(dir.isValid());
        script = dir.filePath(u"blink.lua"_s);
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("write('AT\\r')\n");
    }

    // An empty outputHas is contained in every string, so rows that pass QString() make no claim
    // about the output. The ports and settings columns are checked only for Run rows.
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("action");
        QTest::addColumn<QStringList>("ports"); // Run: as parsed
        QTest::addColumn<QString>("settings");  // Run: canonical text
        QTest::addColumn<QString>("outputHas"); // in the output (Error: the message)

        const QString plain = u"9600,n,8,1"_s;
        // The action column is an int, so the enum values are cast once here.
        const int run = int(Action::Run), err = int(Action::Error);
        QTest::newRow("nothing: as always")
            << QStringList{} << run << QStringList{} << plain << QString();
        QTest::newRow("COM number, any case")
            << QStringList{u"com7"_s, u"COM32"_s} << run << QStringList{u"COM7"_s, u"COM32"_s}
            << plain << QString();
        QTest::newRow("device path and by-id link")
            << QStringList{u"/dev/ttyUSB0"_s, u"/dev/serial/by-id/usb-FTDI_A10K-if00-port0"_s}
            << run
            << QStringList{u"/dev/ttyUSB0"_s, u"/dev/serial/by-id/usb-FTDI_A10K-if00-port0"_s}
            << plain << QString();
        // Scheme and the word loopback are lowercased, while host names and addresses stay as
        // typed.
        QTest::newRow("loopback and network ports, canonical")
            << QStringList{u"LoopBack"_s, u"RFC2217://rack-pi:7001"_s, u"rfc2217://[::1]:23"_s}
            << run
            << QStringList{u"loopback"_s, u"rfc2217://rack-pi:7001"_s, u"rfc2217://[::1]:23"_s}
            << plain << QString();
        // QApplication's own, as a user or a desktop restoring a session passes them.
        QTest::newRow("Qt's options are left to Qt")
            << QStringList{u"-platform"_s,
                           u"offscreen"_s,
                           u"-session"_s,
                           u"1017c0a8e4000170951396900000012340000_1700000000_123456"_s,
                           u"--style=fusion"_s,
                           u"-reverse"_s,
                           u"COM3"_s,
                           u"-qwindowtitle"_s,
                           u"bench"_s}
            << run << QStringList{u"COM3"_s} << plain << QString();
        // After --, nothing more is treated as an option, so -session must pass as a port and is
        // refused.
        QTest::newRow("after --, what looks like a Qt option is a port")
            << QStringList{u"--"_s, u"-session"_s} << err << QStringList{} << plain
            << u"port \"-session\""_s;
        // A path is judged when it is opened: a desktop may drop anything.
        QTest::newRow("a path that is no device is left to the open")
            << QStringList{u"/etc/hostname"_s} << run << QStringList{u"/etc/hostname"_s} << plain
            << QString();
        // Options may follow ports, and the parity letter comes back lowercased: "E" becomes "e".
        QTest::newRow("settings, options after the ports")
            << QStringList{u"COM2"_s, u"--settings"_s, u"115200,E,7,2"_s, u"loopback"_s} << run
            << QStringList{u"COM2"_s, u"loopback"_s} << u"115200,e,7,2"_s << QString();
        // 1.5 stop bits is accepted with 5 data bits, while 5 with 2 is refused further down.
        QTest::newRow("settings with =, mark parity, 1.5 stop bits")
            << QStringList{u"--settings=300,m,5,1.5"_s, u"loopback"_s} << run
            << QStringList{u"loopback"_s} << u"300,m,5,1.5"_s << QString();
        QTest::newRow("a port after --") << QStringList{u"--"_s, u"/dev/ttyACM0"_s} << run
                                         << QStringList{u"/dev/ttyACM0"_s} << plain << QString();
        // Script rows also check r.script in parse(), which rebuilds the expected path from these
        // arguments.
        QTest::newRow("script taken") << QStringList{u"--script"_s, u"%SCRIPT%"_s, u"COM1"_s} << run
                                      << QStringList{u"COM1"_s} << plain << QString();
        // Never looked at here (it may be on a disk that does not answer): the
        // Script window says what is wrong with it.
        QTest::newRow("script missing: taken, to fail in its window")
            << QStringList{u"--script"_s, u"%DIR%/none.lua"_s} << run << QStringList{} << plain
            << QString();
        QTest::newRow("script is a folder: taken, to fail in its window")
            << QStringList{u"--script=%DIR%"_s} << run << QStringList{} << plain << QString();

        QTest::newRow("help") << QStringList{u"--help"_s} << int(Action::Help) << QStringList{}
                              << plain << u"Usage: qarvelo [options] [PORT...]"_s;
        // -h wins over the port beside it, and the text it gives mentions --settings.
        QTest::newRow("help, short") << QStringList{u"-h"_s, u"COM1"_s} << int(Action::Help)
                                     << QStringList{} << plain << u"--settings"_s;
        QTest::newRow("version") << QStringList{u"--version"_s} << int(Action::Version)
                                 << QStringList{} << plain << u"qarvelo 1.00\n"_s;

        QTest::newRow("unknown option") << QStringList{u"--baud"_s, u"9600"_s} << err
                                        << QStringList{} << plain << u"Unknown option 'baud'"_s;
        QTest::newRow("unknown short option")
            << QStringList{u"-b"_s} << err << QStringList{} << plain << u"Unknown option 'b'"_s;
        QTest::newRow("settings without a value")
            << QStringList{u"--settings"_s} << err << QStringList{} << plain
            << u"Missing value after '--settings'"_s;
        // Settings errors are prefixed with the option and its value as typed, then the reason.
        QTest::newRow("settings: three fields")
            << QStringList{u"--settings"_s, u"115200,n,8"_s} << err << QStringList{} << plain
            << u"--settings 115200,n,8: settings \"115200,n,8\" need four fields"_s;
        QTest::newRow("settings: parity") << QStringList{u"--settings=9600,x,8,1"_s} << err
                                          << QStringList{} << plain << u"invalid parity \"x\""_s;
        QTest::newRow("settings: data bits")
            << QStringList{u"--settings=9600,n,9,1"_s} << err << QStringList{} << plain
            << u"invalid data bits \"9\""_s;
        QTest::newRow("settings: stop bits")
            << QStringList{u"--settings=9600,n,8,3"_s} << err << QStringList{} << plain
            << u"invalid stop bits \"3\""_s;
        QTest::newRow("settings: no UART runs it")
            << QStringList{u"--settings=9600,n,5,2"_s} << err << QStringList{} << plain
            << u"5 data bits with 2 stop bits cannot be used"_s;
        QTest::newRow("settings: not a standard rate")
            << QStringList{u"--settings=115201,n,8,1"_s} << err << QStringList{} << plain
            << u"115201 baud is not a standard rate"_s;
        QTest::newRow("settings twice")
            << QStringList{u"--settings=9600,n,8,1"_s, u"--settings=300,n,8,1"_s} << err
            << QStringList{} << plain << u"more than once"_s;
        QTest::newRow("COM0") << QStringList{u"COM0"_s} << err << QStringList{} << plain
                              << u"port \"COM0\": not COM1 to COM32"_s;
        QTest::newRow("COM33") << QStringList{u"com33"_s} << err << QStringList{} << plain
                               << u"not COM1 to COM32"_s;
        QTest::newRow("a bare device name") << QStringList{u"ttyUSB0"_s} << err << QStringList{}
                                            << plain << u"port \"ttyUSB0\": not COMn"_s;
        // 99999 does not fit a 16-bit port number.
        QTest::newRow("network port: bad number")
            << QStringList{u"rfc2217://rack:99999"_s} << err << QStringList{} << plain
            << u"port \"rfc2217://rack:99999\""_s;
        QTest::newRow("another scheme") << QStringList{u"telnet://rack:23"_s} << err
                                        << QStringList{} << plain << u"telnet://rack:23"_s;
        // One bad port refuses the whole command line, even after good ones.
        QTest::newRow("a bad port after good ones")
            << QStringList{u"COM1"_s, u"loopback"_s, u"COM99"_s} << err << QStringList{} << plain
            << u"COM99"_s;
        QTest::newRow("script without a file")
            << QStringList{u"--script="_s} << err << QStringList{} << plain << u"needs a file"_s;
        QTest::newRow("network port without its port number")
            << QStringList{u"rfc2217://rack-pi"_s} << err << QStringList{} << plain
            << u"port \"rfc2217://rack-pi\": no port number (rfc2217://host:port)"_s;
        // --settings alone is refused, though giving nothing at all runs with 9600,n,8,1.
        QTest::newRow("settings without a port")
            << QStringList{u"--settings=115200,n,8,1"_s} << err << QStringList{} << plain
            << u"--settings applies to the ports named"_s;
        // Control bytes are written back as \x escapes, so the message cannot drive the terminal
        // it is printed on.
        QTest::newRow("control bytes in a bad port, escaped")
            << QStringList{u"COM1\x1b]0;owned\x07"_s} << err << QStringList{} << plain
            << u"port \"COM1\\x1b]0;owned\\x07\": not COMn"_s;
    }
    // The program path goes first because parse expects argv as main receives it.
    void parse() {
        QFETCH(QStringList, args);
        QFETCH(int, action);
        QFETCH(QStringList, ports);
        QFETCH(QString, settings);
        QFETCH(QString, outputHas);
        const CommandLine::Request r =
            CommandLine::parse(QStringList{u"/usr/bin/qarvelo"_s} + expand(args));
        QCOMPARE(int(r.action), action);
        QVERIFY2(r.output.contains(outputHas), qPrintable(r.output));
        // Only Error gives exit code 2; Run, Help and Version all give 0.
        QCOMPARE(r.exitCode(), action == int(Action::Error) ? 2 : 0);
        if (action == int(Action::Error)) {
            // Every refusal is framed the same way: the program name first and the hint to --help
            // last.
            QVERIFY2(r.output.startsWith(u"qarvelo: "_s), qPrintable(r.output));
            QVERIFY(r.output.endsWith(u"Try 'qarvelo --help' for more information.\n"_s));
        }
        // Help, Version and Error carry nothing else to check.
        if (action != int(Action::Run))
            return;
        // A Run request prints nothing.
        QVERIFY(r.output.isEmpty());
        QCOMPARE(r.ports, ports);
        QCOMPARE(settingsText(r.settings), settings);
        QString scriptArg;
        // Scans the unexpanded arguments for the script, with the last --script winning. mid(9)
        // drops the nine characters of "--script=". A trailing --script with nothing after it
        // yields an empty string through value().
        for (qsizetype i = 0; i < args.size(); ++i) {
            if (args[i].startsWith(u"--script="_s))
                scriptArg = args[i].mid(9);
            else if (args[i] == u"--script"_s)
                scriptArg = args.value(i + 1);
        }
        // With no --script, scriptArg stays empty and r.script must be empty too.
        QCOMPARE(r.script, expand({scriptArg}).first());
    }

    // --tap / --bridge A,B and --log FILE.
    void monitorOptions_data() {
        // Errors here are checked only for exit code 2 and a fragment of the message.
        QTest::addColumn<QStringList>("args");
        // The expected monitor is written as kind, then side A, then side B, with ports in
        // canonical form (com1 becomes COM1).
        QTest::addColumn<QString>("monitor"); // "tap COM1 /dev/ttyUSB0"; empty: none
        QTest::addColumn<QString>("log");     // as taken (absolute)
        QTest::addColumn<QString>("error");   // empty: taken
        QTest::newRow("tap, with settings")
            << QStringList{u"--tap"_s, u"com1,/dev/ttyUSB0"_s, u"--settings=19200,e,8,1"_s}
            << u"tap COM1 /dev/ttyUSB0"_s << QString() << QString();
        QTest::newRow("bridge and a port window, one log")
            << QStringList{u"--bridge=loopback,COM2"_s, u"COM3"_s, u"--log=%DIR%/s.pcap"_s}
            << u"bridge loopback COM2"_s << u"%DIR%/s.pcap"_s << QString();
        // The log path is made absolute and cleaned, so a/../x.log becomes x.log in the same
        // folder.
        QTest::newRow("log for port windows alone")
            << QStringList{u"--log"_s, u"%DIR%/a/../x.log"_s, u"COM1"_s} << QString()
            << u"%DIR%/x.log"_s << QString();
        QTest::newRow("one side only") << QStringList{u"--tap=COM1"_s} << QString() << QString()
                                       << u"--tap \"COM1\": two ports, A,B"_s;
        QTest::newRow("three sides") << QStringList{u"--bridge=COM1,COM2,COM3"_s} << QString()
                                     << QString() << u"two ports, A,B"_s;
        // A trailing comma leaves side B empty, and that counts as one side, not two.
        QTest::newRow("an empty side")
            << QStringList{u"--tap=COM1,"_s} << QString() << QString() << u"two ports, A,B"_s;
        QTest::newRow("a bad side") << QStringList{u"--tap=COM1,COM40"_s} << QString() << QString()
                                    << u"--tap: port \"COM40\": not COM1 to COM32"_s;
        // Sides are compared after canonical form, so com4 and COM4 are the same port.
        QTest::newRow("one port twice") << QStringList{u"--bridge=com4,COM4"_s} << QString()
                                        << QString() << u"A and B are the same port"_s;
        QTest::newRow("two monitors") << QStringList{u"--tap=COM1,COM2"_s, u"--bridge=COM3,COM4"_s}
                                      << QString() << QString() << u"one monitor at a time"_s;
        // A log needs a port window or a monitor; --log alone is refused.
        QTest::newRow("log without a window")
            << QStringList{u"--log=x.log"_s} << QString() << QString()
            << u"--log applies to the windows opened here"_s;
        QTest::newRow("log twice") << QStringList{u"--log=a.log"_s, u"--log=b.log"_s, u"COM1"_s}
                                   << QString() << QString() << u"--log is given more than once"_s;
    }
    void monitorOptions() {
        QFETCH(QStringList, args);
        QFETCH(QString, monitor);
        QFETCH(QString, log);
        QFETCH(QString, error);
        const CommandLine::Request r =
            CommandLine::parse(QStringList{u"/usr/bin/qarvelo"_s} + expand(args));
        // A refusal carries no request fields to check.
        if (!error.isEmpty()) {
            QCOMPARE(r.exitCode(), 2);
            QVERIFY2(r.output.contains(error), qPrintable(r.output));
            return;
        }
        QCOMPARE(int(r.action), int(Action::Run));
        // Builds the same text as the monitor column so one compare covers the kind and both
        // sides; no monitor gives an empty string.
        const QString got = r.monitor
                                ? u"%1 %2 %3"_s.arg(r.monitor->bridge ? u"bridge"_s : u"tap"_s,
                                                    r.monitor->a, r.monitor->b)
                                : QString();
        QCOMPARE(got, monitor);
        // A row with no log expands to an empty string, and r.log must then be empty.
        QCOMPARE(r.log, expand({log}).first());
    }

    // The README shows what --help prints, under "Command line".
    void helpMatchesReadme() {
        // The README path is the source folder macro joined to the file name at compile time.
        QFile f(QStringLiteral(QARVELO_SOURCE_DIR "/README.md"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString readme = QString::fromUtf8(f.readAll());
        // The leading newline means the marker line must begin with exactly four spaces.
        const qsizetype at = readme.indexOf(u"\n    $ qarvelo --help\n"_s);
        QVERIFY2(at >= 0, "the README shows `$ qarvelo --help` as an indented block");
        QStringList block;
        // mid(at + 1) starts at the marker line and mid(1) skips it. Lines are then taken while
        // they are blank or indented by four, with the indent cut off. Blank lines inside the
        // block are kept.
        for (const QString &line : readme.mid(at + 1).split(u'\n').mid(1)) {
            if (!line.isEmpty() && !line.startsWith(u"    "_s))
                break;
            block << line.mid(4);
        }
        // Blank lines that end the block belong to the README, not to the help text.
        while (!block.isEmpty() && block.last().isEmpty())
            block.removeLast();
        // helpText ends in a newline, which join does not add.
        QCOMPARE(block.join(u'\n') + u'\n', CommandLine::helpText());
    }

    // The executable itself: answers and refusals come before any window, so
    // they work without a display (a window would need one and abort).
    void executable_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // Output and error text must match exactly, so help comes from helpText itself.
        QTest::newRow("help") << QStringList{u"--help"_s} << 0 << CommandLine::helpText()
                              << QString();
        QTest::newRow("version") << QStringList{u"-v"_s} << 0 << u"qarvelo 1.00\n"_s << QString();
        // The printed message also lists the allowed stop bits, which parse_data does not check.
        QTest::newRow("malformed settings, nothing opened")
            << QStringList{u"--settings"_s, u"115200,n,8,3"_s, u"loopback"_s} << 2 << QString()
            << u"qarvelo: --settings 115200,n,8,3: invalid stop bits \"3\" (1, 1.5 or 2)\n"
               u"Try 'qarvelo --help' for more information.\n"_s;
        QTest::newRow("unknown option")
            << QStringList{u"--port=COM1"_s} << 2 << QString()
            << u"qarvelo: Unknown option 'port'.\nTry 'qarvelo --help' for more information.\n"_s;
        // Qt's own options, here with a value after -session, must not hide -v.
        QTest::newRow("Qt's options beside ours")
            << QStringList{u"-platform"_s, u"offscreen"_s, u"-session"_s, u"abc"_s, u"-v"_s} << 0
            << u"qarvelo 1.00\n"_s << QString();
        // The option name after -- holds an escape sequence; it must come back escaped on standard
        // error.
        QTest::newRow("an escape sequence in an option reaches no terminal")
            << QStringList{u"--\x1b]0;owned\x07"_s} << 2 << QString()
            << u"qarvelo: Unknown option '\\x1b]0;owned\\x07'.\n"
               u"Try 'qarvelo --help' for more information.\n"_s;
    }
    // --script FILE on a disk that does not answer: the command line takes it
    // without a look, so nothing waits for the disk before a window.
    void scriptOnAHungDisk() {
        // Everything about the frozen mount is left to FrozenFuse and FuseRescue. A mount that
        // cannot be made skips the test rather than failing it.
        FrozenFuse fuse(0, "boot.lua");
        if (!fuse.ok())
            QSKIP(qPrintable(u"NOT RUN (mounting FUSE needs root): "_s + fuse.why()));
        fuse.freeze();
        FuseRescue rescue(fuse);
        const CommandLine::Request r =
            CommandLine::parse({u"qarvelo"_s, u"--script"_s, fuse.file(), u"loopback"_s});
        // A done rescue would mean parse stayed blocked on the frozen disk until rescued, which
        // the message calls waiting for the disk.
        QVERIFY2(!rescue.done(), "the command line waited for the disk");
        QCOMPARE(int(r.action), int(Action::Run));
        QCOMPARE(r.script, fuse.file());
    }

    // Qt pairs this with executable_data by name, so the test placed between them does not matter.
    void executable() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Every display setting is removed and xcb is forced, so any attempt to open a window
        // finds no display and ends abnormally. Answers and refusals must come before that.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        // The child runs with QARVELO_PORTS set, so the rows hold with it present.
        env.insert(u"QARVELO_PORTS"_s, u"COM1=loopback"_s);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QARVELO_EXE), expand(args));
        // Thirty seconds bounds a child that hangs, and the error string says why it failed.
        QVERIFY2(p.waitForFinished(30000), qPrintable(p.errorString()));
        // A crash or abort would be an abnormal exit, and this catches it before the output is
        // compared.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        // Standard error is compared before standard output, so a refusal shows its message first
        // when a row fails.
        QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()), err);
        QCOMPARE(QString::fromLocal8Bit(p.readAllStandardOutput()), out);
        QCOMPARE(p.exitCode(), exitCode);
    }
};

// No application object is created here. Everything that needs one runs in the child process
// started by executable().
QTEST_APPLESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"

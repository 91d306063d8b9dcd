/*
 * Turns the program's arguments into one Request, checking every option before any window exists.
 * parse() first strips the options QApplication handles itself and lets a fresh Options parser
 * read the rest. It answers --help and --version at once, then checks the settings, the script,
 * each PORT through portText, the monitor pair, the log and finally the unattended run through
 * takeRun. The first problem found returns an Error request built by error(), and later options
 * are not looked at.
 */
#include "app/commandline.h"

#include "serial/base/printable.h"
#include "serial/ports/portmap.h"
#include "version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace CommandLine {

namespace {

// Built anew by each parse() and helpText(). The option members are constructed before the
// constructor body registers them. --help and --version are ordinary options here, answered by
// parse() below rather than by the parser.
struct Options {
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Displays help on commandline options.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Displays version information.")};
    QCommandLineOption settings{
        QStringLiteral("settings"),
        QStringLiteral("Line settings for the ports named: baud rate, parity (n, o, e, m, s), "
                       "data bits (5 to 8), stop bits (1, 1.5, 2). Default 9600,n,8,1."),
        QStringLiteral("baud,parity,data,stop")};
    QCommandLineOption script{
        QStringLiteral("script"),
        QStringLiteral("Runs the Lua script in the first port window once it is open."),
        QStringLiteral("file")};

    // The unattended run: --run and the options that only it takes.
    QCommandLineOption run{
        QStringLiteral("run"),
        QStringLiteral("Runs the Lua script on PORT without a window and exits with its "
                       "verdict: 0 when it ends, n for exit(n), 1 on a Lua error, 2 for bad "
                       "options, 69 when PORT cannot be opened, 124 after --timeout, 130 and "
                       "143 on SIGINT and SIGTERM."),
        QStringLiteral("file")};
    QCommandLineOption echo{QStringLiteral("echo"),
                            QStringLiteral("With --run: the traffic on standard error, as a "
                                           "text log shows it.")};
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("With --run: ends a run that takes longer, with "
                                              "exit code 124."),
                               QStringLiteral("seconds")};
    // The monitor's options.
    QCommandLineOption tap{QStringLiteral("tap"),
                           QStringLiteral("Opens a monitor that listens on the two ports A and B "
                                          "(each a PORT as below) and writes to neither."),
                           QStringLiteral("A,B")};
    QCommandLineOption bridge{
        QStringLiteral("bridge"),
        QStringLiteral("Opens a monitor that joins ports A and B: what one receives goes out on "
                       "the other."),
        QStringLiteral("A,B")};
    // Shared by the windows and --run.
    QCommandLineOption log{
        QStringLiteral("log"),
        QStringLiteral("Captures in every window opened here, or in the --run; .log, .bin or "
                       ".pcap says how. With several windows each gets its own NAME-COMn file."),
        QStringLiteral("file")};

    Options() {
        parser.setApplicationDescription(QStringLiteral(
            "Kelvo Qarvelo, a serial-port test terminal.\n"
            "Each PORT opens in its own window at start, without Select Port; without\n"
            "PORT the program asks for one. Which device is COMn: QARVELO_PORTS, else\n"
            "~/.config/qarvelo/ports and the machine's own (qarvelo-ports lists them)."));
        parser.addOption(help);
        parser.addOption(version);
        parser.addOption(settings);
        parser.addOption(script);
        parser.addOption(run);
        parser.addOption(echo);
        parser.addOption(timeout);
        parser.addOption(tap);
        parser.addOption(bridge);
        parser.addOption(log);
        parser.addPositionalArgument(
            QStringLiteral("PORT"),
            QStringLiteral("COM1 to COM32 as mapped, a device path (/dev/ttyUSB0, "
                           "/dev/serial/by-id/...), loopback, or rfc2217://host:port. A device "
                           "not in the port map takes the next free COM number."),
            QStringLiteral("[PORT...]"));
    }
};

// The options QApplication takes itself (a desktop restoring a session passes
// -session, a user may pass -platform offscreen): left to it, in the forms it
// knows, "-name" and "--name", those with a value also as "-name=value".
QStringList withoutQtOptions(const QStringList &arguments) {
    // Example: qarvelo -platform offscreen COM1 keeps only qarvelo and COM1, since platform takes
    // the next argument with it, while --style=fusion is dropped as one argument. A value-taking
    // name removes whatever follows it, even a PORT.
    static const QStringList withValue = {QStringLiteral("platform"),
                                          QStringLiteral("platformpluginpath"),
                                          QStringLiteral("platformtheme"),
                                          QStringLiteral("plugin"),
                                          QStringLiteral("qwindowgeometry"),
                                          QStringLiteral("qwindowicon"),
                                          QStringLiteral("qwindowtitle"),
                                          QStringLiteral("session"),
                                          QStringLiteral("style"),
                                          QStringLiteral("stylesheet"),
                                          QStringLiteral("display"),
                                          QStringLiteral("geometry"),
                                          QStringLiteral("title"),
                                          QStringLiteral("icon"),
                                          QStringLiteral("name"),
                                          QStringLiteral("qmljsdebugger")};
    // These take no value, so only the argument itself is dropped, as with -reverse or --sync.
    static const QStringList flags = {QStringLiteral("reverse"),     QStringLiteral("widgetcount"),
                                      QStringLiteral("testability"), QStringLiteral("nograb"),
                                      QStringLiteral("dograb"),      QStringLiteral("sync")};
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        // The program name, ordinary arguments and "--" pass through untouched.
        if (i == 0 || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("--")) {
            kept << arg;
            // After "--" nothing is an option any more, so the rest is copied as is and the scan
            // stops. A "--" in the program's own slot does not count.
            if (arg == QLatin1String("--") && i > 0) {
                kept << arguments.mid(i + 1);
                break;
            }
            continue;
        }
        // One or two leading dashes are treated alike: -session and --session both give the name
        // session.
        const QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        const qsizetype eq = name.indexOf(QLatin1Char('='));
        // eq > 0 keeps "-=x" out of the name=value form.
        if (flags.contains(name) || (eq > 0 && withValue.contains(name.left(eq))))
            continue;
        if (withValue.contains(name)) {
            ++i; // and its value
            continue;
        }
        kept << arg;
    }
    return kept;
}

// Every failure ends as this Request. Its exitCode() is 2, main() prints the output on standard
// error, and the last line points to --help.
Request error(const QString &what) {
    Request r;
    r.action = Action::Error;
    r.output =
        QStringLiteral("qarvelo: %1\nTry 'qarvelo --help' for more information.\n").arg(what);
    return r;
}

// "COMn", or the device's map text; empty with the reason in *why.
QString portText(const QString &arg, QString *why) {
    // Matched case-insensitively, so com7, Com07 and COM7 all come out as COM7. A number that
    // overflows int fails toInt and gets the same refusal as COM0 or COM33.
    static const QRegularExpression com(QStringLiteral("^com(\\d+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const auto m = com.match(arg); m.hasMatch()) {
        bool ok = false;
        const int n = m.captured(1).toInt(&ok);
        if (ok && n >= 1 && n <= 32)
            return QStringLiteral("COM%1").arg(n);
        *why = QStringLiteral("port \"%1\": not COM1 to COM32").arg(Printable::escaped(arg));
        return {};
    }
    // A path is checked when it is opened, and refused there in a window's
    // words: a desktop drops files without a terminal to read this on.
    if (arg.startsWith(QLatin1Char('/')))
        return arg;
    // Only loopback and text containing "://" go through the port map here. Anything else, such as
    // a bare ttyUSB0, falls to the last refusal.
    if (arg.compare(QLatin1String(PortMap::kLoopback), Qt::CaseInsensitive) == 0 ||
        arg.contains(QLatin1String("://"))) {
        // When the map refuses, its own reason is passed on after the escaped argument.
        const Outcome<QString> text = PortMap::deviceText(arg);
        if (!text) {
            *why = QStringLiteral("port \"%1\": %2")
                       .arg(Printable::escaped(arg), text.error().message);
            return {};
        }
        // Here the port is part of the address (the map's entries default to 23).
        const Outcome<ParsedPortAddress> parsed = PortAddressText::parse(arg);
        if (PortAddressText::hasScheme(arg) && !(parsed && parsed.value().portGiven)) {
            *why = QStringLiteral("port \"%1\": no port number (rfc2217://host:port)")
                       .arg(Printable::escaped(arg));
            return {};
        }
        return text.value();
    }
    *why = QStringLiteral("port \"%1\": not COMn, a device path such as /dev/ttyUSB0, "
                          "loopback or rfc2217://host:port")
               .arg(Printable::escaped(arg));
    return {};
}

// The unattended run's options into `r`; why they do not fit, or empty.
QString takeRun(Options &o, Request *r) {
    // Both lists hold every occurrence, so a repeat is caught before anything else: --run a.lua
    // --run b.lua is refused whatever else is wrong.
    const QStringList runs = o.parser.values(o.run);
    const QStringList timeouts = o.parser.values(o.timeout);
    for (const auto &[values, name] : {std::pair{runs, "--run"}, std::pair{timeouts, "--timeout"}})
        if (values.size() > 1)
            return QStringLiteral("%1 is given more than once").arg(QLatin1String(name));
    // Without --run, the run-only options are mistakes; when both are given, --echo is reported
    // before --timeout.
    if (runs.isEmpty()) {
        for (const auto &[set, name] :
             {std::pair{o.parser.isSet(o.echo), "--echo"},
              std::pair{!timeouts.isEmpty(), "--timeout"}})
            if (set)
                return QStringLiteral("%1 goes with --run FILE").arg(QLatin1String(name));
        return {};
    }
    // From here on, the checks rely on r's script, monitor and ports already being filled, so
    // parse() calls this only after them.
    if (runs.first().isEmpty())
        return QStringLiteral("--run needs a file");
    if (!r->script.isEmpty())
        return QStringLiteral("--run and --script exclude each other");
    if (r->monitor)
        return QStringLiteral("--run and --tap or --bridge exclude each other");
    // For example, --run t.lua with no PORT gives "(0 given)", and with two PORTs "(2 given)".
    if (r->ports.size() != 1)
        return QStringLiteral("--run needs exactly one PORT (%1 given)").arg(r->ports.size());
    // Fixed against the current directory and cleaned: ../t.lua run from /home/u/x becomes
    // /home/u/t.lua.
    r->run = QDir::cleanPath(QDir::current().absoluteFilePath(runs.first()));
    r->echo = o.parser.isSet(o.echo);
    if (!timeouts.isEmpty()) {
        bool ok = false;
        const double s = timeouts.first().toDouble(&ok);
        // Up to a year: a QTimer takes no more than about 24 days at once, the run re-arms it.
        if (!ok || !(s > 0) || s > 366.0 * 24 * 3600)
            return QStringLiteral("--timeout %1: not a number of seconds above 0")
                .arg(Printable::escaped(timeouts.first()));
        // Rounded to the nearest millisecond: 1.5 gives 1500, and 0.0004 rounds to 0 and is raised
        // to 1. A timeout that was given therefore never becomes 0, which means none.
        r->timeoutMs = std::max<qint64>(1, qint64(s * 1000.0 + 0.5));
    }
    return {};
}

} // namespace

// Uses a throwaway Options only for the text its parser composes.
QString helpText() {
    Options o;
    QString text = o.parser.helpText();
    // The parser names the program as it was started, or not at all without an
    // application object.
    const QString started = QCoreApplication::instance() ? QCoreApplication::arguments().value(0)
                                                         : QStringLiteral("<executable_name>");
    const QString usage = QStringLiteral("Usage: ");
    // The program path is replaced only when the text starts exactly with "Usage: " and that path
    // followed by a space, so /usr/bin/qarvelo becomes qarvelo. Any other start leaves the text as
    // the parser wrote it.
    if (text.startsWith(usage + started + QLatin1Char(' ')))
        text.replace(usage.size(), started.size(), QStringLiteral("qarvelo"));
    return text;
}

Request parse(const QStringList &arguments) {
    Options o;
    // parse() rather than process(), so the parser neither prints nor exits by itself. Its message
    // is escaped before it can reach the terminal.
    if (!o.parser.parse(withoutQtOptions(arguments)))
        return error(Printable::escaped(o.parser.errorText()));
    // Help comes before version and before every other check: --help --settings junk prints the
    // help and exits with 0.
    if (o.parser.isSet(o.help)) {
        Request r;
        r.action = Action::Help;
        r.output = helpText();
        return r;
    }
    if (o.parser.isSet(o.version)) {
        Request r;
        r.action = Action::Version;
        r.output = QStringLiteral("qarvelo %1\n").arg(QLatin1String(Version::kVersion));
        return r;
    }

    Request r;
    // A value must first parse, and even then unusableReason can still refuse it; either message
    // is prefixed with the escaped text as given.
    const QStringList settings = o.parser.values(o.settings);
    if (settings.size() > 1)
        return error(QStringLiteral("--settings is given more than once"));
    if (!settings.isEmpty()) {
        r.settingsGiven = true;
        const QString shown = Printable::escaped(settings.first());
        const Outcome<LineSettings> parsed = parseSettingsText(settings.first());
        if (!parsed)
            return error(QStringLiteral("--settings %1: %2")
                             .arg(shown, Printable::escaped(parsed.error().message)));
        r.settings = parsed.value();
        if (const QString no = unusableReason(r.settings); !no.isEmpty())
            return error(QStringLiteral("--settings %1: %2").arg(shown, no));
    }

    const QStringList scripts = o.parser.values(o.script);
    if (scripts.size() > 1)
        return error(QStringLiteral("--script is given more than once"));
    if (!scripts.isEmpty()) {
        // Neither looked at nor opened here: the file may be on a disk that does
        // not answer. Whatever is wrong with it, the Script window says.
        const QString path = scripts.first();
        if (path.isEmpty())
            return error(QStringLiteral("--script needs a file"));
        r.script = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    }

    // Each PORT is normalised by portText in the given order, and the first one refused ends the
    // parse with its reason.
    for (const QString &arg : o.parser.positionalArguments()) {
        QString why;
        const QString text = portText(arg, &why);
        if (!why.isEmpty())
            return error(why);
        r.ports << text;
    }

    // ---- the monitor's options ----
    const QStringList taps = o.parser.values(o.tap), bridges = o.parser.values(o.bridge);
    // The count spans both options, so --tap twice, or --tap together with --bridge, is the same
    // error.
    if (taps.size() + bridges.size() > 1)
        return error(QStringLiteral("one monitor at a time: --tap or --bridge, once"));
    if (taps.size() + bridges.size() == 1) {
        const bool isBridge = !bridges.isEmpty();
        const QString value = isBridge ? bridges.first() : taps.first();
        const QString option = isBridge ? QStringLiteral("--bridge") : QStringLiteral("--tap");
        const QStringList sides = value.split(QLatin1Char(','));
        // Exactly one comma with text on both sides: "COM1," and "COM1,COM2,COM3" are both
        // refused.
        if (sides.size() != 2 || sides[0].isEmpty() || sides[1].isEmpty())
            return error(
                QStringLiteral("%1 \"%2\": two ports, A,B").arg(option, Printable::escaped(value)));
        Request::Monitor m{isBridge, {}, {}};
        QString why;
        m.a = portText(sides[0], &why);
        // B is looked at only when A passed, so the message names the first bad side.
        if (why.isEmpty())
            m.b = portText(sides[1], &why);
        if (!why.isEmpty())
            return error(QStringLiteral("%1: %2").arg(option, why));
        // Compared after normalising, so com1,COM1 is caught as the same port.
        if (m.a == m.b)
            return error(QStringLiteral("%1 \"%2\": A and B are the same port")
                             .arg(option, Printable::escaped(value)));
        r.monitor = m;
    }
    const QStringList logs = o.parser.values(o.log);
    if (logs.size() > 1)
        return error(QStringLiteral("--log is given more than once"));
    if (!logs.isEmpty()) {
        if (logs.first().isEmpty())
            return error(QStringLiteral("--log needs a file"));
        // Needs a PORT or a monitor. --log with --run but no PORT is refused here, before takeRun
        // can report the missing PORT.
        if (r.ports.isEmpty() && !r.monitor)
            return error(QStringLiteral("--log applies to the windows opened here: name a PORT, "
                                        "--tap or --bridge"));
        r.log = QDir::cleanPath(QDir::current().absoluteFilePath(logs.first()));
    }
    // ---- end of the monitor's options ----

    if (const QString why = takeRun(o, &r); !why.isEmpty())
        return error(why);
    // Checked after takeRun, so --run with --settings but no PORT is told that it needs exactly
    // one PORT rather than this.
    if (!settings.isEmpty() && r.ports.isEmpty() && !r.monitor)
        return error(QStringLiteral("--settings applies to the ports named: name a PORT"));
    return r;
}

} // namespace CommandLine

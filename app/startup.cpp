#include "app/startup.h"

#include "app/mdiform.h"
#include "app/startscript.h"
#include "monitor/monitorwindow.h"
#include "portconfig/configmap.h"
#include "portwin/portwindow.h"
#include "serial/base/printable.h"
#include "serial/base/worker.h"
#include "serial/ports/portmap.h"

#include <QEventLoop>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <optional>

namespace Startup {

namespace {

// The COM number a port named on the command line stands under; 0 with why.
int portNumber(const QString &port, const QSet<int> &used, QString *why) {
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"));
    if (const auto m = com.match(port); m.hasMatch())
        return m.captured(1).toInt(); // the parser let only COM1..COM32 through
    const Outcome<int> n = PortMap::portFor(port, used);
    if (!n) {
        *why = n.error().message;
        return 0;
    }
    return n.value();
}

// work() on a thread of its own while this thread's event loop runs on (the
// frame paints and answers); its result, or nothing when the program is
// leaving meanwhile.
template <typename T> std::optional<T> besideTheWindow(std::function<T()> work) {
    QEventLoop loop;
    std::optional<T> result;
    const bool started = Worker::run(&loop, work, [&](T r) {
                             result = std::move(r);
                             loop.quit();
                         }).started();
    if (!started)
        return work(); // no thread to be had: here, rather than never
    if (!result)
        loop.exec();
    return result;
}

// Why each path named is no port, looked at beside the window: a path on a
// hung mount does not answer (within PathLook's bound), and is not touched again.
QHash<QString, QString> refusedPaths(const QStringList &ports) {
    QStringList paths;
    for (const QString &port : ports)
        if (port.startsWith(QLatin1Char('/')) && !paths.contains(port))
            paths << port;
    if (paths.isEmpty())
        return {};
    using Refusals = QHash<QString, QString>;
    return besideTheWindow<Refusals>([paths] {
               Refusals out;
               for (const QString &path : paths)
                   if (const QString why = PortMap::notAPort(path); !why.isEmpty())
                       out.insert(path, why);
               return out;
           })
        .value_or(Refusals{});
}

// --log: FILE for the only window, NAME-<who>.ext for each of several.
QString logFor(const QString &file, const QString &who, int windows) {
    if (windows <= 1)
        return file;
    const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash + 1)
        return file + QLatin1Char('-') + who;
    return file.left(dot) + QLatin1Char('-') + who + file.mid(dot);
}

void tell(MDIForm1 *frame, const QString &text) {
    std::fprintf(stderr, "qarvelo: %s\n", Printable::forTerminal(text).constData());
    frame->warn(QStringLiteral("Port/Open"), text);
}

} // namespace

bool needed(const CommandLine::Request &request) {
    return !request.ports.isEmpty() || !request.script.isEmpty() || request.monitor ||
           !PortMap::fileErrors().isEmpty();
}

void begin(MDIForm1 *frame, const CommandLine::Request &request) {
    const QPointer<MDIForm1> guard(frame);
    // The map looks at the port map file and at the paths it names, any of
    // which may be on a disk that does not answer: made beside the window.
    if (!besideTheWindow<bool>([] { return !PortMap::entries().isEmpty(); }) || !guard)
        return;
    if (needed(request))
        run(frame, request);
    else
        frame->mnuFileOpen_Click();
}

void run(MDIForm1 *frame, const CommandLine::Request &request) {
    const QPointer<MDIForm1> guard(frame);
    // The lines are on standard error already, since the map was made.
    if (const QStringList skipped = PortMap::fileErrors(); !skipped.isEmpty())
        frame->warn(QStringLiteral("Port Map"),
                    QStringLiteral("These lines of the port map file were skipped:\n") +
                        skipped.join(QLatin1Char('\n')));
    if (!guard)
        return;

    QStringList named = request.ports;
    if (request.monitor)
        named << request.monitor->a << request.monitor->b;
    const QHash<QString, QString> refused = refusedPaths(named);
    const int windowCount = int(request.ports.size()) + (request.monitor ? 1 : 0);
    QSet<int> used;
    QPointer<MDIChild1> last;
    for (const QString &port : request.ports) {
        if (!guard)
            return; // the frame was closed meanwhile
        QString why = refused.value(port);
        const int n = why.isEmpty() ? portNumber(port, used, &why) : 0;
        if (n == 0) {
            tell(frame,
                 QStringLiteral("%1 could not be opened: %2").arg(Printable::escaped(port), why));
            continue;
        }
        used.insert(n);
        const QString entry = QStringLiteral("COM%1").arg(n);
        // Opened as Port/Open opens, then given the settings as Configure
        // gives them: a port that refuses some keeps running what it ran, and
        // a message says what was refused.
        MDIChild1 *w = frame->openPortWindow(qint16(n), entry);
        if (!w)
            continue;
        const QPointer<MDIChild1> window(w);
        w->applySettings(request.settings);
        if (window && !request.log.isEmpty())
            window->startCapture(logFor(request.log, entry, windowCount));
        last = window;
    }
    if (!guard)
        return;

    // ---- the monitor (--tap, --bridge) ----
    QPointer<MonitorWindow> monitor;
    if (request.monitor) {
        MonitorConfig config;
        config.mode =
            request.monitor->bridge ? MonitorConfig::Mode::Bridge : MonitorConfig::Mode::Tap;
        config.settings = request.settings;
        QString why;
        const QString &a = request.monitor->a, &b = request.monitor->b;
        config.portA = refused.contains(a) ? 0 : portNumber(a, used, &why);
        if (config.portA > 0)
            used.insert(config.portA);
        if (config.portA > 0 && why.isEmpty())
            config.portB = refused.contains(b) ? 0 : portNumber(b, used, &why);
        const QString failed = config.portA == 0 ? a : b;
        if (config.portA == 0 || config.portB == 0) {
            tell(frame, QStringLiteral("The monitor could not open: %1: %2")
                            .arg(Printable::escaped(failed), refused.value(failed, why)));
        } else {
            used.insert(config.portB);
            monitor = frame->openMonitor(config);
            if (monitor && !request.log.isEmpty())
                monitor->startCapture(logFor(
                    request.log, QStringLiteral("COM%1-COM%2").arg(config.portA).arg(config.portB),
                    windowCount));
        }
        if (!guard)
            return;
    }
    // ---- end of the monitor's part ----

    if (!last && !monitor)
        frame->mnuFileOpen_Click();
    else if (last && !monitor)
        last->setFocus();

    if (!guard || request.script.isEmpty())
        return;
    const QList<MDIChild1 *> windows = frame->portWindows();
    if (!windows.isEmpty())
        StartScript::run(windows.first(), request.script);
}

} // namespace Startup

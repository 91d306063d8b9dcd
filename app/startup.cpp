#include "app/startup.h"

#include "app/mdiform.h"
#include "app/startscript.h"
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

void tell(MDIForm1 *frame, const QString &text) {
    std::fprintf(stderr, "qarvelo: %s\n", Printable::forTerminal(text).constData());
    frame->warn(QStringLiteral("Port/Open"), text);
}

} // namespace

bool needed(const CommandLine::Request &request) {
    return !request.ports.isEmpty() || !request.script.isEmpty() ||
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

    const QHash<QString, QString> refused = refusedPaths(request.ports);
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
        last = window;
    }
    if (!guard)
        return;
    if (!last)
        frame->mnuFileOpen_Click();
    else
        last->setFocus();

    if (!guard || request.script.isEmpty())
        return;
    const QList<MDIChild1 *> windows = frame->portWindows();
    if (!windows.isEmpty())
        StartScript::run(windows.first(), request.script);
}

} // namespace Startup

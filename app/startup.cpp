#include "app/startup.h"

#include "app/mdiform.h"
#include "app/startscript.h"
#include "portconfig/configmap.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>

namespace Startup {

namespace {

// The COM number a port named on the command line stands under; 0 with why.
int portNumber(const QString &port, const QSet<int> &used, QString *why) {
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"));
    if (const auto m = com.match(port); m.hasMatch())
        return m.captured(1).toInt(); // the parser let only COM1..COM32 through
    return PortMap::portFor(port, used, why);
}

} // namespace

bool needed(const CommandLine::Request &request) {
    return !request.ports.isEmpty() || !request.script.isEmpty() ||
           !PortMap::fileErrors().isEmpty();
}

void run(MDIForm1 *frame, const CommandLine::Request &request) {
    const QPointer<MDIForm1> guard(frame);
    // The lines are on standard error already, since the map was made.
    if (const QStringList skipped = PortMap::fileErrors(); !skipped.isEmpty())
        frame->warn(QStringLiteral("Port Map"),
                    QStringLiteral("These lines of the port map file were skipped:\n") +
                        skipped.join(QLatin1Char('\n')));

    QSet<int> used;
    QPointer<MDIChild1> last;
    for (const QString &port : request.ports) {
        if (!guard)
            return; // the frame was closed meanwhile
        QString why;
        const int n = portNumber(port, used, &why);
        if (n == 0) {
            const QString text = QStringLiteral("%1 could not be opened: %2").arg(port, why);
            std::fprintf(stderr, "qarvelo: %s\n", text.toLocal8Bit().constData());
            frame->warn(QStringLiteral("Port/Open"), text);
            continue;
        }
        used.insert(n);
        const QString entry = QStringLiteral("COM%1").arg(n);
        MDIChild1 *w = frame->openPortWindow(qint16(n), entry, request.settings);
        if (!w)
            continue;
        // The caption Configure's OK would give, from what the port runs.
        LineSettings block;
        SerialError err;
        if (w->session()->readSettings(block, &err))
            w->setWindowTitle(ConfigMap::caption(entry, block));
        last = w;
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

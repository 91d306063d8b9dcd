#include "app/appstate.h"
#include "app/art.h"
#include "app/commandline.h"
#include "app/leaving.h"
#include "app/mdiform.h"
#include "app/startscript.h"
#include "app/startup.h"
#include "serial/base/printable.h"
#include "serial/base/worker.h"
#include "version.h"

#include <QApplication>
#include <QFile>
#include <QPointer>

#include <cstdio>

// The windows: main() (the program's entry, Qt Core only) hands over here
// unless the command line asked for something without a window.
extern "C" __attribute__((visibility("default"))) int qarvelo_window_main(int argc, char *argv[]) {
    // The command line is read before there is any window, or even a display:
    // --help and every mistake are answered on the terminal.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    const CommandLine::Request request = CommandLine::parse(arguments);
    if (request.action != CommandLine::Action::Run) {
        std::fputs(Printable::forTerminal(request.output).constData(),
                   request.action == CommandLine::Action::Error ? stderr : stdout);
        return request.exitCode();
    }
    if (!request.script.isEmpty() && !StartScript::available()) {
        std::fputs("qarvelo: --script: scripts are not available in this build\n", stderr);
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QLatin1String(Version::kCompany));
    QApplication::setApplicationName(QLatin1String(Version::kInternalName));
    QApplication::setApplicationVersion(QLatin1String(Version::kVersion));
    QApplication::setDesktopFileName(QStringLiteral("com.kelvo.qarvelo"));
    QApplication::setWindowIcon(Art::appIcon());

    Leaving::catchTerminationSignals();
    App::startUp();
    QPointer<MDIForm1> frame = new MDIForm1;
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setFirstActivation([frame, request] { Startup::begin(frame, request); });
    frame->show();
    frame->activateWindow(); // without a window manager nobody else activates it
    const int status = app.exec();
    // A signal ended the loop: the port windows go now, each closing its port.
    delete frame.data();
    // Workers that hold something to finish (captures) get about a second: a
    // hung disk must not keep the program from ending. (When the display is
    // lost, Qt exits from inside the loop and the same runs at exit().)
    Worker::endAllForExit();
    return status;
}

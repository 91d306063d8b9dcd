#include "app/appstate.h"
#include "app/art.h"
#include "app/leaving.h"
#include "app/mdiform.h"
#include "capture/capturewriter.h"
#include "version.h"

#include <QApplication>
#include <QPointer>

int main(int argc, char *argv[]) {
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
    frame->show();
    frame->activateWindow(); // without a window manager nobody else activates it
    const int status = app.exec();
    // A signal ended the loop: the port windows go now, each closing its port.
    delete frame.data();
    // Captures get about a second to write what they hold: a hung disk must
    // not keep the program from ending. (When the display is lost, Qt exits
    // from inside the loop and the same runs at exit().)
    CaptureWriter::endAllForExit();
    return status;
}

#include "app/appstate.h"
#include "app/art.h"
#include "app/mdiform.h"
#include "version.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QLatin1String(Version::kCompany));
    QApplication::setApplicationName(QLatin1String(Version::kInternalName));
    QApplication::setApplicationVersion(QLatin1String(Version::kVersion));
    QApplication::setDesktopFileName(QStringLiteral("com.kelvo.qarvelo"));
    QApplication::setWindowIcon(Art::appIcon());

    App::startUp();
    auto *frame = new MDIForm1;
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->show();
    frame->activateWindow(); // without a window manager nobody else activates it
    return app.exec();
}

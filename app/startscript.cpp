/*
 * Both calls are thin: available() is always true, and run() hands the path to
 * MDIChild1::startScript.
 */
#include "app/startscript.h"

#include "portwin/portwindow.h"

namespace StartScript {

bool available() {
    return true;
}

void run(MDIChild1 *firstWindow, const QString &path) {
    firstWindow->startScript(path);
}

} // namespace StartScript

#include "app/startscript.h"

namespace StartScript {

bool available() {
    return false;
}

void run(MDIChild1 *firstWindow, const QString &path) {
    // Nothing runs scripts in this build; main() refuses --script before this.
    Q_UNUSED(firstWindow);
    Q_UNUSED(path);
}

} // namespace StartScript

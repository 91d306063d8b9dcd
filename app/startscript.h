#pragma once

#include <QString>

class MDIChild1;

// A script named on the command line (--script FILE): run() starts it in the
// first port window once it is open, as Options/Run Script… does after its
// file dialog; the start-up calls it once, with that window. available() says
// whether this build runs scripts (main() refuses --script where it does not).
namespace StartScript {

bool available();
void run(MDIChild1 *firstWindow, const QString &path);

} // namespace StartScript

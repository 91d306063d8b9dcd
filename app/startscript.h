#pragma once

#include <QString>

class MDIChild1;

// A script named on the command line (--script FILE). Scripts are not part of
// this build yet: available() is false, and the program refuses --script on
// the terminal before it opens anything. Where they are, run() starts the
// script in the first port window once it is open, as Options/Run Script…
// would; the start-up calls it once, with that window.
namespace StartScript {

bool available();
void run(MDIChild1 *firstWindow, const QString &path);

} // namespace StartScript

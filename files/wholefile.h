#pragma once

#include "serial/base/outcome.h"
#include <QByteArray>

#include <QString>

// Saving a whole file under a name the user gave (Save As). Every call here
// may block on a hung file system: call them off the GUI thread.
namespace UserFile {

struct SaveTarget {
    QString path;        // the name that will be written
    bool exists = false; // a regular file is there and would be replaced
};

// Where a save under `path` goes: `suffix` (".txt") is added to a name that
// has none and does not exist. Only looked at, never opened. Fails when the
// name must not be written (not a regular file).
Outcome<SaveTarget> saveTarget(const QString &path, const QString &suffix);

// Makes bytes the whole content of path through a temporary file beside it
// that is renamed over it: the target itself is never opened, so whatever
// took its place meanwhile (a FIFO, a device) is replaced, not written into.
// A name that is not a regular file is refused ("cannot write <path>: ...",
// "<path> is not a regular file (...)").
Outcome<void> replaceContent(const QString &path, const QByteArray &bytes);

} // namespace UserFile

#pragma once

#include <QString>
#include <QStringList>

// Where a receive writes: a private folder made inside the folder the user
// chose, which the receiving program runs in, and from which each complete
// file is moved to the chosen folder under the last part of its name. An
// existing file is never overwritten: "name.1", "name.2", ... instead.
// Every call may block on a hung file system: call them off the GUI thread.
namespace ReceiveFolder {

struct Made {
    QString dir; // the private folder, empty on failure
    QString why;
};
// Makes the private folder inside `folder`, which must be a directory.
Made make(const QString &folder);

struct Moved {
    QStringList files; // where they are now
    QString why;       // the first file that could not be moved, if any
};
// Moves every regular file under `privateDir` to `folder`, named after the
// last part of its name or `name` when given (an XMODEM file), then removes
// `privateDir` with whatever is left in it.
Moved moveOut(const QString &privateDir, const QString &folder, const QString &name = {});

// Removes the private folder and what is in it (a failed or cancelled receive).
void discard(const QString &privateDir);

// The first free name of `name` in `folder` at the moment of asking.
QString freeName(const QString &folder, const QString &name, int attempt);

} // namespace ReceiveFolder

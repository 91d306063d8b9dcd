#pragma once

#include "serial/base/outcome.h"

#include <QString>

#include <sys/types.h>

// Files a user names (capture, send file, save as). Such a name may lead
// anywhere: a serial adapter (opening it raises DTR and RTS and resets many
// boards), a FIFO (an open without a writer never returns), a hung network or
// FUSE mount (any call may not return). So:
// - only a regular file is ever opened: an existing name that is anything
//   else is refused from its stat, before any open;
// - the open is non-blocking and without a controlling terminal, and the
//   descriptor is checked again (fstat), so a name swapped for a FIFO or a
//   device meanwhile is refused without hanging;
// - every call here may block on a hung file system: call them off the GUI
//   thread.
namespace UserFile {

// The system's text for an errno value.
QString systemMessage(int errnoValue);

// The kind of error an errno value from open/read/write on a user's file is.
SerialErrorKind fileErrorKind(int errnoValue);

struct Opened {
    int fd = -1;     // owned by the caller; blocking mode once checked
    qint64 size = 0; // of the file as opened
};

// Opens path with `flags` (O_RDONLY, or O_WRONLY with O_CREAT, O_APPEND or
// O_TRUNC) as described above. A new file is made with `mode`. Fails with
// NotARegularFile ("<path> is not a regular file (it is a FIFO)") or the open's
// errno ("cannot open <path>: ...").
Outcome<Opened> openRegular(const QString &path, int flags, mode_t mode = 0644);

// Succeeds for a regular file or a name that does not exist yet; else
// NotARegularFile, from a stat of path.
Outcome<void> regularOrNew(const QString &path);

} // namespace UserFile

/*
 * Turns errno values into messages and error kinds, and opens user-named paths only when they are
 * regular files. regularOrNew stats the name and refuses any existing name that is not a regular
 * file. openRegular calls it first, then opens non-blocking and without a controlling terminal,
 * retrying on EINTR. It checks the descriptor again with fstat and hands it back in blocking mode
 * with the size seen then.
 */
#include "files/userfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UserFile {

QString systemMessage(int errnoValue) {
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

// A path through a plain file (ENOTDIR) counts as NotFound, like a missing one; any unlisted
// value, such as ENOSPC, becomes Io.
SerialErrorKind fileErrorKind(int errnoValue) {
    switch (errnoValue) {
    case ENOENT:
    case ENOTDIR:
        return SerialErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return SerialErrorKind::PermissionDenied;
    default:
        return SerialErrorKind::Io;
    }
}

namespace {

SerialError notRegular(const QString &path, mode_t mode) {
    // A mode outside these five gets the message without the parenthesis.
    const char *kind = S_ISCHR(mode)    ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISDIR(mode)  ? "a folder"
                                        : nullptr;
    return makeError(
        SerialErrorKind::NotARegularFile, path,
        kind ? QStringLiteral("%1 is not a regular file (it is %2)").arg(path, QLatin1String(kind))
             : path + QStringLiteral(" is not a regular file"));
}

} // namespace

Outcome<void> regularOrNew(const QString &path) {
    struct stat st {};
    // A failing stat passes, so a new name, and also one that cannot be looked at, goes on to the
    // open, which then reports its own errno.
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return notRegular(path, st.st_mode);
    return {};
}

Outcome<Opened> openRegular(const QString &path, int flags, mode_t mode) {
    // Refused before the open: opening a device is itself what must not happen.
    if (Outcome<void> regular = regularOrNew(path); !regular)
        return regular.error();
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(native.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is saved before fileErrorKind and systemMessage run, since the later calls may
        // change it.
        const int e = errno;
        return makeError(fileErrorKind(e), path,
                         QStringLiteral("cannot open %1: %2").arg(path, systemMessage(e)), e);
    }
    struct stat st {};
    // If fstat itself fails, st stays zeroed, so notRegular gets mode 0 and gives the plain
    // message; the descriptor is closed first either way.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return notRegular(path, st.st_mode);
    }
    // A regular file ignores O_NONBLOCK; cleared so that nobody relies on it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Opened{fd, st.st_size};
}

} // namespace UserFile

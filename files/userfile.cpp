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

namespace {

QString notRegular(const QString &path, mode_t mode) {
    const char *kind = S_ISCHR(mode)    ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISDIR(mode)  ? "a folder"
                                        : nullptr;
    if (!kind)
        return QStringLiteral("%1 is not a regular file").arg(path);
    return QStringLiteral("%1 is not a regular file (it is %2)").arg(path, QLatin1String(kind));
}

} // namespace

QString refusal(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return notRegular(path, st.st_mode);
    return QString();
}

Opened openRegular(const QString &path, int flags, mode_t mode) {
    Opened r;
    // Refused before the open: opening a device is itself what must not happen.
    if (QString why = refusal(path); !why.isEmpty()) {
        r.why = why;
        return r;
    }
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(native.constData(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        r.why = QStringLiteral("cannot open %1: %2").arg(path, systemMessage(errno));
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.why = notRegular(path, st.st_mode);
        ::close(fd);
        return r;
    }
    // A regular file ignores O_NONBLOCK; cleared so that nobody relies on it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    r.fd = fd;
    r.size = st.st_size;
    return r;
}

} // namespace UserFile

// Opening a tty: the lock file, an exclusive descriptor, the original settings
// saved, raw 8-bit with the wanted line block, low latency asked for.
#include "files/pathlook.h"
#include "serial/device/ttydevice.h"
#include "serial/device/ttysys.h"
#include "serial/ports/portmap.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TtySys;

namespace {

SerialErrorKind kindForOpenErrno(int e) {
    switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return SerialErrorKind::NotFound;
    case EBUSY:
    case EWOULDBLOCK:
        return SerialErrorKind::Busy;
    case EACCES:
    case EPERM:
    case EROFS:
        return SerialErrorKind::PermissionDenied;
    default:
        return SerialErrorKind::Io;
    }
}

} // namespace

Outcome<void> TtyDevice::openNow(const LineSettings &settings) {
    close();
    if (Outcome<void> usable = validate(settings); !usable)
        return usable;
    const Outcome<int> fd = openExclusive();
    if (!fd)
        return fd.error();
    return setUp(fd.value(), settings);
}

// Raw 8-bit with the wanted line block on a descriptor that is ours alone.
Outcome<void> TtyDevice::setUp(int fd, const LineSettings &settings) {
    auto giveUp = [&](SerialErrorKind kind, int e, const QString &what) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lock_.release();
        return fail(kind, e, what);
    };
    Saved original;
    if (!save(fd, &original)) {
        const int e = errno;
        return giveUp(SerialErrorKind::Io, e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    ::ioctl(fd, TIOCEXCL);

    termios raw = original.t;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= ~tcflag_t(CRTSCTS);
    raw.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    // VMIN 1 with O_NONBLOCK: no data is EAGAIN, and a read of 0 really means gone.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (Outcome<void> set = applyAndVerify(fd, raw, settings, original); !set) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lock_.release();
        return set;
    }

    fd_ = fd;
    original_ = original.t;
    originalRate_ = original.rate;
    askLowLatency();
    haveOriginal_ = true;
    rememberOpen(this);
    readBuf_.reset(new char[kReadChunk]);
    inputPaused_ = false;
    probeModemControl();
    startNotifiers();
    return {};
}

Outcome<int> TtyDevice::openDescriptor() {
    const QByteArray native = QFile::encodeName(path_);
    int fd = -1;
    do {
        fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        lock_.release();
        return fail(kindForOpenErrno(e), e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    return fd;
}

// The lock file, the descriptor (non-blocking, no controlling tty), the check
// that nobody holds the device exclusively, and flock. Returns the descriptor,
// or fails with everything released. A device another process has set
// exclusive that opened all the same (root walks past TIOCEXCL) fails as busy
// with the lock file kept and exclusiveSeen_ set: only a look through every
// process tells whether its setter still holds it.
Outcome<int> TtyDevice::openExclusive() {
    exclusiveSeen_ = false;
    // A path on a hung mount would hold this thread for as long as it hangs.
    const PathLook::Stat look = PathLook::stat(path_);
    if (!look.answered)
        return fail(SerialErrorKind::Io, ETIMEDOUT, PathLook::noAnswer(path_));
    if (look.error != 0) {
        const int e = look.error;
        return fail(kindForOpenErrno(e), e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    if (const QString why = PortMap::notAPort(path_); !why.isEmpty())
        return fail(SerialErrorKind::NotATty, ENOTTY, why);
    if (Outcome<void> locked = lock_.acquire(path_); !locked)
        return locked.error();
    const Outcome<int> fd = openDescriptor();
    if (!fd)
        return fd;
    if (!::isatty(fd.value())) {
        ::close(fd.value());
        lock_.release();
        return fail(SerialErrorKind::NotATty, ENOTTY,
                    QStringLiteral("%1 is not a terminal device").arg(path_));
    }
    // TIOCEXCL does not keep root out, so look before claiming.
    // The flag outlives its setter while anything (a pty master) keeps the tty alive:
    // only someone who still has the device open makes it busy.
    int excl = 0;
    if (::ioctl(fd.value(), TIOCGEXCL, &excl) == 0 && excl) {
        ::close(fd.value()); // ours would be found too
        exclusiveSeen_ = true;
        return fail(SerialErrorKind::Busy, EBUSY,
                    QStringLiteral("%1 is in exclusive use by another program").arg(path_));
    }
    return claim(fd.value());
}

// Nobody holds a device that was left exclusive: ours now.
Outcome<int> TtyDevice::claimLeftExclusive() {
    const Outcome<int> fd = openDescriptor();
    if (!fd)
        return fd;
    ::ioctl(fd.value(), TIOCNXCL);
    return claim(fd.value());
}

Outcome<int> TtyDevice::claim(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        lock_.release();
        if (e == EWOULDBLOCK)
            return fail(SerialErrorKind::Busy, EBUSY,
                        QStringLiteral("%1 is in use by another program").arg(path_));
        return fail(SerialErrorKind::Io, e, QStringLiteral("%1: lock: %2").arg(path_, sysText(e)));
    }
    return fd;
}

// USB-serial adapters batch input (an FTDI chip waits up to 16 ms before it sends),
// which would hold bytes back from the screen for a frame or more: ask the driver to
// pass them on at once. Devices without the setting (a pty answers ENOTTY) are left
// as they are.
void TtyDevice::askLowLatency() {
    lowLatencySet_ = false;
    serial_struct ss{};
    if (::ioctl(fd_, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY))
        return;
    ss.flags |= ASYNC_LOW_LATENCY;
    lowLatencySet_ = ::ioctl(fd_, TIOCSSERIAL, &ss) == 0;
}

void TtyDevice::giveBackLatency() {
    if (!lowLatencySet_)
        return;
    lowLatencySet_ = false;
    serial_struct ss{};
    if (::ioctl(fd_, TIOCGSERIAL, &ss) != 0)
        return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd_, TIOCSSERIAL, &ss);
}

// Opening a tty: the lock file, an exclusive descriptor, the original settings
// saved, raw 8-bit with the wanted line block, low latency asked for.
#include "serial/device/ttydevice.h"
#include "files/pathlook.h"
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

bool TtyDevice::openNow(const LineSettings &settings, SerialError *err) {
    close();
    if (err)
        *err = SerialError{};
    if (!validate(settings, err))
        return false;
    const int fd = openExclusive(err);
    return fd >= 0 && setUp(fd, settings, err);
}

// Raw 8-bit with the wanted line block on a descriptor that is ours alone.
bool TtyDevice::setUp(int fd, const LineSettings &settings, SerialError *err) {
    auto giveUp = [&](SerialErrorKind kind, int e, const QString &what) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lock_.release();
        return fail(err, kind, e, what);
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
    if (!applyAndVerify(fd, raw, settings, original, err)) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        lock_.release();
        return false;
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
    return true;
}

int TtyDevice::openDescriptor(SerialError *err) {
    const QByteArray native = QFile::encodeName(path_);
    int fd = -1;
    do {
        fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        lock_.release();
        fail(err, kindForOpenErrno(e), e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    return fd;
}

// The lock file, the descriptor (non-blocking, no controlling tty), the check
// that nobody holds the device exclusively, and flock. Returns the descriptor,
// or -1 with everything released and the cause in *err. A device another
// process has set exclusive that opened all the same (root walks past
// TIOCEXCL) is -1 with the lock file kept and exclusiveSeen_ set: only a look
// through every process tells whether its setter still holds it.
int TtyDevice::openExclusive(SerialError *err) {
    exclusiveSeen_ = false;
    // A path on a hung mount would hold this thread for as long as it hangs.
    const PathLook::Stat look = PathLook::stat(path_);
    if (!look.answered) {
        fail(err, SerialErrorKind::Io, ETIMEDOUT, PathLook::noAnswer(path_));
        return -1;
    }
    if (look.error != 0) {
        const int e = look.error;
        fail(err, kindForOpenErrno(e), e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
        return -1;
    }
    if (const QString why = PortMap::notAPort(path_); !why.isEmpty()) {
        fail(err, SerialErrorKind::NotATty, ENOTTY, why);
        return -1;
    }
    if (!lock_.acquire(path_, err)) {
        if (err)
            err->device = path_;
        return -1;
    }
    const int fd = openDescriptor(err);
    if (fd < 0)
        return -1;
    if (!::isatty(fd)) {
        ::close(fd);
        lock_.release();
        fail(err, SerialErrorKind::NotATty, ENOTTY,
             QStringLiteral("%1 is not a terminal device").arg(path_));
        return -1;
    }
    // TIOCEXCL does not keep root out, so look before claiming.
    // The flag outlives its setter while anything (a pty master) keeps the tty alive:
    // only someone who still has the device open makes it busy.
    int excl = 0;
    if (::ioctl(fd, TIOCGEXCL, &excl) == 0 && excl) {
        ::close(fd); // ours would be found too
        exclusiveSeen_ = true;
        return -1;
    }
    return claim(fd, err);
}

// Nobody holds a device that was left exclusive: ours now.
int TtyDevice::claimLeftExclusive(SerialError *err) {
    const int fd = openDescriptor(err);
    if (fd < 0)
        return -1;
    ::ioctl(fd, TIOCNXCL);
    return claim(fd, err);
}

int TtyDevice::claim(int fd, SerialError *err) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        lock_.release();
        if (e == EWOULDBLOCK)
            fail(err, SerialErrorKind::Busy, EBUSY,
                 QStringLiteral("%1 is in use by another program").arg(path_));
        else
            fail(err, SerialErrorKind::Io, e,
                 QStringLiteral("%1: lock: %2").arg(path_, sysText(e)));
        return -1;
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

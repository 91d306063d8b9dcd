#include "serial/ttydevice.h"

#include "serial/portholder.h"
#include "serial/portmap.h"
#include "serial/termios2.h"
#include "serial/termiosmap.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/serial.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Shared between the device and its helper thread.
struct ModemWatch {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> unsupported{false};
    QMutex mutex; // guards target
    QObject *target = nullptr;
    std::function<void()> poke; // runs on the target's thread
};

namespace {

constexpr int kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeup = 16; // then let the event loop breathe
constexpr int kENOIOCTLCMD = 515;   // kernel-internal, seen from some drivers

bool noSuchIoctl(int e) {
    return e == ENOTTY || e == EINVAL || e == kENOIOCTLCMD;
}

bool isGoneErrno(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EBADF;
}

int wakeSignal() {
    return SIGRTMIN + 5;
}

void noopHandler(int) {}

void installWakeHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = noopHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the waiting ioctl must return EINTR
        ::sigaction(wakeSignal(), &sa, nullptr);
    });
}

// The kernel driver behind a device node ("ftdi_sio"), from sysfs; empty for a
// pty or anything sysfs does not know.
QString driverOf(const QString &path) {
    const QString tty = QFileInfo(QFileInfo(path).canonicalFilePath()).fileName();
    if (tty.isEmpty())
        return {};
    return QFileInfo(QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(tty))
                         .canonicalFilePath())
        .fileName();
}

// What a driver accepts and reads back but the chip cannot run. ftdi_sio sends
// CS5 to the chip as "0 data bits" (FTDI UARTs have 7 or 8), and below 184 baud
// its divisor overflows the chip's 14 bits and the line runs some other rate.
QString chipCannot(const QString &driver, const LineSettings &s) {
    if (driver != QLatin1String("ftdi_sio"))
        return {};
    if (s.baud < 184)
        return QStringLiteral("an FTDI adapter cannot run %1 baud (184 is its slowest)")
            .arg(s.baud);
    if (s.dataBits < 7)
        return QStringLiteral("an FTDI adapter runs 7 or 8 data bits, not %1").arg(s.dataBits);
    return {};
}

QString sysText(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}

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

// A B constant where one names the rate; otherwise the rate goes through termios2
// after the rest is set, and speed keeps what t had.
bool pickSpeed(quint32 baud, const termios &t, speed_t *speed, bool *viaTermios2) {
    *viaTermios2 = false;
    if (TermiosMap::speedCode(baud, speed))
        return true;
    if (!isStandardRate(baud))
        return false;
    *speed = cfgetospeed(&t);
    *viaTermios2 = true;
    return true;
}

bool setTermios(int fd, const termios &t, quint32 baud, bool viaTermios2) {
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return false;
    return !viaTermios2 || Termios2::setRate(fd, baud);
}

// What the port runs: its termios bits, with the rate as the kernel reports it.
LineSettings running(int fd, const termios &t) {
    LineSettings s = TermiosMap::read(t);
    quint32 rate = 0;
    if (Termios2::outputRate(fd, &rate))
        s.baud = rate;
    return s;
}

// Puts back termios saved earlier, and its rate where no B constant carried it.
void restore(int fd, const termios &t, quint32 rate) {
    ::tcsetattr(fd, TCSANOW, &t);
    quint32 now = 0;
    if (rate && Termios2::outputRate(fd, &now) && now != rate)
        Termios2::setRate(fd, rate);
}

void watchLoop(int fd, std::shared_ptr<ModemWatch> w) {
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, wakeSignal());
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    auto post = [&w] {
        QMutexLocker lock(&w->mutex);
        if (w->target)
            QMetaObject::invokeMethod(w->target, w->poke, Qt::QueuedConnection);
    };
    while (!w->stop.load()) {
        const int r = ::ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG);
        const int e = errno;
        if (w->stop.load())
            break;
        if (r == 0) {
            post();
            continue;
        }
        if (e == EINTR)
            continue;
        if (noSuchIoctl(e))
            w->unsupported.store(true);
        post(); // the device is gone or cannot wait: the owner looks and decides
        break;
    }
    ::close(fd);
    w->finished.store(true);
}

// The open ttys, for restoring them on the way out. Main thread only.
constexpr int kMaxOpen = 64;
TtyDevice *openTtys[kMaxOpen] = {};

void rememberOpen(TtyDevice *dev) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&TtyDevice::restoreAllForExit); });
    for (TtyDevice *&slot : openTtys) {
        if (!slot) {
            slot = dev;
            return;
        }
    }
}

void forgetOpen(TtyDevice *dev) {
    for (TtyDevice *&slot : openTtys) {
        if (slot == dev)
            slot = nullptr;
    }
}

} // namespace

void TtyDevice::restoreAllForExit() {
    for (TtyDevice *&slot : openTtys) {
        if (slot)
            slot->restoreForExit();
        slot = nullptr;
    }
}

void TtyDevice::restoreForExit() {
    if (fd_ < 0)
        return;
    ::tcflush(fd_, TCOFLUSH);
    if (haveOriginal_)
        ::tcsetattr(fd_, TCSANOW, &original_);
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    haveOriginal_ = false;
    lock_.release();
}

TtyDevice::TtyDevice(const QString &path, SerialDeviceSink *sink, QObject *owner)
    : ImmediateDevice(sink), path_(path), ctx_(new QObject(owner)) {}

TtyDevice::~TtyDevice() {
    close();
    delete ctx_;
}

bool TtyDevice::fail(SerialError *err, SerialErrorKind kind, int sysErrno,
                     const QString &what) const {
    if (err) {
        err->kind = kind;
        err->sysErrno = sysErrno;
        err->device = path_;
        err->message = what;
        if (kind == SerialErrorKind::Busy && err->holder.isEmpty())
            err->holder = findPortHolder(path_);
    }
    return false;
}

// The settings as the device must run them, checked once for open and apply.
bool TtyDevice::validate(const LineSettings &settings, SerialError *err) const {
    QString why = unusableReason(settings);
    if (why.isEmpty())
        why = chipCannot(driverOf(path_), settings);
    if (!why.isEmpty())
        return fail(err, SerialErrorKind::Unsupported, 0, QStringLiteral("%1: ").arg(path_) + why);
    return true;
}

bool TtyDevice::openNow(const LineSettings &settings, SerialError *err) {
    close();
    if (err)
        *err = SerialError{};
    if (!validate(settings, err))
        return false;
    const int fd = openExclusive(err);
    if (fd < 0)
        return false;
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

// The lock file, the descriptor (non-blocking, no controlling tty), the check
// that nobody holds the device exclusively, and flock. Returns the descriptor,
// or -1 with everything released and the cause in *err.
int TtyDevice::openExclusive(SerialError *err) {
    const QByteArray native = QFile::encodeName(path_);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        const int e = errno;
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
    auto openDevice = [&] {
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
    };
    auto giveUp = [&](int fd, SerialErrorKind kind, int e, const QString &what) {
        ::close(fd);
        lock_.release();
        fail(err, kind, e, what);
        return -1;
    };
    int fd = openDevice();
    if (fd < 0)
        return -1;
    if (!::isatty(fd))
        return giveUp(fd, SerialErrorKind::NotATty, ENOTTY,
                      QStringLiteral("%1 is not a terminal device").arg(path_));
    // TIOCEXCL does not keep root out, so look before claiming.
    // The flag outlives its setter while anything (a pty master) keeps the tty alive:
    // only someone who still has the device open makes it busy.
    int excl = 0;
    if (::ioctl(fd, TIOCGEXCL, &excl) == 0 && excl) {
        ::close(fd);
        const QString holder = findPortHolder(path_);
        if (!holder.isEmpty()) {
            lock_.release();
            if (err)
                err->holder = holder;
            fail(err, SerialErrorKind::Busy, EBUSY,
                 QStringLiteral("%1 is in exclusive use by %2").arg(path_, holder));
            return -1;
        }
        fd = openDevice();
        if (fd < 0)
            return -1;
        ::ioctl(fd, TIOCNXCL);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK)
            return giveUp(fd, SerialErrorKind::Busy, EBUSY,
                          QStringLiteral("%1 is in use by another program").arg(path_));
        return giveUp(fd, SerialErrorKind::Io, e,
                      QStringLiteral("%1: lock: %2").arg(path_, sysText(e)));
    }
    return fd;
}

bool TtyDevice::save(int fd, Saved *out) {
    if (::tcgetattr(fd, &out->t) != 0)
        return false;
    out->rate = 0;
    Termios2::outputRate(fd, &out->rate);
    return true;
}

// Sets the line block on top of base and reads it back: tcsetattr reports success
// when any part applied. On any difference the port gets restoreTo back.
bool TtyDevice::applyAndVerify(int fd, const termios &base, const LineSettings &wanted,
                               const Saved &restoreTo, SerialError *err) const {
    termios t = base;
    speed_t speed{};
    bool viaTermios2 = false;
    pickSpeed(wanted.baud, t, &speed, &viaTermios2);
    TermiosMap::apply(t, wanted, speed);
    LineSettings expected = TermiosMap::read(t);
    expected.baud = wanted.baud;
    termios back{};
    if (!setTermios(fd, t, wanted.baud, viaTermios2) || ::tcgetattr(fd, &back) != 0) {
        const int e = errno;
        restore(fd, restoreTo.t, restoreTo.rate);
        return fail(
            err, SerialErrorKind::Unsupported, e,
            QStringLiteral("%1: cannot set %2: %3").arg(path_, settingsText(wanted), sysText(e)));
    }
    constexpr tcflag_t kModes = CLOCAL | CREAD | CRTSCTS;
    const LineSettings got = running(fd, back);
    if (got != expected || (back.c_cflag & kModes) != (t.c_cflag & kModes)) {
        restore(fd, restoreTo.t, restoreTo.rate);
        return fail(err, SerialErrorKind::Unsupported, 0,
                    QStringLiteral("%1 does not take %2 (runs %3)")
                        .arg(path_, settingsText(wanted), settingsText(got)));
    }
    return true;
}

// Which modem lines the device has, and whether the kernel can wait on them.
void TtyDevice::probeModemControl() {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
        noModemControl_ = false;
        lastBits_ = bits;
        dtr_ = bits & TIOCM_DTR;
        rts_ = bits & TIOCM_RTS;
        serial_icounter_struct ic{};
        icountWorks_ = ::ioctl(fd_, TIOCGICOUNT, &ic) == 0;
        lastCts_ = ic.cts;
        lastDsr_ = ic.dsr;
        lastDcd_ = ic.dcd;
        if (icountWorks_)
            startModemWatch();
    } else {
        // A pseudo-terminal: no modem lines; DTR and RTS are what was last set.
        noModemControl_ = true;
        dtr_ = true;
        rts_ = true;
    }
}

void TtyDevice::startNotifiers() {
    readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, ctx_);
    QObject::connect(readNotifier_, &QSocketNotifier::activated, ctx_, [this] { onReadable(); });
    writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, ctx_);
    writeNotifier_->setEnabled(false);
    QObject::connect(writeNotifier_, &QSocketNotifier::activated, ctx_, [this] { onWritable(); });
}

void TtyDevice::close() {
    // Notifiers first, so nothing polls the descriptor again.
    for (QSocketNotifier **n : {&readNotifier_, &writeNotifier_}) {
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater(); // may be inside its own activation
            *n = nullptr;
        }
    }
    stopModemWatch();
    if (breakTimer_)
        breakTimer_->stop();
    if (fd_ >= 0 && breakPhase_ == BreakPhase::On)
        ::ioctl(fd_, TIOCCBRK);
    breakPhase_ = BreakPhase::None;
    if (fd_ >= 0) {
        // Closing a tty waits for pending output; drop it unless it is gone in a blink.
        int pending = 0;
        bool flush = !out_.isEmpty();
        if (::ioctl(fd_, TIOCOUTQ, &pending) == 0 && pending > 0 && haveOriginal_) {
            termios t{};
            const LineSettings s = ::tcgetattr(fd_, &t) == 0 ? running(fd_, t) : LineSettings{};
            const double seconds = double(pending) * 12.0 / double(qMax<quint32>(s.baud, 50));
            flush = flush || seconds > 0.05;
        }
        if (flush)
            ::tcflush(fd_, TCOFLUSH);
        if (haveOriginal_) {
            restore(fd_, original_, originalRate_);
            giveBackLatency();
        }
        ::ioctl(fd_, TIOCNXCL);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
        forgetOpen(this);
    }
    haveOriginal_ = false;
    out_.clear();
    lock_.release();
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

void TtyDevice::vanish(int e, const char *what) {
    if (fd_ < 0)
        return;
    haveOriginal_ = false; // nothing to restore on a dead device
    close();
    SerialError why;
    why.kind = SerialErrorKind::Gone;
    why.sysErrno = e;
    why.device = path_;
    why.message =
        e ? QStringLiteral("%1 vanished (%2: %3)").arg(path_, QLatin1String(what), sysText(e))
          : QStringLiteral("%1 vanished (%2)").arg(path_, QLatin1String(what));
    sink_->deviceGone(why);
}

void TtyDevice::onReadable() {
    for (int i = 0; i < kReadsPerWakeup && fd_ >= 0 && !inputPaused_; ++i) {
        const ssize_t n = ::read(fd_, readBuf_.get(), kReadChunk);
        if (n > 0) {
            sink_->deviceReceived(readBuf_.get(), n);
            continue;
        }
        if (n == 0)
            return vanish(0, "end of file");
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN)
            return;
        return vanish(e, "read");
    }
}

void TtyDevice::onWritable() {
    const bool had = !out_.isEmpty();
    while (fd_ >= 0 && !out_.isEmpty() && breakPhase_ != BreakPhase::On) {
        qsizetype chunk = out_.headSize();
        if (breakPhase_ == BreakPhase::Waiting) { // what came after the break waits
            if (beforeBreak_ == 0)
                break;
            chunk = qMin(chunk, beforeBreak_);
        }
        const ssize_t n = ::write(fd_, out_.head(), size_t(chunk));
        if (n > 0) {
            out_.consume(n);
            if (breakPhase_ == BreakPhase::Waiting)
                beforeBreak_ -= n;
            continue;
        }
        const int e = errno;
        if (n < 0 && e == EINTR)
            continue;
        if (n < 0 && e == EAGAIN)
            break;
        return vanish(n < 0 ? e : 0, "write");
    }
    if (writeNotifier_)
        writeNotifier_->setEnabled(!out_.isEmpty() && breakPhase_ == BreakPhase::None);
    if (breakPhase_ == BreakPhase::Waiting && beforeBreak_ == 0)
        stepBreak();
    if (had && out_.isEmpty() && fd_ >= 0)
        sink_->deviceDrained();
}

qsizetype TtyDevice::write(const QByteArray &bytes) {
    if (fd_ < 0)
        return 0;
    const qsizetype take = out_.appendBounded(bytes);
    if (take > 0)
        writeNotifier_->setEnabled(true);
    return take;
}

qsizetype TtyDevice::queued() const {
    if (fd_ < 0)
        return 0;
    int driver = 0;
    if (::ioctl(fd_, TIOCOUTQ, &driver) != 0 || driver < 0)
        driver = 0;
    return out_.size() + driver;
}

bool TtyDevice::readSettings(LineSettings &out, SerialError *err) const {
    termios t{};
    if (fd_ < 0)
        return fail(err, SerialErrorKind::NotOpen, 0, QStringLiteral("%1 is not open").arg(path_));
    if (::tcgetattr(fd_, &t) != 0) {
        const int e = errno;
        return fail(err, SerialErrorKind::Io, e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    out = running(fd_, t);
    return true;
}

bool TtyDevice::applyNow(const LineSettings &in, SerialError *err) {
    if (fd_ < 0)
        return fail(err, SerialErrorKind::NotOpen, 0, QStringLiteral("%1 is not open").arg(path_));
    if (!validate(in, err))
        return false;
    Saved before;
    if (!save(fd_, &before)) {
        const int e = errno;
        return fail(err, SerialErrorKind::Io, e, QStringLiteral("%1: %2").arg(path_, sysText(e)));
    }
    return applyAndVerify(fd_, before.t, in, before, err); // refused: the port keeps what it ran
}

ModemLines TtyDevice::lines() const {
    ModemLines l;
    l.dtr = dtr_;
    l.rts = rts_;
    if (fd_ < 0 || noModemControl_)
        return l;
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) == 0) {
        l.cd = bits & TIOCM_CD;
        l.cts = bits & TIOCM_CTS;
        l.dsr = bits & TIOCM_DSR;
    }
    return l;
}

bool TtyDevice::setLine(int bit, bool on) {
    if (fd_ < 0 || noModemControl_)
        return true;
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0)
        return true;
    if (noSuchIoctl(errno)) {
        noModemControl_ = true;
        return true;
    }
    return false;
}

void TtyDevice::setDtr(bool on) {
    if (setLine(TIOCM_DTR, on))
        dtr_ = on;
}

void TtyDevice::setRts(bool on) {
    if (setLine(TIOCM_RTS, on))
        rts_ = on;
}

bool TtyDevice::modemChangesNotified() const {
    if (noModemControl_)
        return true; // lines that cannot change need no polling
    return icountWorks_ && watch_ && !watch_->unsupported.load();
}

void TtyDevice::setInputPaused(bool paused) {
    inputPaused_ = paused;
    if (readNotifier_)
        readNotifier_->setEnabled(!paused);
    if (!paused && fd_ >= 0)
        QMetaObject::invokeMethod(
            ctx_, [this] { onReadable(); }, Qt::QueuedConnection);
}

void TtyDevice::onModemPoke() {
    if (fd_ < 0)
        return;
    if (watch_ && watch_->finished.load() && !watch_->unsupported.load()) {
        // The wait ended with an error: see whether the device is still there.
        int bits = 0;
        if (::ioctl(fd_, TIOCMGET, &bits) != 0 && isGoneErrno(errno))
            return vanish(errno, "modem status");
    }
    bool cts = false, dsr = false, dcd = false;
    serial_icounter_struct ic{};
    int bits = 0;
    const bool haveBits = ::ioctl(fd_, TIOCMGET, &bits) == 0;
    if (icountWorks_ && ::ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
        cts = ic.cts != lastCts_;
        dsr = ic.dsr != lastDsr_;
        dcd = ic.dcd != lastDcd_;
        lastCts_ = ic.cts;
        lastDsr_ = ic.dsr;
        lastDcd_ = ic.dcd;
    }
    if (haveBits) {
        const int changed = bits ^ lastBits_;
        cts = cts || (changed & TIOCM_CTS);
        dsr = dsr || (changed & TIOCM_DSR);
        dcd = dcd || (changed & TIOCM_CD);
        lastBits_ = bits;
    }
    if (cts)
        sink_->deviceModemEvent(ModemSignal::Cts);
    if (dsr)
        sink_->deviceModemEvent(ModemSignal::Dsr);
    if (dcd)
        sink_->deviceModemEvent(ModemSignal::Cd);
}

void TtyDevice::startModemWatch() {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); // the thread owns its own descriptor
    if (fd < 0)
        return;
    installWakeHandler();
    watch_ = std::make_shared<ModemWatch>();
    watch_->target = ctx_;
    watch_->poke = [this] { onModemPoke(); };
    watchThread_ = std::thread(watchLoop, fd, watch_);
}

void TtyDevice::stopModemWatch() {
    if (!watch_)
        return;
    {
        QMutexLocker lock(&watch_->mutex);
        watch_->target = nullptr;
    }
    watch_->stop.store(true);
    // The signal may land just before the ioctl starts waiting: repeat until it is out.
    const pthread_t tid = watchThread_.native_handle();
    for (int i = 0; i < 2000 && !watch_->finished.load(); ++i) {
        pthread_kill(tid, wakeSignal());
        timespec ts{0, 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
    if (watch_->finished.load())
        watchThread_.join();
    else
        watchThread_.detach(); // a driver that ignores signals; it closes its own descriptor
    watch_.reset();
}

QString TtyDevice::breakUnsupported() const {
    if (fd_ < 0)
        return QStringLiteral("the port is not open");
    struct stat st {};
    // A pty takes TIOCSBRK and does nothing: there is no line to hold.
    if (::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) &&
        ((major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143) || major(st.st_rdev) == 3))
        return QStringLiteral("%1 is a pseudo-terminal, which has no line to hold in break")
            .arg(path_);
    return noBreak_;
}

bool TtyDevice::sendBreak(SerialError *err) {
    if (fd_ < 0)
        return fail(err, SerialErrorKind::NotOpen, 0, breakUnsupported());
    if (const QString why = breakUnsupported(); !why.isEmpty())
        return fail(err, SerialErrorKind::Unsupported, 0, why);
    if (breakPhase_ != BreakPhase::None)
        return true;
    if (!breakTimer_) {
        breakTimer_ = new QTimer(ctx_);
        breakTimer_->setSingleShot(true);
        QObject::connect(breakTimer_, &QTimer::timeout, ctx_, [this] { stepBreak(); });
    }
    breakPhase_ = BreakPhase::Waiting;
    beforeBreak_ = out_.size();
    if (beforeBreak_ > 0)
        writeNotifier_->setEnabled(true);
    else
        stepBreak();
    return true;
}

void TtyDevice::stepBreak() {
    if (fd_ < 0)
        return;
    if (breakPhase_ == BreakPhase::On) {
        ::ioctl(fd_, TIOCCBRK);
        breakPhase_ = BreakPhase::None;
        if (writeNotifier_ && !out_.isEmpty())
            writeNotifier_->setEnabled(true);
        return;
    }
    if (breakPhase_ != BreakPhase::Waiting || beforeBreak_ > 0)
        return;
    // The driver's buffer must be empty too: TIOCSBRK waits for it to drain.
    int driver = 0;
    if (::ioctl(fd_, TIOCOUTQ, &driver) == 0 && driver > 0) {
        breakTimer_->start(5);
        return;
    }
    if (::ioctl(fd_, TIOCSBRK) != 0) {
        noBreak_ = QStringLiteral("%1 cannot send a break: %2").arg(path_, sysText(errno));
        breakPhase_ = BreakPhase::None;
        if (writeNotifier_ && !out_.isEmpty())
            writeNotifier_->setEnabled(true);
        return;
    }
    breakPhase_ = BreakPhase::On;
    breakTimer_->start(kBreakMs);
}

/*
 * Manages the life of an open tty descriptor and its data path. Reads go from a read notifier
 * straight to the sink. Writes queue in out_ and leave through a write notifier that is enabled
 * only while bytes wait, and they are held back around a break. close() takes the device apart in
 * order: notifiers, break, pending output, original settings, exclusivity and locks. A fixed table
 * of open devices lets an atexit hook restore them when the process ends without unwinding.
 */
#include "serial/device/ttydevice.h"

#include "serial/device/ttysys.h"
#include "serial/ownership/holderlook.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace TtySys;

namespace {

constexpr int kReadsPerWakeup = 16;      // then let the event loop breathe
constexpr qsizetype kWriteAtOnce = 4096; // see write()

// Slots for restoreAllForExit(); once every slot is taken, a further device is not recorded and is
// left as it is at exit.
constexpr int kMaxOpen = 64;
TtyDevice *openTtys[kMaxOpen] = {};

} // namespace

void TtySys::rememberOpen(TtyDevice *dev) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(&TtyDevice::restoreAllForExit); });
    for (TtyDevice *&slot : openTtys) {
        if (!slot) {
            slot = dev;
            return;
        }
    }
}

void TtySys::forgetOpen(TtyDevice *dev) {
    for (TtyDevice *&slot : openTtys) {
        if (slot == dev)
            slot = nullptr;
    }
}

void TtyDevice::restoreAllForExit() {
    for (TtyDevice *&slot : openTtys) {
        if (slot)
            slot->restoreForExit();
        slot = nullptr;
    }
}

// Pending output is discarded, then the settings, exclusivity, flock and UUCP lock are given back;
// the descriptor itself stays open.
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
    // Deleting ctx_ also deletes the notifiers and break timer parented to it, along with the
    // lambdas bound to it.
    delete ctx_;
}

SerialError TtyDevice::fail(SerialErrorKind kind, int sysErrno, const QString &what) const {
    return makeError(kind, path_, what, sysErrno);
}

void TtyDevice::startNotifiers() {
    readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, ctx_);
    QObject::connect(readNotifier_, &QSocketNotifier::activated, ctx_, [this] { onReadable(); });
    writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, ctx_);
    // Starts disabled and is enabled only while out_ holds bytes, because a write notifier on a
    // writable descriptor fires on every pass of the event loop.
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
    watch_.stop();
    if (holderLook_) { // asked no more: its answer goes unheard
        holderLook_->disconnect(ctx_);
        holderLook_->deleteLater();
        holderLook_ = nullptr;
    }
    if (breakTimer_)
        breakTimer_->stop();
    if (fd_ >= 0 && breakPhase_ == BreakPhase::On)
        ::ioctl(fd_, TIOCCBRK);
    breakPhase_ = BreakPhase::None;
    if (fd_ >= 0) {
        // Closing a tty waits for pending output; drop it unless it is gone in a blink.
        int pending = 0;
        bool flush = !out_.isEmpty();
        // Example: 600 bytes in the driver at 115200 baud take 600*12/115200 = 0.0625 s, which is
        // over the 0.05 s limit, so they are flushed. At 9600, 40 bytes take exactly 0.05 s and
        // still drain. Twelve bits per byte covers start, 8 data, parity and 2 stop bits, and the
        // rate is floored at 50.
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
    // At most 16 reads per wakeup, with EINTR retries counting toward them. The loop also stops
    // once input is paused or the device has vanished.
    for (int i = 0; i < kReadsPerWakeup && fd_ >= 0 && !inputPaused_; ++i) {
        const ssize_t n = ::read(fd_, readBuf_.get(), kReadChunk);
        if (n > 0) {
            sink_->deviceReceived(readBuf_.get(), n);
            continue;
        }
        // End of file on a tty is handled as the device having vanished.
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
            // Only the bytes queued before the break may go, so the break falls between them and
            // what was written after it.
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
        // Any other error, or a write that took nothing, is treated as the device vanishing.
        return vanish(n < 0 ? e : 0, "write");
    }
    // Kept off during a break; stepBreak() turns it back on when the break ends.
    if (writeNotifier_)
        writeNotifier_->setEnabled(!out_.isEmpty() && breakPhase_ == BreakPhase::None);
    if (breakPhase_ == BreakPhase::Waiting && beforeBreak_ == 0)
        stepBreak();
    // Reported only when this call emptied a queue that held bytes and the device is still open
    // after the writes.
    if (had && out_.isEmpty() && fd_ >= 0)
        sink_->deviceDrained();
}

qsizetype TtyDevice::write(const QByteArray &bytes) {
    if (fd_ < 0)
        return 0;
    // While a break is waiting or on, new bytes must queue behind it, so the line does not count
    // as idle.
    const bool idle = out_.isEmpty() && breakPhase_ == BreakPhase::None;
    const qsizetype take = out_.appendBounded(bytes);
    if (take <= 0)
        return take;
    // A short write to an idle line leaves at once (the descriptor does not
    // block): a typed key or a script's answer to a prompt does not wait for
    // the echo's repaint and the event loop's next pass. Longer ones, and
    // what the driver does not take, go as the notifier says.
    if (idle && take <= kWriteAtOnce)
        onWritable();
    else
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

void TtyDevice::setInputPaused(bool paused) {
    inputPaused_ = paused;
    if (readNotifier_)
        readNotifier_->setEnabled(!paused);
    // Bytes that arrived while input was paused are read from the event loop rather than inside
    // this call, as the sink contract requires.
    if (!paused && fd_ >= 0)
        QMetaObject::invokeMethod(
            ctx_, [this] { onReadable(); }, Qt::QueuedConnection);
}

// A break on a tty: held for kBreakMs once the bytes queued before it have left,
// from a timer, so the UI thread never waits in tcsendbreak.
#include "serial/device/ttydevice.h"
#include "serial/device/ttysys.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace TtySys;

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

Outcome<void> TtyDevice::sendBreak() {
    if (fd_ < 0)
        return fail(SerialErrorKind::NotOpen, 0, breakUnsupported());
    if (const QString why = breakUnsupported(); !why.isEmpty())
        return fail(SerialErrorKind::Unsupported, 0, why);
    if (breakPhase_ != BreakPhase::None)
        return {};
    if (!breakTimer_) {
        breakTimer_ = new QTimer(ctx_);
        breakTimer_->setSingleShot(true);
        breakTimer_->setTimerType(Qt::PreciseTimer); // a coarse timer may end a break 5 % early
        QObject::connect(breakTimer_, &QTimer::timeout, ctx_, [this] { stepBreak(); });
    }
    breakPhase_ = BreakPhase::Waiting;
    beforeBreak_ = out_.size();
    if (beforeBreak_ > 0)
        writeNotifier_->setEnabled(true);
    else
        stepBreak();
    return {};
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

// Who holds a device another program has: looked for beside the GUI thread,
// the open answered when that is known.
#include "serial/device/ttydevice.h"
#include "serial/device/ttysys.h"
#include "serial/ownership/holderlook.h"

#include <cerrno>

// Tries the open at once and tells the sink on success. On failure, a device found set exclusive
// starts a look that decides whether the open goes ahead, and a busy refusal without a holder's
// name starts a look that only adds the name. Anything else is reported straight away.
void TtyDevice::open(const LineSettings &settings) {
    const Outcome<void> opened = openNow(settings);
    if (opened) {
        sink_->deviceOpened();
        return;
    }
    const SerialError &err = opened.error();
    // openExclusive kept the lock file here, so the look's answer decides whether the lock is
    // released or the device is claimed.
    if (exclusiveSeen_) {
        look_ = Look{};
        look_.decides = true;
        look_.settings = settings;
        lookForHolder(kExclusiveLookMs);
        return;
    }
    // The refusal stands either way; the look only fills in err.holder.
    if (err.kind == SerialErrorKind::Busy && err.holder.isEmpty()) {
        look_ = Look{};
        look_.refusal = err;
        lookForHolder(kHolderNameMs);
        return;
    }
    sink_->deviceOpenFailed(err);
}

// Replaces holderLook_, whose answer arrives on ctx_'s thread. The look is deleted later because
// the lambda runs inside its own signal.
void TtyDevice::lookForHolder(int boundMs) {
    holderLook_ = new HolderLook(path_, boundMs, ctx_);
    QObject::connect(holderLook_, &HolderLook::answered, ctx_,
                     [this](bool known, const QString &who) {
                         holderLook_->deleteLater();
                         holderLook_ = nullptr;
                         // An unknown answer becomes nullopt, so holderLooked can tell a look that
                         // did not end from one that found nobody.
                         holderLooked(known ? std::optional<QString>(who) : std::nullopt);
                     });
}

// who: the holder, empty when nobody was found, unset when the look did not end.
void TtyDevice::holderLooked(const std::optional<QString> &who) {
    // A look that only names the holder reports the saved refusal, with an empty name when nobody
    // was found.
    if (!look_.decides) {
        SerialError err = look_.refusal;
        err.holder = who.value_or(QString());
        sink_->deviceOpenFailed(err);
        return;
    }
    // A holder, or a look that did not end, leaves the device busy, and the lock file that
    // openExclusive kept is let go. Only an empty answer means the flag outlived its setter, so
    // the device is taken.
    if (!who || !who->isEmpty()) {
        lock_.release();
        const QString holder = who.value_or(QString());
        SerialError err =
            fail(SerialErrorKind::Busy, EBUSY,
                 holder.isEmpty()
                     ? QStringLiteral("%1 is in exclusive use by another program").arg(path_)
                     : QStringLiteral("%1 is in exclusive use by %2").arg(path_, holder));
        err.holder = holder;
        sink_->deviceOpenFailed(err);
        return;
    }
    const Outcome<int> fd = claimLeftExclusive();
    if (!fd)
        return sink_->deviceOpenFailed(fd.error());
    if (const Outcome<void> set = setUp(fd.value(), look_.settings))
        sink_->deviceOpened();
    else
        sink_->deviceOpenFailed(set.error());
}

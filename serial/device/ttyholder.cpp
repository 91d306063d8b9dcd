// Who holds a device another program has: looked for beside the GUI thread,
// the open answered when that is known.
#include "serial/device/ttydevice.h"
#include "serial/device/ttysys.h"
#include "serial/ownership/holderlook.h"

#include <cerrno>

void TtyDevice::open(const LineSettings &settings) {
    SerialError err;
    if (openNow(settings, &err)) {
        sink_->deviceOpened();
        return;
    }
    if (exclusiveSeen_) {
        look_ = Look{};
        look_.decides = true;
        look_.settings = settings;
        lookForHolder(kExclusiveLookMs);
        return;
    }
    if (err.kind == SerialErrorKind::Busy && err.holder.isEmpty()) {
        look_ = Look{};
        look_.refusal = err;
        lookForHolder(kHolderNameMs);
        return;
    }
    sink_->deviceOpenFailed(err);
}

void TtyDevice::lookForHolder(int boundMs) {
    holderLook_ = new HolderLook(path_, boundMs, ctx_);
    QObject::connect(holderLook_, &HolderLook::answered, ctx_,
                     [this](bool known, const QString &who) {
                         holderLook_->deleteLater();
                         holderLook_ = nullptr;
                         holderLooked(known ? std::optional<QString>(who) : std::nullopt);
                     });
}

// who: the holder, empty when nobody was found, unset when the look did not end.
void TtyDevice::holderLooked(const std::optional<QString> &who) {
    SerialError err;
    if (!look_.decides) {
        err = look_.refusal;
        err.holder = who.value_or(QString());
        sink_->deviceOpenFailed(err);
        return;
    }
    if (!who || !who->isEmpty()) {
        lock_.release();
        err.holder = who.value_or(QString());
        fail(&err, SerialErrorKind::Busy, EBUSY,
             err.holder.isEmpty()
                 ? QStringLiteral("%1 is in exclusive use by another program").arg(path_)
                 : QStringLiteral("%1 is in exclusive use by %2").arg(path_, err.holder));
        sink_->deviceOpenFailed(err);
        return;
    }
    const int fd = claimLeftExclusive(&err);
    if (fd >= 0 && setUp(fd, look_.settings, &err))
        sink_->deviceOpened();
    else
        sink_->deviceOpenFailed(err);
}

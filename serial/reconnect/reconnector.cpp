#include "serial/reconnect/reconnector.h"

#include "serial/reconnect/devicewatch.h"

#include <algorithm>

int Backoff::delayAfter(int failures) const {
    qint64 d = firstMs;
    for (int i = 1; i < failures && d < capMs; ++i)
        d *= 2;
    return int(std::min<qint64>(d, capMs));
}

Reconnector::Reconnector(const DeviceAddress &address, const DeviceIdentity &identity,
                         QObject *parent)
    : QObject(parent), address_(address), identity_(identity) {
    clock_.start();
    now_ = [this] { return clock_.elapsed(); };
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &Reconnector::tryNow);
}

Reconnector::~Reconnector() {
    stop();
}

void Reconnector::start() {
    stop();
    active_ = true;
    if (address_.kind == DeviceAddress::Kind::Tty) {
        watch_ = new DeviceWatch(this);
        connect(watch_, &DeviceWatch::maybeBack, this, &Reconnector::wake);
        connect(watch_, &DeviceWatch::broken, this, [this] {
            if (!armWatch())
                lookLater();
        });
        armWatch();
        // It may be back already (between the loss and now).
        QMetaObject::invokeMethod(this, &Reconnector::tryNow, Qt::QueuedConnection);
    } else {
        retry_.start(backoff_.firstMs);
    }
}

// True when the watch stands; otherwise the tty is looked for on the backoff.
bool Reconnector::armWatch() {
    const bool ok = watch_->watch(identity_.path);
    const QString why = ok ? QString() : watch_->errorString();
    if (ok)
        looks_ = 0;
    if (why != watchError_) {
        watchError_ = why;
        Q_EMIT watchChanged();
    }
    return ok;
}

void Reconnector::lookLater() {
    if (!active_ || retry_.isActive())
        return;
    retry_.start(backoff_.delayAfter(++looks_));
}

void Reconnector::wake() {
    if (retry_.isActive())
        return;    // a try is scheduled already; the backoff stands
    if (gaveUp_) { // a later reappearance starts the wait again
        gaveUp_ = false;
        failures_ = 0;
    }
    Q_EMIT tryNow();
}

void Reconnector::retryLater(bool noLimit) {
    if (!active_)
        return;
    if (failures_ == 0)
        firstFailureAt_ = now_();
    ++failures_;
    if (!noLimit && now_() - firstFailureAt_ >= backoff_.limitMs) {
        retry_.stop();
        failures_ = 0;
        gaveUp_ = true;
        if (address_.kind != DeviceAddress::Kind::Tty)
            active_ = false; // nothing will wake a network port again
        Q_EMIT gaveUp();
        return;
    }
    retry_.start(backoff_.delayAfter(failures_));
}

void Reconnector::waitAgain() {
    if (address_.kind != DeviceAddress::Kind::Tty) {
        retryLater();
        return;
    }
    failures_ = 0;
    // Nothing will wake us: look again on the backoff, and try for a watch
    // each time (other programs may have let go of theirs).
    if (watch_ && !watchError_.isEmpty() && !armWatch())
        lookLater();
}

void Reconnector::stop() {
    active_ = false;
    gaveUp_ = false;
    failures_ = 0;
    retry_.stop();
    delete watch_;
    watch_ = nullptr;
    looks_ = 0;
    watchError_.clear();
}

bool Reconnector::isActive() const {
    return active_;
}

QStringList Reconnector::watchedDirectories() const {
    return watch_ ? watch_->watchedDirectories() : QStringList();
}

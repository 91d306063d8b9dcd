#include "serial/reconnect/autoreopen.h"

#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

AutoReopen::AutoReopen(SerialComm *comm, QObject *parent) : QObject(parent), comm_(comm) {
    connect(comm, &SerialComm::OnComm, this, [this] {
        if (comm_->CommEvent() != SerialComm::comEvPortGone ||
            comm_->state() != SerialComm::State::Lost)
            return;
        if (!rc_)
            lost();
        else // a reopen the device refused after the call had returned
            failed(comm_->lastError());
    });
    connect(comm, &SerialComm::reopened, this, &AutoReopen::opened);
}

AutoReopen::~AutoReopen() {
    stop();
}

void AutoReopen::setBackoff(const Backoff &b) {
    backoff_ = b;
    if (rc_)
        rc_->setBackoff(b);
}

void AutoReopen::setClock(std::function<qint64()> now) {
    clock_ = std::move(now);
    if (rc_ && clock_)
        rc_->setClock(clock_);
}

QString AutoReopen::waitingFor() const {
    if (!rc_)
        return {};
    return rc_->address().kind == DeviceAddress::Kind::Tty ? rc_->identity().path
                                                           : rc_->address().text();
}

QString AutoReopen::watchError() const {
    return rc_ ? rc_->watchError() : QString();
}

QStringList AutoReopen::watchedDirectories() const {
    return rc_ ? rc_->watchedDirectories() : QStringList();
}

std::optional<AutoReopen::LinkStamp> AutoReopen::ptyLinkStamp(const QString &path) {
    const QFileInfo link(path);
    if (!link.isSymLink() || !QDir::cleanPath(link.symLinkTarget())
                                  .startsWith(PortMap::devRoot() + QStringLiteral("/pts/")))
        return std::nullopt;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return LinkStamp{quint64(st.st_ino),
                     qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

void AutoReopen::stop() {
    if (rc_) {
        rc_->stop(); // the watch and the timer go now
        rc_->disconnect(this);
        rc_->deleteLater(); // we may be inside its own signal
    }
    rc_ = nullptr;
    lostLink_.reset();
    phase_ = Phase::Idle;
    cause_ = {};
}

void AutoReopen::lost() {
    const int port = comm_->CommPort();
    const DeviceAddress address = PortMap::addressFor(port);
    if (address.kind != DeviceAddress::Kind::Tty && address.kind != DeviceAddress::Kind::Network)
        return; // the loopback plug does not vanish
    const DeviceIdentity identity = PortMap::identityFor(port);
    // A pseudo-terminal never comes back: its number goes to the next program
    // that asks for one, which is another device.
    if (address.kind == DeviceAddress::Kind::Tty &&
        identity.path.startsWith(PortMap::devRoot() + QStringLiteral("/pts/")))
        return;
    lostLink_ = ptyLinkStamp(identity.path);
    rc_ = new Reconnector(address, identity, this);
    rc_->setBackoff(backoff_);
    if (clock_)
        rc_->setClock(clock_);
    connect(rc_, &Reconnector::tryNow, this, &AutoReopen::tryNow);
    connect(rc_, &Reconnector::gaveUp, this, [this] { setPhase(Phase::GaveUp, cause_); });
    connect(rc_, &Reconnector::watchChanged, this, &AutoReopen::phaseChanged);
    setPhase(Phase::Waiting, comm_->lastError());
    rc_->start();
}

void AutoReopen::tryNow() {
    if (!rc_ || !comm_ || comm_->state() != SerialComm::State::Lost)
        return;
    if (rc_->address().kind == DeviceAddress::Kind::Tty) {
        // Only the recorded identity, and only once it is there: whatever else
        // shows up (a by-id name of another adapter, ttyUSB0 for a different
        // one) is not this port.
        const QString &path = rc_->identity().path;
        if (!QFileInfo::exists(path) || (lostLink_ && ptyLinkStamp(path) == lostLink_)) {
            rc_->waitAgain();
            if (phase_ != Phase::GaveUp)
                setPhase(Phase::Waiting, cause_);
            return;
        }
    }
    if (const Outcome<void> reopened = comm_->reopen(); !reopened)
        return failed(reopened.error());
    if (comm_->state() == SerialComm::State::Open)
        opened();
    // else Reopening: the device answers later (reopened or a new loss)
}

void AutoReopen::failed(const SerialError &err) {
    const bool network = rc_->address().kind == DeviceAddress::Kind::Network;
    if (err.kind == SerialErrorKind::Busy && !err.holder.isEmpty()) {
        setPhase(Phase::Held, err);
        // A local holder may let go at any time; a server that keeps saying
        // "in use" is given up on like any other that keeps refusing.
        rc_->retryLater(!network);
    } else if (network || err.kind == SerialErrorKind::Busy ||
               err.kind == SerialErrorKind::PermissionDenied) {
        setPhase(Phase::Retrying, err);
        rc_->retryLater();
    } else { // gone again before it opened
        rc_->waitAgain();
        setPhase(Phase::Waiting, err);
    }
}

void AutoReopen::opened() {
    if (!rc_)
        return;
    stop();
    Q_EMIT phaseChanged();
    Q_EMIT reopened();
}

void AutoReopen::setPhase(Phase p, const SerialError &why) {
    const bool changed = p != phase_ || why.message != cause_.message;
    phase_ = p;
    cause_ = why;
    if (changed)
        Q_EMIT phaseChanged();
}

QString reopenText(AutoReopen::Phase phase, const QString &waitingFor, const SerialError &cause,
                   const QString &watchError, int lookMs) {
    switch (phase) {
    case AutoReopen::Phase::Idle:
        break;
    case AutoReopen::Phase::Waiting:
        if (!watchError.isEmpty())
            return QStringLiteral("waiting for %1 (cannot watch for it: %2; looking every %3 s)")
                .arg(waitingFor, watchError, QString::number(lookMs / 1000.0));
        return QStringLiteral("waiting for ") + waitingFor;
    case AutoReopen::Phase::Retrying:
        return QStringLiteral("retrying: ") + cause.message;
    case AutoReopen::Phase::Held:
        return QStringLiteral("held by ") + cause.holder;
    case AutoReopen::Phase::GaveUp:
        return QStringLiteral("gave up: ") + cause.message;
    }
    return {};
}

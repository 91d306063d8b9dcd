/*
 * Keeps a count for each claim key, shared by the whole process, in one hash guarded by one mutex.
 * claim adds one to a key's count. release takes one away and removes the key when its count
 * reaches zero. snapshot copies out the keys held at that moment, under the same lock.
 */
#include "serial/ports/portclaims.h"

#include <QHash>
#include <QMutex>

namespace {

QMutex &claimsMutex() {
    static QMutex m;
    return m;
}

QHash<QString, int> &claims() {
    static QHash<QString, int> held;
    return held;
}

} // namespace

namespace PortClaims {

QString keyOf(const DeviceAddress &address, const DeviceIdentity &identity) {
    switch (address.kind) {
    case DeviceAddress::Kind::Tty:
        // A tty with no identity path falls back to its mapped path as the key.
        return identity.path.isEmpty() ? address.path : identity.path;
    case DeviceAddress::Kind::Loopback:
        // Each COM number has a plug of its own.
        return QStringLiteral("loopback:COM%1").arg(address.loopbackPort);
    case DeviceAddress::Kind::Network:
        return address.network.toString();
    case DeviceAddress::Kind::None:
        break;
    }
    return {};
}

void claim(const QString &key) {
    // Empty keys, which keyOf gives for None, are ignored here and in release alike, so they never
    // appear in a snapshot.
    if (key.isEmpty())
        return;
    QMutexLocker lock(&claimsMutex());
    ++claims()[key];
}

void release(const QString &key) {
    if (key.isEmpty())
        return;
    QMutexLocker lock(&claimsMutex());
    const auto it = claims().find(key);
    // Releasing a key that was never claimed does nothing. A count that drops to zero removes the
    // key, so snapshot lists only keys that are held.
    if (it != claims().end() && --it.value() <= 0)
        claims().erase(it);
}

QSet<QString> snapshot() {
    QMutexLocker lock(&claimsMutex());
    QSet<QString> out;
    for (auto it = claims().cbegin(); it != claims().cend(); ++it)
        out.insert(it.key());
    return out;
}

} // namespace PortClaims

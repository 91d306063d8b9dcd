#pragma once

#include "serial/ports/deviceaddress.h"
#include "serial/ports/deviceidentity.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class DeviceWatch;

// How long to wait before the next try after a device refused to open while it
// was being set up (EACCES until udev's group change lands, EBUSY while a modem
// is probed): doubling from first to cap, giving up once limit has passed since
// the first refusal.
struct Backoff {
    int firstMs = 100;
    int capMs = 2000;
    int limitMs = 30000;

    // The delay before try number `failures` + 1 (failures >= 1).
    int delayAfter(int failures) const;
};

// Says when to try a lost port again; the caller tries and reports the outcome.
// A tty waits for its identity's directories with inotify (no timer runs while
// nothing changes); a network port has nothing to watch and dials again on the
// backoff. When no watch can be made (the user's inotify instances or watches
// are used up by other programs) a tty is looked for on the backoff instead,
// never more than the backoff's cap apart, and the watch is tried again each
// time. "Try now" only means "look again".
class Reconnector : public QObject {
    Q_OBJECT
public:
    Reconnector(const DeviceAddress &address, const DeviceIdentity &identity,
                QObject *parent = nullptr);
    ~Reconnector() override;

    void setBackoff(const Backoff &b) { backoff_ = b; }
    // Milliseconds since an arbitrary start; tests hand in their own clock.
    void setClock(std::function<qint64()> now) { now_ = std::move(now); }

    // Starts waiting: a tty from its watch, a network port with a first dial.
    void start();
    // A try failed in a way that passes (being set up, held): try again on the
    // backoff; past the limit gaveUp() instead. With noLimit the tries go on
    // at the backoff (a holder may let go at any time).
    void retryLater(bool noLimit = false);
    // A try found nothing to open: wait for the next change (a network port
    // dials again on the backoff).
    void waitAgain();
    // Releases the watch and every timer.
    void stop();

    bool isActive() const;
    bool retryPending() const { return retry_.isActive(); }
    int retryDelayMs() const { return retry_.interval(); }
    QStringList watchedDirectories() const;
    // Why a tty is looked for on the backoff rather than watched; empty while
    // its watch stands (and for a network port).
    QString watchError() const { return watchError_; }
    const DeviceAddress &address() const { return address_; }
    const DeviceIdentity &identity() const { return identity_; }

Q_SIGNALS:
    void tryNow();
    void gaveUp();
    // watchError() changed.
    void watchChanged();

private:
    void wake();
    bool armWatch();
    void lookLater();

    DeviceAddress address_;
    DeviceIdentity identity_;
    Backoff backoff_;
    std::function<qint64()> now_;
    QElapsedTimer clock_;
    DeviceWatch *watch_ = nullptr; // tty only
    QTimer retry_;
    int failures_ = 0;
    int looks_ = 0; // looks on the backoff since the watch failed
    QString watchError_;
    qint64 firstFailureAt_ = 0;
    bool active_ = false;
    bool gaveUp_ = false;
};

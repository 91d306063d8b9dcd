#pragma once

// serial/reconnect: a lost port waits for its device identity (inotify, or a
// backoff where no watch can be made) and is reopened as it ran.

#include "serial/base/serialerror.h"
#include "serial/reconnect/reconnector.h"

#include <QObject>
#include <QPointer>

#include <optional>

class SerialComm;

// Brings a lost port back: when the component reports its device gone, waits
// for the same device identity (recorded by the port map) and reopens it with
// the component's kept settings and DTR/RTS. Never opens another device at the
// identity's place, never takes a port another program holds. A pty mapped by
// its own /dev/pts path is not waited for (its number is handed out anew);
// behind a link of its own it is.
class AutoReopen : public QObject {
    Q_OBJECT
public:
    enum class Phase {
        Idle,     // the port is open, or closed on purpose
        Waiting,  // gone; waiting for waitingFor() to appear
        Retrying, // back but refusing to open yet (cause()); trying on the backoff
        Held,     // back, held by another program (cause().holder)
        GaveUp    // refused for too long (cause()); a later reappearance tries again
    };

    explicit AutoReopen(SerialComm *comm, QObject *parent = nullptr);
    ~AutoReopen() override;

    void setBackoff(const Backoff &b);
    void setClock(std::function<qint64()> now);

    Phase phase() const { return phase_; }
    SerialError cause() const { return cause_; }
    // The identity's path, or the network address, it waits for.
    QString waitingFor() const;
    // Why the device is looked for on the backoff instead of watched (the
    // user's inotify instances or watches are used up); empty otherwise.
    QString watchError() const;
    // The watch in force while waiting (empty when none), for tests.
    QStringList watchedDirectories() const;
    const Reconnector *reconnector() const { return rc_; }
    // Stops waiting and releases every watch and timer (the window closes).
    void stop();

Q_SIGNALS:
    void phaseChanged();
    void reopened();

private:
    void lost();
    void tryNow();
    void opened();
    void failed(const SerialError &err);
    void setPhase(Phase p, const SerialError &why = {});

    // A link to a pty: the pty never comes back, so the link must have been
    // made anew (another inode or change time) before it is followed again.
    struct LinkStamp {
        quint64 ino = 0;
        qint64 ctimeNs = 0;
        friend bool operator==(const LinkStamp &, const LinkStamp &) = default;
    };
    static std::optional<LinkStamp> ptyLinkStamp(const QString &path);

    QPointer<SerialComm> comm_;
    std::optional<LinkStamp> lostLink_;
    Reconnector *rc_ = nullptr;
    Backoff backoff_;
    std::function<qint64()> clock_;
    Phase phase_ = Phase::Idle;
    SerialError cause_;
};

// "waiting for /dev/serial/by-id/…", "held by picocom (pid 7)", "retrying:
// Permission denied", "gave up: …": what a caption says about a lost port.
// With a watchError, waiting says that it looks every lookMs instead.
QString reopenText(AutoReopen::Phase phase, const QString &waitingFor, const SerialError &cause,
                   const QString &watchError = {}, int lookMs = Backoff{}.capMs);

#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

// Decides which mapped ports can be offered without opening any of them: opening a
// tty raises DTR and RTS, and many boards wire those to reset or boot-mode pins.
// A port is offered when its device exists, is a tty endpoint, the user may read and
// write it, and no other program holds it (a live UUCP lock, a flock or POSIX lock in
// /proc/locks, or a descriptor of another process in /proc/*/fd). The loopback plug
// and network ports are offered unless one of our own components holds them; so is
// a tty that one of ours holds or waits for.
namespace PortProbe {

enum class Verdict { Listable, Missing, NotATty, NoAccess, Held, Ours };

struct Request {
    QMap<int, QString> map;                     // COM number -> map text
    QSet<QString> ours;                         // PortClaims::snapshot() when the request was made
    QString procRoot = QStringLiteral("/proc"); // a seam for tests
    std::function<void()> before;               // Run: called on its thread first (tests)
};

// One pass for all ports: /proc/locks and /proc/*/fd are read once. May take long
// on a busy machine: the GUI runs it through Run.
QMap<int, Verdict> check(const Request &request);
// The same for the program's present claims and /proc.
QMap<int, Verdict> check(const QMap<int, QString> &map);

// Milliseconds since a check last saw the device present, -1 when never: a device
// that was there a moment ago and is gone at open was taken away.
qint64 msSinceSeen(const QString &devicePath);

// check() on a thread of its own, so that no machine, however many descriptors
// and locks it holds, stalls the caller's thread. The thread is detached and
// shares nothing with this object but the answer: destroying a Run (or leaving
// the program) never waits for it.
class Run : public QObject {
    Q_OBJECT
public:
    explicit Run(const Request &request, QObject *parent = nullptr);
    ~Run() override;

    bool isDone() const { return done_; }
    const QMap<int, Verdict> &verdicts() const { return verdicts_; }
    // Blocks the calling thread for at most `ms` milliseconds; true once done.
    // done() has not been emitted yet when this returns true.
    bool waitForDone(int ms);

Q_SIGNALS:
    void done();

private:
    struct Shared;
    bool take();

    std::shared_ptr<Shared> shared_;
    QSocketNotifier *notifier_ = nullptr;
    bool done_ = false;
    QMap<int, Verdict> verdicts_;
};

} // namespace PortProbe

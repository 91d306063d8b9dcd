#pragma once

#include "serial/base/worker.h"

#include <QtGlobal>

#include <functional>
#include <memory>

class QObject;
struct ModemWatchShared;

// A helper thread (a Worker) that waits in TIOCMIWAIT on its own duplicate of a tty's
// descriptor and posts a poke to an object's thread after every modem-line
// change, and once more when the wait ends (the device is gone or its driver
// cannot wait). It only waits and posts; the owner reads the lines.
class TtyModemWatch {
public:
    TtyModemWatch() = default;
    ~TtyModemWatch() { stop(); }
    TtyModemWatch(const TtyModemWatch &) = delete;
    TtyModemWatch &operator=(const TtyModemWatch &) = delete;

    // False when the descriptor could not be duplicated or no thread could be
    // had (nothing runs then).
    bool start(int fd, QObject *target, std::function<void()> poke);
    // No poke is delivered after this returns.
    void stop();
    bool running() const { return bool(shared_); }
    bool finished() const;    // the wait has ended
    bool unsupported() const; // the driver cannot wait on its lines

private:
    std::shared_ptr<ModemWatchShared> shared_;
    Worker::Thread thread_;
};

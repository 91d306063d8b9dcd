#pragma once

#include "serial/device/immediatedevice.h"
#include "serial/device/ttymodemwatch.h"
#include "serial/ownership/portlock.h"

#include <QString>

#include <memory>
#include <optional>
#include <termios.h>

class QObject;
class QSocketNotifier;
class QTimer;
class HolderLook;

// A POSIX termios device: exclusive (flock, TIOCEXCL, UUCP lock file), raw 8-bit,
// CLOCAL, no flow control, low latency where the driver offers it (given back on
// close), non-blocking reads and writes through socket notifiers, and a helper
// thread that waits in TIOCMIWAIT and posts modem changes back.
//
// Its seams are its files: ttyopen.cpp (the open sequence), ttyholder.cpp (who
// holds a busy device, looked for beside the GUI thread), ttysettings.cpp
// (line settings), ttylines.cpp (modem lines), ttymodemwatch.* (the watch
// thread), ttybreak.cpp (break); ttydevice.cpp keeps the descriptor's life and the data path.
class TtyDevice final : public ImmediateDevice {
public:
    TtyDevice(const QString &path, SerialDeviceSink *sink, QObject *owner);
    ~TtyDevice() override;

    // Answered inside the call, except where another program holds the device:
    // who that is takes a walk through every process, which runs on a thread of
    // its own (thousands of processes take seconds). A refusal as busy then
    // comes from the event loop once the holder is known, or after
    // kHolderNameMs without the name. A device left exclusive (TIOCEXCL) that
    // root could open anyway is refused once its setter is found still holding
    // it, taken when nobody holds it, and refused without a name when the walk
    // has not ended after kExclusiveLookMs.
    void open(const LineSettings &settings) override;
    static constexpr int kHolderNameMs = 2000;
    static constexpr int kExclusiveLookMs = 10000;

    void close() override;
    bool isOpen() const override { return fd_ >= 0; }
    qsizetype write(const QByteArray &bytes) override;
    qsizetype queued() const override;
    qsizetype waiting() const override { return out_.size(); }
    Outcome<LineSettings> readSettings() const override;
    ModemLines lines() const override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    bool modemChangesNotified() const override;
    int fd() const { return fd_; } // the open descriptor, -1 when closed
    void setInputPaused(bool paused) override;
    QString breakUnsupported() const override;
    // TIOCSBRK once the queue and the driver's buffer are empty (it would wait
    // for them otherwise), TIOCCBRK from a timer: never tcsendbreak's sleep.
    Outcome<void> sendBreak() override;

    // Gives every open tty back its original settings, its exclusive flag and
    // its lock, touching nothing of Qt: for a process that is ending without
    // unwinding (exit() from a lost display connection). Runs by itself from
    // atexit once a tty has been opened.
    static void restoreAllForExit();

private:
    // termios as found, with the rate the kernel reports (for rates beyond B constants).
    struct Saved {
        termios t{};
        quint32 rate = 0;
    };

    Outcome<void> openNow(const LineSettings &settings) override;
    Outcome<void> applyNow(const LineSettings &in) override;
    Outcome<void> validate(const LineSettings &settings) const;
    Outcome<int> openExclusive();
    Outcome<int> openDescriptor();
    Outcome<int> claim(int fd);
    Outcome<int> claimLeftExclusive();
    Outcome<void> setUp(int fd, const LineSettings &settings);
    void lookForHolder(int boundMs);
    void holderLooked(const std::optional<QString> &who);
    static bool save(int fd, Saved *out);
    Outcome<void> applyAndVerify(int fd, const termios &base, const LineSettings &wanted,
                                 const Saved &restoreTo) const;
    void probeModemControl();
    void startNotifiers();
    void restoreForExit();
    void onReadable();
    void onWritable();
    void onModemPoke();
    void vanish(int err, const char *what);
    void askLowLatency();
    void giveBackLatency();
    bool setLine(int bit, bool on);
    void startModemWatch();
    SerialError fail(SerialErrorKind kind, int sysErrno, const QString &what) const;
    void stepBreak();

    QString path_;
    QObject *ctx_; // parent of the notifiers; deleted with the device
    int fd_ = -1;
    termios original_{};
    quint32 originalRate_ = 0;
    bool lowLatencySet_ = false; // we turned ASYNC_LOW_LATENCY on and give it back
    bool haveOriginal_ = false;
    UucpLock lock_;
    bool exclusiveSeen_ = false; // openExclusive() found the device left exclusive
    // While a look for the program holding the device is under way: what it
    // decides (the open of a device left exclusive) or names (a refusal).
    struct Look {
        bool decides = false;
        LineSettings settings;
        SerialError refusal;
    };
    Look look_;
    HolderLook *holderLook_ = nullptr;
    QSocketNotifier *readNotifier_ = nullptr;
    QSocketNotifier *writeNotifier_ = nullptr;
    bool inputPaused_ = false;
    ByteQueue out_;
    std::unique_ptr<char[]> readBuf_;
    bool noModemControl_ = false;
    bool dtr_ = true;
    bool rts_ = true;
    bool icountWorks_ = false;
    int lastBits_ = 0;
    int lastCts_ = 0, lastDsr_ = 0, lastDcd_ = 0;
    TtyModemWatch watch_;
    enum class BreakPhase { None, Waiting, On };
    BreakPhase breakPhase_ = BreakPhase::None;
    qsizetype beforeBreak_ = 0; // queued bytes that leave before the break
    QTimer *breakTimer_ = nullptr;
    QString noBreak_; // why the driver refused a break
};

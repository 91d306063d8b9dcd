#pragma once

// serial/device: the contract every device keeps, and the tty and loopback
// devices behind it. The network device lives in serial/rfc2217.

#include "serial/base/linesettings.h"
#include "serial/base/outcome.h"

#include <QByteArray>

#include <deque>

// Bytes write() holds at most, on every device.
inline constexpr qsizetype kDeviceQueueLimit = 4 * 1024 * 1024;
// How long a break holds the line, in milliseconds.
inline constexpr int kBreakMs = 250;

// An input line whose change a device reports.
enum class ModemSignal { Cts, Dsr, Cd, Ring };

// What a device reports back to the component that owns it, on the owning thread
// only. Contract, both ways:
// - open() is answered exactly once, by deviceOpened() or deviceOpenFailed(why);
//   writeSettings() exactly once, by deviceSettingsApplied(actual) or
//   deviceSettingsRefused(why). A device that knows at once (tty, loopback)
//   answers inside the call; one that must ask (a network port) answers later
//   from the event loop. The component copes with both.
// - Everything else comes from notifiers and timers, never from inside a device
//   call, except deviceGone on a failed write, deviceDrained after a short
//   write an idle tty took at once, and the modem events of the loopback
//   plug's setDtr/setRts (the plug's own wiring).
// - A sink may call back into the device from any of these (read settings, the
//   lines, write, pause input), but never destroy it there: deviceGone defers that.
// - After deviceGone, or after close(), the device reports nothing more.
class SerialDeviceSink {
public:
    virtual ~SerialDeviceSink() = default;
    virtual void deviceOpened() = 0;
    // The device is closed again and holds no descriptor or lock.
    virtual void deviceOpenFailed(const SerialError &why) = 0;
    // What the device runs now, read back from it.
    virtual void deviceSettingsApplied(const LineSettings &actual) = 0;
    // The device still runs what it ran before.
    virtual void deviceSettingsRefused(const SerialError &why) = 0;
    // The device runs other settings than it last reported, changed from the far
    // end (a network server's own report); never the answer to a request.
    virtual void deviceSettingsChanged(const LineSettings &now) { (void)now; }
    virtual void deviceReceived(const char *data, qsizetype size) = 0;
    virtual void deviceModemEvent(ModemSignal signal) = 0;
    // The device has vanished and released descriptor and locks already.
    virtual void deviceGone(const SerialError &why) = 0;
    // Everything write() took has been handed to the line (or the wire).
    virtual void deviceDrained() {}
};

struct ModemLines {
    bool cd = false;
    bool cts = false;
    bool dsr = false;
    bool dtr = false;
    bool rts = false;
    // False when the far end has not acknowledged the line's state (a network
    // port whose server ignores the request): dtr/rts then say what was asked.
    bool dtrKnown = true;
    bool rtsKnown = true;
};

// One port behind the component, built by makeDevice() from its address.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;
    // Opens with the settings applied; answered through the sink (see above).
    virtual void open(const LineSettings &settings) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Queues what fits under the bound; returns how many bytes were taken.
    virtual qsizetype write(const QByteArray &bytes) = 0;
    virtual qsizetype queued() const = 0;
    // Bytes write() holds that the line has not taken yet (without the driver's).
    virtual qsizetype waiting() const = 0;
    virtual Outcome<LineSettings> readSettings() const = 0;
    // Every other device setting untouched; answered through the sink.
    virtual void writeSettings(const LineSettings &in) = 0;
    virtual ModemLines lines() const = 0;
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    virtual bool modemChangesNotified() const = 0;
    // Stop taking input while the component's buffer is full.
    virtual void setInputPaused(bool paused) = 0;

    // Empty when sendBreak() works on the open device, else why it cannot (a
    // pseudo-terminal has no line to hold in break).
    virtual QString breakUnsupported() const {
        return QStringLiteral("this kind of port cannot send a break");
    }
    // Holds the line in break for kBreakMs once what write() took has left,
    // without blocking; bytes written meanwhile follow the break. A request while
    // one is under way joins it. Fails with the cause when the device cannot.
    virtual Outcome<void> sendBreak() {
        return makeError(SerialErrorKind::Unsupported, QString(), breakUnsupported());
    }
};

// FIFO of byte chunks: appends share the caller's buffer, no copy for big writes.
class ByteQueue {
public:
    // What fits under the bound every device keeps; returns how much that was.
    qsizetype appendBounded(const QByteArray &b) {
        const qsizetype take = qMin(qMax<qsizetype>(0, kDeviceQueueLimit - size_), b.size());
        append(take == b.size() ? b : b.left(take));
        return take;
    }
    void append(const QByteArray &b) {
        if (b.isEmpty())
            return;
        if (!chunks_.empty() && chunks_.back().size() < 4096 && b.size() < 4096)
            chunks_.back().append(b);
        else
            chunks_.push_back(b);
        size_ += b.size();
    }
    qsizetype size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    // Contiguous bytes at the head.
    const char *head() const { return chunks_.front().constData() + offset_; }
    qsizetype headSize() const { return chunks_.front().size() - offset_; }
    void consume(qsizetype n) {
        size_ -= n;
        while (n > 0) {
            const qsizetype h = headSize();
            if (n < h) {
                offset_ += n;
                return;
            }
            n -= h;
            chunks_.pop_front();
            offset_ = 0;
        }
    }
    QByteArray take(qsizetype n) {
        QByteArray out;
        out.reserve(n);
        while (n > 0 && !isEmpty()) {
            const qsizetype k = std::min(n, headSize());
            out.append(head(), k);
            consume(k);
            n -= k;
        }
        return out;
    }
    void clear() {
        chunks_.clear();
        offset_ = 0;
        size_ = 0;
    }

private:
    std::deque<QByteArray> chunks_;
    qsizetype offset_ = 0;
    qsizetype size_ = 0;
};

/*
 * Emulates a loopback plug: written bytes wait in wire_ and return through the sink as received
 * once the configured line rate says they would have crossed. DTR shows on DSR and CD, and RTS on
 * CTS. A process-wide set of open COM numbers, guarded by a mutex, allows one open plug per
 * number. write() stamps when the head byte started, schedule() arms a single-shot timer for the
 * next batch, and deliver() hands over every whole character that has elapsed and rearms it.
 */
#include "serial/device/loopbackdevice.h"

#include "serial/ownership/portholder.h"

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <unistd.h>

namespace {

// Floor for the timer interval in schedule(): at 115200 with 8N1 a character takes 86805 ns, so
// one 10 ms tick delivers about 115 bytes rather than taking one timeout each.
constexpr int kMinTickMs = 10; // batch delivery; no timer per byte at high rates

QMutex &registryMutex() {
    static QMutex m;
    return m;
}

QSet<int> &openPorts() {
    static QSet<int> ports;
    return ports;
}

SerialError refuse(SerialErrorKind kind, const QString &what) {
    return makeError(kind, QStringLiteral("loopback"), what);
}

} // namespace

LoopbackDevice::LoopbackDevice(int port, SerialDeviceSink *sink, QObject *owner)
    : ImmediateDevice(sink), port_(port), timer_(new QTimer(owner)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    // The timer is its own connection context, so deleting it in the destructor also cuts this
    // callback, which captures this.
    QObject::connect(timer_, &QTimer::timeout, timer_, [this] { deliver(); });
    clock_.start();
}

LoopbackDevice::~LoopbackDevice() {
    close();
    delete timer_;
}

// Example for 8 data bits, no parity and one stop bit at 9600: halfBits = 2*(1+8)+2 = 20, and
// 20e9/19200 gives 1041666 ns per character. A baud of 0 is treated as 1, so the division never
// divides by zero.
qint64 LoopbackDevice::charTimeNs(const LineSettings &s) {
    // Counted in half bits so 1.5 stop bits stays exact.
    const qint64 halfBits = 2 * (1 + s.dataBits + (s.parity != Parity::None ? 1 : 0)) +
                            (s.stopBits == StopBits::One          ? 2
                             : s.stopBits == StopBits::OneAndHalf ? 3
                                                                  : 4);
    return halfBits * 1000000000LL / (2LL * qMax<quint32>(s.baud, 1));
}

Outcome<void> LoopbackDevice::openNow(const LineSettings &settings) {
    if (open_)
        return {};
    if (const QString why = unusableReason(settings); !why.isEmpty())
        return refuse(SerialErrorKind::Unsupported, QStringLiteral("loopback: ") + why);
    {
        QMutexLocker lock(&registryMutex());
        // The registry is per process, so a plug already open belongs to this same program, which
        // is named as the holder.
        if (openPorts().contains(port_)) {
            SerialError err =
                refuse(SerialErrorKind::Busy,
                       QStringLiteral("the loopback plug of COM%1 is already open").arg(port_));
            err.holder = describeProcess(::getpid());
            return err;
        }
        openPorts().insert(port_);
    }
    open_ = true;
    settings_ = settings;
    dtr_ = true;
    rts_ = true;
    paused_ = false;
    wire_.clear();
    return {};
}

void LoopbackDevice::close() {
    if (!open_)
        return;
    timer_->stop();
    wire_.clear();
    open_ = false;
    QMutexLocker lock(&registryMutex());
    openPorts().remove(port_);
}

qsizetype LoopbackDevice::write(const QByteArray &bytes) {
    if (!open_)
        return 0;
    const bool wasEmpty = wire_.isEmpty();
    const qsizetype take = wire_.appendBounded(bytes);
    if (take == 0)
        return 0;
    // Only an empty wire restarts the clock; otherwise the head byte is already in flight and
    // keeps its start time.
    if (wasEmpty)
        headStart_ = clock_.nsecsElapsed();
    schedule();
    return take;
}

void LoopbackDevice::deliver() {
    if (!open_ || wire_.isEmpty() || paused_)
        return;
    const qint64 now = clock_.nsecsElapsed();
    const qint64 charNs = charTimeNs(settings_);
    // Whole characters since the head started, capped at what is queued: 3.5 ms at 1041666 ns per
    // character gives 3.
    const qint64 done = qMin<qint64>((now - headStart_) / charNs, wire_.size());
    if (done > 0) {
        // Advancing by whole characters, rather than setting headStart_ to now, carries the
        // unfinished fraction over to the next tick.
        headStart_ += done * charNs;
        const QByteArray bytes = wire_.take(done);
        sink_->deviceReceived(bytes.constData(), bytes.size());
        if (wire_.isEmpty())
            sink_->deviceDrained();
    }
    schedule();
}

void LoopbackDevice::schedule() {
    if (!open_ || wire_.isEmpty() || paused_) {
        timer_->stop();
        return;
    }
    // Nanoseconds until the head character completes, rounded up to whole milliseconds and held
    // within 10 to 1000 ms. A timer that is already running keeps its earlier deadline.
    const qint64 due = headStart_ + charTimeNs(settings_) - clock_.nsecsElapsed();
    const int ms = int(qBound(qint64(kMinTickMs), (due + 999999) / 1000000, qint64(1000)));
    if (!timer_->isActive())
        timer_->start(ms);
}

void LoopbackDevice::setInputPaused(bool paused) {
    if (paused == paused_)
        return;
    paused_ = paused;
    if (!paused)
        headStart_ = clock_.nsecsElapsed(); // the line stood still meanwhile
    schedule();
}

Outcome<LineSettings> LoopbackDevice::readSettings() const {
    if (!open_)
        return refuse(SerialErrorKind::NotOpen, QStringLiteral("loopback is not open"));
    LineSettings out = settings_;
    if (out.parity == Parity::None)
        out.parityCheck = false;
    return out;
}

Outcome<void> LoopbackDevice::applyNow(const LineSettings &in) {
    if (!open_)
        return refuse(SerialErrorKind::NotOpen, QStringLiteral("loopback is not open"));
    if (const QString why = unusableReason(in); !why.isEmpty())
        return refuse(SerialErrorKind::Unsupported, QStringLiteral("loopback: ") + why);
    deliver(); // what finished at the old rate arrives first
    settings_ = in;
    // The byte under way restarts at the new rate. The timer is stopped first because schedule()
    // leaves an active timer alone.
    if (!wire_.isEmpty())
        headStart_ = clock_.nsecsElapsed();
    timer_->stop();
    schedule();
    return {};
}

ModemLines LoopbackDevice::lines() const {
    ModemLines l;
    l.dtr = dtr_;
    l.rts = rts_;
    l.dsr = open_ && dtr_;
    l.cd = open_ && dtr_;
    l.cts = open_ && rts_;
    return l;
}

void LoopbackDevice::setDtr(bool on) {
    if (on == dtr_)
        return;
    dtr_ = on;
    // These events are raised inside the call, as the plug's own wiring; nothing is reported while
    // the plug is closed.
    if (open_) {
        sink_->deviceModemEvent(ModemSignal::Dsr);
        sink_->deviceModemEvent(ModemSignal::Cd);
    }
}

void LoopbackDevice::setRts(bool on) {
    if (on == rts_)
        return;
    rts_ = on;
    if (open_)
        sink_->deviceModemEvent(ModemSignal::Cts);
}

QString LoopbackDevice::breakUnsupported() const {
    return open_ ? QString() : QStringLiteral("loopback is not open");
}

Outcome<void> LoopbackDevice::sendBreak() {
    if (!open_)
        return refuse(SerialErrorKind::NotOpen, breakUnsupported());
    // The zero byte takes a character time on the wire like any data byte, so it comes back in its
    // place in the stream; a full queue refuses it.
    if (write(QByteArray(1, '\0')) != 1)
        return refuse(SerialErrorKind::QueueFull,
                      QStringLiteral("the loopback plug's output queue is full"));
    return {};
}

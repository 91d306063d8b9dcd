/*
 * Carries the comm component's properties into its Private state and device. Setters check input
 * and leave the result in lastError through setError or clearError. setPortOpen and reopen hand
 * opening to Private::startOpen, then take DTR and RTS from the device or push the kept values
 * back to it. Line and queue properties ask the device only while the state is Open; otherwise
 * they fall back to what Private keeps, so those values survive a close or a loss. Input drains
 * the rx buffer that Private::deviceReceived fills.
 */
#include "serial/serialcomm.h"
#include "serial/serialcomm_p.h"

SerialComm::SerialComm(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this)) {}

SerialComm::~SerialComm() {
    // closePort drops the device, and setState(Closed) inside it releases the port claim.
    d->closePort();
}

Outcome<void> SerialComm::setCommPort(int port) {
    // Only Closed and Lost accept a new number; Opening, Open and Reopening all refuse it.
    if (d->state != State::Closed && d->state != State::Lost)
        return d->setError(
            SerialErrorKind::InvalidArgument,
            QStringLiteral("COM%1 is open; close it before changing the port").arg(d->commPort));
    // For example, 33 fails with NoSuchPort and commPort keeps its old value.
    if (port < 1 || port > 32)
        return d->setError(
            SerialErrorKind::NoSuchPort,
            QStringLiteral("COM%1 does not exist (ports are COM1 to COM32)").arg(port));
    d->commPort = port;
    return d->clearError();
}

int SerialComm::CommPort() const {
    return d->commPort;
}

Outcome<void> SerialComm::setSettings(const QString &settings) {
    const Outcome<LineSettings> parsed = parseSettingsText(settings);
    if (!parsed)
        return d->setError(SerialErrorKind::InvalidArgument, parsed.error().message);
    const LineSettings &s = parsed.value();
    // A rate that parses but is not standard, such as 9601, is refused before anything reaches the
    // device.
    if (!isStandardRate(s.baud))
        return d->setError(SerialErrorKind::Unsupported,
                           QStringLiteral("%1 baud is not a standard rate").arg(s.baud));
    // An open device must accept the block before it is kept, so a refusal leaves Settings
    // unchanged; while closed the block is only stored and applied at the next open.
    if (d->isOpen() && d->dev) {
        if (const Outcome<void> applied = d->applySettings(s); !applied)
            return d->setError(applied.error());
    }
    d->settings = s;
    return d->clearError();
}

QString SerialComm::Settings() const {
    return settingsText(d->settings);
}

void SerialComm::setInputLen(int n) {
    d->inputLen = qMax(0, n);
}

int SerialComm::InputLen() const {
    return d->inputLen;
}

void SerialComm::setRThreshold(int n) {
    // 0 disables comEvReceive, since deviceReceived posts it only for a positive threshold.
    d->rThreshold = qMax(0, n);
}

int SerialComm::RThreshold() const {
    return d->rThreshold;
}

void SerialComm::setSThreshold(int n) {
    d->sThreshold = qMax(0, n);
}

int SerialComm::SThreshold() const {
    return d->sThreshold;
}

void SerialComm::setHandshaking(qint32 h) {
    d->handshaking = h;
}

qint32 SerialComm::Handshaking() const {
    return d->handshaking;
}

Outcome<void> SerialComm::setPortOpen(bool open) {
    if (!open) {
        d->closePort();
        return d->clearError();
    }
    // Opening again while Open or Opening is a success and leaves the device alone.
    if (d->state == State::Open || d->state == State::Opening)
        return d->clearError();
    // On failure startOpen has already put the state back to Closed, so buffers and counters stay
    // as they were.
    if (Outcome<void> opened = d->startOpen(State::Opening, State::Closed); !opened)
        return opened;
    // These are reset only for an open that succeeded or is pending, so outputRefused counts from
    // this open.
    d->rx.clear();
    d->pending.clear();
    d->refused = 0;
    // A device that answers later is not Open yet here; Private::deviceOpened reads its lines when
    // it answers.
    if (d->isOpen()) {
        const ModemLines l = d->dev->lines();
        d->dtr = l.dtr;
        d->rts = l.rts;
    }
    return {};
}

Outcome<void> SerialComm::reopen() {
    switch (d->state) {
    case State::Open:
    case State::Opening:
    case State::Reopening:
        return d->clearError();
    case State::Closed:
        return d->setError(SerialErrorKind::NotOpen,
                           QStringLiteral("COM%1 is not open").arg(d->commPort));
    case State::Lost:
        break;
    }
    // startOpen below installs a new device; events still queued from the lost one are discarded.
    d->pending.clear(); // the loss was reported; what follows is the new device's
    if (Outcome<void> opened = d->startOpen(State::Reopening, State::Lost); !opened)
        return opened;
    // Pushes the DTR and RTS the window had set onto the new device.
    if (d->isOpen())
        d->restoreLines();
    return {};
}

bool SerialComm::answerPending() const {
    return d->awaiting;
}

SerialComm::State SerialComm::state() const {
    return d->state;
}

bool SerialComm::PortOpen() const {
    return d->isOpen();
}

void SerialComm::setInputBufferLimit(qsizetype bytes) {
    // The limit is at least 1, so 0 or a negative value pauses as soon as one byte is held.
    d->inputLimit = qMax<qsizetype>(1, bytes);
}

QByteArray SerialComm::Input() {
    QByteArray out;
    // Example: InputLen 4 with 10 bytes waiting returns 4 and leaves 6; with exactly 4 waiting,
    // the swap hands over all 4 and leaves rx empty.
    if (d->inputLen > 0 && d->rx.size() > d->inputLen) {
        out = d->rx.left(d->inputLen);
        d->rx.remove(0, d->inputLen);
    } else {
        out.swap(d->rx);
    }
    // Once rx drops below the limit the device is told to read again; without this a paused device
    // would never resume.
    if (d->inputPaused && d->rx.size() < d->inputLimit) {
        d->inputPaused = false;
        if (d->dev && d->isOpen())
            d->dev->setInputPaused(false);
    }
    return out;
}

qsizetype SerialComm::Output(const QByteArray &b) {
    if (!d->isOpen() || !d->dev) {
        d->setError(SerialErrorKind::NotOpen, QStringLiteral("the port is not open"));
        return 0;
    }
    const qsizetype taken = d->dev->write(b);
    // Example: 100 bytes offered and 60 taken adds 40 to refused, sets QueueFull and returns 60.
    if (taken < b.size()) {
        d->refused += quint64(b.size() - taken);
        d->setError(SerialErrorKind::QueueFull,
                    QStringLiteral("output queue full: %1 of %2 bytes refused")
                        .arg(b.size() - taken)
                        .arg(b.size()));
    }
    return taken;
}

qsizetype SerialComm::outputQueued() const {
    return d->isOpen() && d->dev ? d->dev->queued() : 0;
}

qsizetype SerialComm::outputRoom() const {
    if (!d->isOpen() || !d->dev)
        return 0;
    // The room is the queue limit minus what the device reports waiting, clamped at 0.
    return qMax<qsizetype>(0, kDeviceQueueLimit - d->dev->waiting());
}

qsizetype SerialComm::inputWaiting() const {
    return d->rx.size();
}

quint64 SerialComm::outputRefused() const {
    return d->refused;
}

int SerialComm::CommEvent() const {
    return d->commEvent;
}

ModemLines SerialComm::modemLines() const {
    ModemLines l;
    // When not open, only the kept DTR and RTS are filled in and the other lines keep their
    // defaults.
    if (d->isOpen() && d->dev)
        return d->dev->lines(); // what the far end acknowledged, or unknown
    l.dtr = d->dtr;
    l.rts = d->rts;
    return l;
}

bool SerialComm::CDHolding() const {
    return d->isOpen() && d->dev && d->dev->lines().cd;
}

bool SerialComm::CTSHolding() const {
    return d->isOpen() && d->dev && d->dev->lines().cts;
}

bool SerialComm::DSRHolding() const {
    return d->isOpen() && d->dev && d->dev->lines().dsr;
}

bool SerialComm::DTREnable() const {
    return d->dtr;
}

void SerialComm::setDTREnable(bool on) {
    if (d->isOpen() && d->dev) {
        d->dev->setDtr(on);
        // The kept value follows what the device reports back, not what was asked.
        d->dtr = d->dev->lines().dtr;
    } else {
        d->dtr = on;
    }
}

bool SerialComm::RTSEnable() const {
    return d->rts;
}

void SerialComm::setRTSEnable(bool on) {
    if (d->isOpen() && d->dev) {
        d->dev->setRts(on);
        d->rts = d->dev->lines().rts;
    } else {
        d->rts = on;
    }
}

bool SerialComm::modemChangesNotified() const {
    // A component that is not open counts as notified, since there is nothing to poll.
    return !(d->isOpen() && d->dev) || d->dev->modemChangesNotified();
}

qint32 SerialComm::CommID() const {
    return d->isOpen() && d->tty ? d->tty->fd() : -1;
}

Outcome<LineSettings> SerialComm::readLineSettings() const {
    if (!d->isOpen() || !d->dev)
        return makeError(SerialErrorKind::NotOpen, devicePath(),
                         QStringLiteral("COM%1 is not open").arg(d->commPort));
    return d->dev->readSettings();
}

Outcome<void> SerialComm::writeLineSettings(const LineSettings &in) {
    if (!d->isOpen() || !d->dev)
        return d->setError(SerialErrorKind::NotOpen,
                           QStringLiteral("COM%1 is not open").arg(d->commPort));
    if (const Outcome<void> applied = d->applySettings(in); !applied) {
        SerialError e = applied.error();
        // The device may leave its path empty; the component's path is filled in.
        if (e.device.isEmpty())
            e.device = devicePath();
        return d->setError(e);
    }
    return d->clearError();
}

QString SerialComm::devicePath() const {
    // Lost still reports the path last opened; Closed reports where the port map sends CommPort.
    return d->state != State::Closed && !d->openPath.isEmpty()
               ? d->openPath
               : PortMap::addressFor(d->commPort).text();
}

SerialError SerialComm::lastError() const {
    return d->lastError;
}

Outcome<void> SerialComm::sendBreak() {
    if (!d->isOpen() || !d->dev)
        return makeError(SerialErrorKind::NotOpen, QString(), breakUnsupported());
    return d->dev->sendBreak();
}

QString SerialComm::breakUnsupported() const {
    if (!d->isOpen() || !d->dev)
        return QStringLiteral("the port is not open");
    return d->dev->breakUnsupported();
}

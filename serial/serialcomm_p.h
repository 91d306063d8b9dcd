#pragma once

// SerialComm's inside: the device it drives, the buffers and the event state.
// Only serialcomm.cpp includes this.

#include "serial/device/serialdevice.h"
#include "serial/device/ttydevice.h"
#include "serial/devicefactory.h"
#include "serial/ports/portclaims.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"

#include <QPointer>

#include <deque>

struct SerialComm::Private final : SerialDeviceSink {
    explicit Private(SerialComm *owner) : q(owner) {}

    SerialComm *q;
    int commPort = 1;
    LineSettings settings; // 9600,n,8,1
    int inputLen = 0;
    int rThreshold = 0;
    int sThreshold = 0;
    qint32 handshaking = 0;
    std::unique_ptr<SerialDevice> dev;
    TtyDevice *tty = nullptr; // dev, when it is a tty (CommID)
    State state = State::Closed;
    // The answer to the request in flight (open or settings), when it came.
    bool answered = false;
    bool accepted = false;
    SerialError answerError;
    LineSettings answerSettings;
    QString openPath;
    QByteArray rx;
    qsizetype inputLimit = kInputBufferLimit;
    bool inputPaused = false;
    int commEvent = 0;
    std::deque<int> pending;
    bool dispatchPosted = false;
    bool drainPosted = false;
    quint64 refused = 0;
    bool dtr = true;
    bool rts = true;
    bool inRequest = false; // inside a device call that the device may answer at once
    bool awaiting = false;  // a request the device answers later is in flight
    SerialError lastError;

    // What this component holds or waits for, in the program's claims: a port
    // open in one window is not offered for another.
    QString claimKey;

    bool isOpen() const { return state == State::Open; }

    void setState(State s) {
        state = s;
        if (s == State::Closed && !claimKey.isEmpty()) {
            PortClaims::release(claimKey);
            claimKey.clear();
        }
    }

    void takeClaim(const QString &key) {
        if (key == claimKey)
            return;
        PortClaims::release(claimKey);
        claimKey = key;
        PortClaims::claim(claimKey);
    }

    void beginRequest() {
        answered = false;
        accepted = false;
        answerError = SerialError{};
    }

    void post(int code) {
        for (int c : pending) {
            if (c == code)
                return; // one pending event per cause; the handler reads the present state
        }
        pending.push_back(code);
        if (!dispatchPosted) {
            dispatchPosted = true;
            QMetaObject::invokeMethod(
                q, [this] { dispatch(); }, Qt::QueuedConnection);
        }
    }

    void dispatch() {
        dispatchPosted = false;
        QPointer<SerialComm> guard(q);
        while (!pending.empty()) {
            const int code = pending.front();
            pending.pop_front();
            if (code == comEvReceive && (rThreshold <= 0 || rx.size() < rThreshold))
                continue; // already taken by an Input() call
            commEvent = code;
            Q_EMIT q->OnComm();
            if (!guard)
                return;
        }
    }

    void answer(bool ok, const SerialError &why) {
        answered = true;
        accepted = ok;
        answerError = why;
        if (awaiting && !inRequest) {
            awaiting = false;
            QMetaObject::invokeMethod(
                q, [this] { Q_EMIT q->answered(); }, Qt::QueuedConnection);
        }
    }

    // After a device call: the device answers later when it has not yet.
    void endRequest() {
        inRequest = false;
        awaiting = !answered;
    }

    void deviceOpened() override {
        answer(true, {});
        if (state != State::Opening && state != State::Reopening)
            return;
        const bool reopened = state == State::Reopening;
        state = State::Open;
        if (inRequest)
            return; // setPortOpen/reopen take it from here
        // A device that answered later: what the callers do after an open at once.
        if (reopened) {
            restoreLines();
            QMetaObject::invokeMethod(q, &SerialComm::reopened, Qt::QueuedConnection);
            return;
        }
        const ModemLines l = dev->lines();
        dtr = l.dtr;
        rts = l.rts;
    }

    // The lines the window had set, not the device's defaults.
    void restoreLines() {
        dev->setDtr(dtr);
        dev->setRts(rts);
        const ModemLines l = dev->lines();
        dtr = l.dtr;
        rts = l.rts;
    }

    void deviceOpenFailed(const SerialError &why) override {
        answer(false, why);
        if (state != State::Opening && state != State::Reopening)
            return;
        setState(state == State::Reopening ? State::Lost : State::Closed);
        lastError = why;
        if (!inRequest) {
            // A late refusal: the caller has returned already and learns it here.
            post(comEvPortGone);
            dropDeviceLater();
        }
    }

    void deviceSettingsApplied(const LineSettings &actual) override {
        answer(true, {});
        answerSettings = actual;
        settings = actual;
    }

    void deviceSettingsRefused(const SerialError &why) override {
        answer(false, why);
        if (!inRequest) {
            lastError = why;
            // A partly applied block: keep what the device runs.
            if (dev) {
                if (const Outcome<LineSettings> now = dev->readSettings())
                    settings = now.value();
            }
        }
    }

    void deviceSettingsChanged(const LineSettings &now) override {
        if (state != State::Open)
            return;
        settings = now;
        QMetaObject::invokeMethod(
            q, [this] { Q_EMIT q->settingsChanged(); }, Qt::QueuedConnection);
    }

    void deviceReceived(const char *data, qsizetype size) override {
        rx.append(data, size);
        if (rx.size() >= inputLimit && !inputPaused) {
            inputPaused = true;
            dev->setInputPaused(true);
        }
        if (rThreshold > 0 && rx.size() >= rThreshold)
            post(comEvReceive);
    }

    void deviceModemEvent(ModemSignal signal) override {
        switch (signal) {
        case ModemSignal::Cts:
            return post(comEvCTS);
        case ModemSignal::Dsr:
            return post(comEvDSR);
        case ModemSignal::Cd:
            return post(comEvCD);
        case ModemSignal::Ring:
            return post(comEvRing);
        }
    }

    void deviceDrained() override {
        if (drainPosted)
            return;
        drainPosted = true;
        QMetaObject::invokeMethod(
            q,
            [this] {
                drainPosted = false;
                if (isOpen())
                    Q_EMIT q->outputDrained();
            },
            Qt::QueuedConnection);
    }

    void deviceGone(const SerialError &why) override {
        if (awaiting) // a settings request in flight ends with the port
            answer(false, why);
        if (state == State::Open)
            state = State::Lost;
        lastError = why;
        post(comEvPortGone);
        dropDeviceLater();
    }

    // Not deleted at once: we may be inside one of its callbacks.
    void dropDeviceLater() {
        SerialDevice *dead = dev.get();
        QMetaObject::invokeMethod(
            q,
            [this, dead] {
                if (dev.get() == dead && !isOpen() && state != State::Opening &&
                    state != State::Reopening) {
                    dev.reset();
                    tty = nullptr;
                }
            },
            Qt::QueuedConnection);
    }

    // Builds the device COMn leads to and opens it with the kept settings.
    // Leaves state Open, Opening/Reopening (the device answers later) or back at
    // failedState with the cause.
    Outcome<void> startOpen(State during, State failedState) {
        if (dev)
            dev->close();
        dev.reset();
        tty = nullptr;
        inputPaused = false;
        DeviceAddress address = PortMap::addressFor(commPort);
        // Back after a loss: the device the map recorded, wherever it sits now.
        if (during == State::Reopening && address.kind == DeviceAddress::Kind::Tty)
            address.path = PortMap::identityFor(commPort).path;
        if (!address.isValid())
            return fail(failedState, SerialErrorKind::NoSuchPort,
                        QStringLiteral("COM%1 does not exist").arg(commPort));
        if (handshaking != 0)
            return fail(
                failedState, SerialErrorKind::Unsupported,
                QStringLiteral("handshaking %1 is not supported; only none (0)").arg(handshaking));
        Outcome<std::unique_ptr<SerialDevice>> made = makeDevice(address, this, q);
        if (!made) {
            setState(failedState);
            return setError(made.error());
        }
        dev = std::move(made).value();
        tty = dynamic_cast<TtyDevice *>(dev.get());
        openPath = address.text();
        takeClaim(PortClaims::keyOf(address,
                                    during == State::Reopening
                                        ? DeviceIdentity{DeviceIdentity::Kind::Path, address.path}
                                        : PortMap::identityFor(commPort)));
        state = during;
        beginRequest();
        inRequest = true;
        dev->open(settings);
        endRequest();
        if (answered && !accepted) {
            dev.reset();
            tty = nullptr;
            openPath.clear();
            setState(failedState);
            SerialError why = answerError;
            if (why.device.isEmpty())
                why.device = address.text();
            return setError(why);
        }
        return clearError();
    }

    SerialError fail(State to, SerialErrorKind kind, const QString &message) {
        setState(to);
        return setError(kind, message);
    }

    // Kept as lastError and handed back, for the caller to return.
    SerialError setError(SerialErrorKind kind, const QString &message, int e = 0) {
        return setError(makeError(kind, q->devicePath(), message, e));
    }
    SerialError setError(const SerialError &x) {
        lastError = x;
        return x;
    }
    Outcome<void> clearError() {
        lastError = SerialError{};
        return {};
    }

    // Asks the device; succeeds when it took the block (or will answer later).
    Outcome<void> applySettings(const LineSettings &in) {
        beginRequest();
        inRequest = true;
        dev->writeSettings(in);
        endRequest();
        if (answered && !accepted)
            return answerError;
        return {};
    }

    void closePort() {
        awaiting = false;
        if (dev)
            dev->close();
        dev.reset();
        tty = nullptr;
        setState(State::Closed);
        openPath.clear();
        inputPaused = false;
    }
};

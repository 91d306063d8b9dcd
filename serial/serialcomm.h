#pragma once

// serial/: SerialComm, the component a port window drives, and the factory that
// picks its device; the folders below it are described in serial/CMakeLists.txt.

#include "serial/base/linesettings.h"
#include "serial/base/outcome.h"
#include "serial/device/serialdevice.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

// The serial component a port window and the port selection dialog drive: the
// properties and the one OnComm event of a classic comm control, on whatever
// device the port map's address leads to (makeDevice builds it).
//
// Promises:
// - Everything runs on the thread that owns the object; OnComm is delivered
//   through the Qt event loop, never from inside a property call.
// - setPortOpen(true) either opens the port exclusively or fails with the cause
//   and leaves portOpen() false.
// - Input() returns every byte received since the last call, none dropped.
// - Output() never blocks: bytes are queued (bounded by kOutputQueueLimit) and
//   drain as the line takes them; bytes past the bound are refused and counted.
//   outputRoom() says how much Output() takes now; outputDrained() follows,
//   through the event loop, whenever the queue has run empty, so a caller with
//   more to send feeds it without polling.
// - A device that vanishes closes the port, releases descriptor and locks and
//   raises OnComm once with CommEvent() == comEvPortGone; the component is then
//   Lost and keeps Settings, DTREnable and RTSEnable for reopen().
// - Destroying the component closes its port and releases every lock.
//
// States (state()):
//
//   Closed --setPortOpen(true)--> Opening --deviceOpened--> Open
//                                 Opening --deviceOpenFailed--> Closed
//   Open --device gone--> Lost --reopen()--> Reopening --deviceOpened--> Open
//                                             Reopening --deviceOpenFailed--> Lost
//   any --setPortOpen(false)--> Closed
//
// Devices answer open and settings requests through their sink. A tty and the
// loopback plug answer inside the call, so setPortOpen(true), reopen() and the
// settings setters return the outcome, and Opening/Reopening are never seen from
// outside. A device that answers later (a network port) leaves the component in
// Opening or Reopening and the call succeeds; PortOpen() stays false until
// the device opened, and a late refusal raises OnComm with comEvPortGone and
// lastError() saying why.
class SerialComm : public QObject {
    Q_OBJECT
public:
    // CommEvent codes.
    enum : int {
        comEvSend = 1,
        comEvReceive = 2,
        comEvCTS = 3,
        comEvDSR = 4,
        comEvCD = 5,
        comEvRing = 6,
        comEvPortGone = 1100 // the device vanished; the port is closed now
    };

    enum class State { Closed, Opening, Open, Lost, Reopening };

    static constexpr qsizetype kOutputQueueLimit = kDeviceQueueLimit;
    // Received bytes waiting for Input(): past this the device is not read until
    // Input() takes them (the kernel then holds or loses them, not this layer).
    static constexpr qsizetype kInputBufferLimit = 64 * 1024 * 1024;

    explicit SerialComm(QObject *parent = nullptr);
    ~SerialComm() override;

    // Set while closed. Port numbers resolve through the port map.
    Outcome<void> setCommPort(int port);
    int CommPort() const;
    // "9600,n,8,1" / "9600,N,8,1": baud, parity letter (n o e m s), data bits,
    // stop bits (1, 1.5, 2). Malformed text fails and changes nothing.
    Outcome<void> setSettings(const QString &settings);
    QString Settings() const;
    void setInputLen(int n);
    int InputLen() const;
    void setRThreshold(int n);
    int RThreshold() const;
    void setSThreshold(int n);
    int SThreshold() const;
    void setHandshaking(qint32 h); // only 0 (none) is supported
    qint32 Handshaking() const;

    // Opens with Settings applied, or closes. Opening fails with the cause.
    Outcome<void> setPortOpen(bool open);
    bool PortOpen() const; // state() == Open
    // After a loss: opens the device identity the port map recorded for the COM
    // number (PortMap::identityFor), with the Settings, DTREnable and RTSEnable
    // the component kept. Succeeds when open (or opening: a device that answers
    // later raises reopened()); fails with the cause and the component still
    // Lost. Not open at all (Closed) is NotOpen.
    Outcome<void> reopen();
    State state() const;
    // True while the device has yet to answer the last open, reopen or
    // settings request (a network port asks its server); answered() follows.
    bool answerPending() const;

    // Received bytes held for Input() before the device is told to pause
    // (kInputBufferLimit unless set).
    void setInputBufferLimit(qsizetype bytes);

    QByteArray Input();                    // everything waiting (InputLen 0)
    qsizetype Output(const QByteArray &b); // bytes accepted; the rest refused
    qsizetype outputQueued() const;        // accepted, not yet taken by the line
    qsizetype outputRoom() const;          // what Output() takes now
    qsizetype inputWaiting() const;        // bytes Input() would return now
    quint64 outputRefused() const;         // bytes refused at the bound since open

    int CommEvent() const;

    // All five lines from one look at the device (the holding properties each look).
    ModemLines modemLines() const;
    bool CDHolding() const;
    bool CTSHolding() const;
    bool DSRHolding() const;
    bool DTREnable() const;
    void setDTREnable(bool on);
    bool RTSEnable() const;
    void setRTSEnable(bool on);
    // True when modem-line changes arrive as events (or cannot happen); false
    // when the device can only be polled.
    bool modemChangesNotified() const;

    qint32 CommID() const; // descriptor of the open tty, -1 when closed or no tty

    // Holds the line in break for kBreakMs (250 ms) once what Output() queued
    // has left; never blocks. Fails with the cause when the port cannot.
    Outcome<void> sendBreak();
    // Empty when sendBreak() works on the open port, else why it cannot.
    QString breakUnsupported() const;

    // Line settings of the open port, read back from the device.
    Outcome<LineSettings> readLineSettings() const;
    // Writes the block, every other device setting untouched; reads back and
    // fails with the cause when the device runs anything else.
    Outcome<void> writeLineSettings(const LineSettings &in);

    QString devicePath() const; // device behind CommPort, "loopback", or empty
    SerialError lastError() const;

Q_SIGNALS:
    void OnComm();
    // The output queue has run empty (Output() takes kOutputQueueLimit again).
    void outputDrained();
    // The request answerPending() was about has been answered: see state(),
    // lastError() and readLineSettings().
    void answered();
    // A reopen the device answered after reopen() had returned succeeded.
    void reopened();
    // The open port's line settings changed without a request from this side
    // (a network server reported another value): see readLineSettings().
    void settingsChanged();

private:
    // implementation detail, owned by serial/
    struct Private;
    std::unique_ptr<Private> d;
};

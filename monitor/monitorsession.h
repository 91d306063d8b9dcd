#pragma once

#include "monitor/burstcutter.h"
#include "monitor/monitorrows.h"
#include "serial/base/serialerror.h"
#include "serial/device/serialdevice.h"

#include <QObject>
#include <QTimer>

#include <array>
#include <vector>

class AutoReopen;
class SerialComm;

// What a monitor is asked to do.
struct MonitorConfig {
    enum class Mode { Tap, Bridge };
    int portA = 0; // COM numbers, as the port map has them
    int portB = 0;
    Mode mode = Mode::Tap;
    LineSettings settings;   // one set for both sides
    qint64 gapUs = 0;        // a burst's gap; 0: BurstCutter::defaultGapNs()
    bool linesFollow = true; // Bridge: DTR/RTS follow the other side's DSR/CTS
};

// Whoever listens to the conversation (the row store is one, a capture
// another). Called on the session's thread as bursts end; copies what it
// keeps and returns quickly.
class MonitorListener {
public:
    virtual ~MonitorListener() = default;
    virtual void burst(const Burst &b) = 0;
    // Something that happened to a side rather than on its line: `text` as a
    // log shows it after "-- " ("A gone", "B back 9600,n,8,1", "A DCD on").
    virtual void sideEvent(int side, const QString &text, const MonitorStamp &at) {
        Q_UNUSED(side);
        Q_UNUSED(text);
        Q_UNUSED(at);
    }
};

// Two ports watched as one conversation. Both sides are read by one reader
// (this object's thread, through the serial layer's notifiers) and every read
// is stamped once, when it is taken, on one pair of clocks; the bursts go to
// the row store and the listeners in the order the reads were taken.
//
// Tap: both sides only listen; nothing is ever written to either, and DTR and
// RTS are dropped (the kernel raises them for the instant of the open).
// Bridge: what one side reads is written to the other at once, unchanged;
// with linesFollow each side's DTR and RTS follow the other side's DSR and
// CTS (a null-modem cable). Bytes the other side cannot take (it is gone, or
// its output queue is full) are counted as not forwarded.
//
// States of a side (the session is Open while both sides are Open or Lost):
//
//   state   event                 action                                  next
//   Closed  open()                open with the settings; Tap: DTR/RTS    Open
//                                 off first; Bridge: lines follow
//   Closed  open() fails          the other side is closed again, open()  Closed
//                                 says which side and why
//   Open    bytes read            stamp; Bridge: write to the other side; Open
//                                 cut bursts
//   Open    modem line changed    event "A CTS on"; Bridge: the other     Open
//                                 side's DTR/RTS follow
//   Open    device gone           open burst ends; row "A gone"; the      Lost
//                                 identity is waited for (AutoReopen)
//   Lost    bytes on the other    counted; Bridge: counted as not         Lost
//           side                  forwarded
//   Lost    device back           reopened as it ran; row "A back ..."    Open
//   any     close()/destroyed     open burst ends; ports released         Closed
class MonitorSession : public QObject {
    Q_OBJECT
public:
    enum class SideState { Closed, Open, Lost };

    explicit MonitorSession(QObject *parent = nullptr);
    ~MonitorSession() override;

    // Opens both sides. False with the cause, and the side that failed in
    // *failedSide (-1: the request itself, e.g. A and B naming one device);
    // nothing stays open then.
    bool open(const MonitorConfig &config, SerialError *err, int *failedSide = nullptr);
    void close();

    const MonitorConfig &config() const { return config_; }
    QString portName(int side) const;
    SideState sideState(int side) const;
    SerialComm *comm(int side) const { return sides_[size_t(side)].comm; }
    AutoReopen *autoReopen(int side) const { return sides_[size_t(side)].reopen; }
    // The lines as last seen (on open and at every change event).
    ModemLines lines(int side) const { return sides_[size_t(side)].lines; }
    qint64 bytesRead(int side) const { return sides_[size_t(side)].read; }
    // Bridge: bytes read on `side` the other side did not take.
    qint64 notForwarded(int side) const { return sides_[size_t(side)].notForwarded; }

    const MonitorRows &rows() const { return rows_; }
    qint64 gapNs() const { return cutter_.gapNs(); }

    // Listeners, in order after the row store. One removes itself before it goes.
    void addListener(MonitorListener *l);
    void removeListener(MonitorListener *l);

    // Ends the open burst now (a test, a capture that is about to stop).
    void flush();

Q_SIGNALS:
    void rowsAdded();
    void linesChanged(int side);
    void countsChanged();
    void sideLost(int side);
    void sideBack(int side);

private:
    struct Side {
        SerialComm *comm = nullptr;
        AutoReopen *reopen = nullptr;
        ModemLines lines;
        qint64 read = 0;
        qint64 notForwarded = 0;
    };
    void onComm(int side);
    void onReopened(int side);
    void readLines(int side);
    void follow(int fromSide);
    void deliver(std::vector<Burst> &done);
    void sideEvent(int side, const QString &text, const MonitorStamp &at, bool row);
    void armGap();
    quint8 lineBits(int side) const;

    MonitorConfig config_;
    std::array<Side, 2> sides_;
    BurstCutter cutter_;
    MonitorRows rows_;
    std::vector<MonitorListener *> listeners_;
    std::vector<Burst> done_;
    QTimer gapTimer_;
    bool open_ = false;
};

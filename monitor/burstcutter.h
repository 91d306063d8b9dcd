#pragma once

#include "serial/base/linesettings.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <vector>

// One instant, read once per read off either side (both clocks at once).
struct MonitorStamp {
    qint64 wallUs = 0; // UTC, microseconds since the epoch: what a row and a capture show
    qint64 monoNs = 0; // CLOCK_MONOTONIC: gaps, and order across the sides
    static MonitorStamp now();
};

// Side A is 0, side B 1.
enum : int { SideA = 0, SideB = 1 };

// One row of the conversation: the bytes one side sent without the other
// speaking, without a gap, and at most kMaxBytes of them.
struct Burst {
    int side = SideA;
    MonitorStamp at; // when its first byte was read
    QByteArray bytes;
    quint8 lines = 0; // the side's line states when it began (PcapEncoder's bits)
};

// Cuts what two sides read into bursts. A burst ends when the other side
// sends, when a read comes `gap` or more after the burst's last read, or at
// kMaxBytes (the rest of that read opens the next burst, with the same
// stamp). The gap is measured between reads, on the monotonic clock: the
// kernel hands us reads, not bytes, so that is all the time there is.
//
// Nothing here reads a clock or sleeps.
class BurstCutter {
public:
    static constexpr qsizetype kMaxBytes = 4096;

    // 3.5 character times at the line's rate (start, data, parity and stop
    // bits), and at least 1 ms: the Modbus RTU frame gap.
    static qint64 defaultGapNs(const LineSettings &s);

    void setGapNs(qint64 ns) { gapNs_ = ns; }
    qint64 gapNs() const { return gapNs_; }

    // A read of `size` bytes from `side` at `at`; bursts it ends go to `out`.
    void feed(int side, const char *data, qsizetype size, MonitorStamp at, quint8 lines,
              std::vector<Burst> &out);
    // Ends the open burst when monotonic `nowNs` is a gap past its last read.
    void flushIdle(qint64 nowNs, std::vector<Burst> &out);
    // Ends the open burst whatever its age (an event, the end).
    void flush(std::vector<Burst> &out);
    // When (monotonic ns) the open burst ends by the gap, or -1 with none open.
    qint64 deadlineNs() const { return open_ ? lastNs_ + gapNs_ : -1; }
    bool hasOpen() const { return open_.has_value(); }

private:
    std::optional<Burst> open_;
    qint64 lastNs_ = 0;
    qint64 gapNs_ = 1'000'000;
};

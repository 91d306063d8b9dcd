/*
 * Stamps reads with wall and monotonic time, and cuts what two sides read into bursts. feed closes
 * the open burst on a side change or a gap, then fills bursts up to kMaxBytes. flushIdle and flush
 * close it from outside, and each appends finished bursts to the caller's vector.
 */
#include "monitor/burstcutter.h"

#include <time.h>

MonitorStamp MonitorStamp::now() {
    timespec mono{}, wall{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    return {qint64(wall.tv_sec) * 1'000'000 + wall.tv_nsec / 1000,
            qint64(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec};
}

qint64 BurstCutter::defaultGapNs(const LineSettings &s) {
    const int parity = s.parity == Parity::None ? 0 : 1;
    // Stop bits in halves: 1.5 stop bits are three halves.
    const int stopHalves = s.stopBits == StopBits::One ? 2 : s.stopBits == StopBits::Two ? 4 : 3;
    const qint64 halfBits = 2 * (1 + s.dataBits + parity) + stopHalves;
    const quint32 baud = s.baud > 0 ? s.baud : 9600;
    // 3.5 characters = 7 halves of a character.
    const qint64 ns = qint64(7) * halfBits * 1'000'000'000 / (4 * qint64(baud));
    return qMax<qint64>(ns, 1'000'000);
}

void BurstCutter::feed(int side, const char *data, qsizetype size, MonitorStamp at, quint8 lines,
                       std::vector<Burst> &out) {
    if (size <= 0)
        return;
    // Checked before lastNs_ is overwritten, so the gap runs from the previous read to this one.
    if (open_ && (open_->side != side || at.monoNs - lastNs_ >= gapNs_))
        flush(out);
    lastNs_ = at.monoNs;
    while (size > 0) {
        if (!open_) {
            // Every burst split from one read shares that read's stamp and line states.
            open_ = Burst{side, at, {}, lines};
            open_->bytes.reserve(qMin(size, kMaxBytes));
        }
        const qsizetype n = qMin(size, kMaxBytes - open_->bytes.size());
        open_->bytes.append(data, n);
        data += n;
        size -= n;
        if (open_->bytes.size() >= kMaxBytes)
            flush(out);
    }
}

void BurstCutter::flushIdle(qint64 nowNs, std::vector<Burst> &out) {
    if (open_ && nowNs - lastNs_ >= gapNs_)
        flush(out);
}

void BurstCutter::flush(std::vector<Burst> &out) {
    if (!open_)
        return;
    out.push_back(std::move(*open_));
    open_.reset();
}

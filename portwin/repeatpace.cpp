/*
 * Rate 0 becomes 9600, and any other rate is raised to at least 50. The low-water mark is a
 * hundredth of the rate, at least 64 bytes; at 115200 baud that is 1152.
 */
#include "portwin/repeatpace.h"

#include <algorithm>
#include <cmath>

RepeatPace::RepeatPace(quint32 baud)
    : baud_(baud ? std::max<quint32>(baud, 50) : 9600),
      lowWater_(std::max<qsizetype>(64, baud_ / 100)) {}

RepeatPace::Step RepeatPace::next(bool backlogEmpty, qsizetype queued, qsizetype held,
                                  qsizetype textLength) const {
    if (backlogEmpty && repeatMaySend(queued, textLength, lowWater_))
        return {Action::Send, 0};
    if (!backlogEmpty || held > 0)
        return {Action::WaitForDrain, 0};
    // About 11 bits a character on the line; never spin, never sleep past a second.
    const double ms = double(queued) * 11.0 * 1000.0 / double(baud_);
    return {Action::WakeAfter, int(std::clamp(std::ceil(ms), 1.0, 1000.0))};
}

bool repeatMaySend(qsizetype queued, qsizetype textLength, qsizetype lowWater) {
    return queued <= 0 || queued + textLength <= lowWater;
}

/*
 * Reads the wall and monotonic clocks together, converting them to milliseconds and nanoseconds
 * for one stamp.
 */
#include "portwin/traffictap.h"

#include <ctime>

TrafficStamp TrafficStamp::now() {
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return {qint64(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000,
            qint64(mono.tv_sec) * 1000000000 + mono.tv_nsec};
}

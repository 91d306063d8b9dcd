/*
 * Turns each readable line of the kernel's tty driver list into a major number with an inclusive
 * minor range, leaving out drivers whose type starts with "system" and pty masters, and checks a
 * device number against those ranges.
 */
#include "serial/ports/ttydrivers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>

namespace TtyDrivers {

std::vector<Range> endpoints(bool *known, const char *driversFile) {
    std::vector<Range> out;
    FILE *f = std::fopen(driversFile, "re");
    *known = f != nullptr;
    if (!f)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char name[128], node[128], minors[64], type[128];
        unsigned major = 0;
        // Lines without all five fields are skipped.
        if (std::sscanf(line, "%127s %127s %u %63s %127s", name, node, &major, minors, type) != 5)
            continue;
        if (std::strncmp(type, "system", 6) == 0 || std::strcmp(type, "pty:master") == 0)
            continue;
        Range r;
        r.major = major;
        // "64-111" gives minors 64 to 111; a single "5" gives 5 to 5.
        if (std::sscanf(minors, "%u-%u", &r.minLo, &r.minHi) != 2) {
            r.minLo = unsigned(std::strtoul(minors, nullptr, 10));
            r.minHi = r.minLo;
        }
        out.push_back(r);
    }
    std::fclose(f);
    return out;
}

bool isEndpoint(dev_t rdev, const std::vector<Range> &ranges) {
    const unsigned maj = ::major(rdev), min = ::minor(rdev);
    for (const Range &r : ranges) {
        // Both minor bounds are inclusive.
        if (r.major == maj && min >= r.minLo && min <= r.minHi)
            return true;
    }
    return false;
}

} // namespace TtyDrivers

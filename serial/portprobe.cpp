#include "serial/portprobe.h"

#include "serial/portholder.h"
#include "serial/portlock.h"
#include "serial/portmap.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

struct DriverRange {
    unsigned major = 0, minLo = 0, minHi = 0;
};

// The tty drivers' device numbers from /proc/tty/drivers, without the ones that are
// not line endpoints (/dev/tty, the console, ptmx and pty masters).
std::vector<DriverRange> ttyRanges(bool *known) {
    std::vector<DriverRange> out;
    FILE *f = std::fopen("/proc/tty/drivers", "re");
    *known = f != nullptr;
    if (!f)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char name[128], node[128], minors[64], type[128];
        unsigned major = 0;
        if (std::sscanf(line, "%127s %127s %u %63s %127s", name, node, &major, minors, type) != 5)
            continue;
        if (std::strncmp(type, "system", 6) == 0 || std::strcmp(type, "pty:master") == 0)
            continue;
        DriverRange r;
        r.major = major;
        if (std::sscanf(minors, "%u-%u", &r.minLo, &r.minHi) != 2) {
            r.minLo = unsigned(std::strtoul(minors, nullptr, 10));
            r.minHi = r.minLo;
        }
        out.push_back(r);
    }
    std::fclose(f);
    return out;
}

bool isTtyEndpoint(dev_t rdev, const std::vector<DriverRange> &ranges) {
    const unsigned maj = ::major(rdev), min = ::minor(rdev);
    for (const DriverRange &r : ranges) {
        if (r.major == maj && min >= r.minLo && min <= r.minHi)
            return true;
    }
    return false;
}

struct Candidate {
    int port = 0;
    dev_t fsDev = 0; // the device node's own file system and inode: what /proc/locks names
    ino_t ino = 0;
    dev_t rdev = 0;
};

// Lines of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF"; waiters
// ("1: -> FLOCK ...") hold nothing yet.
void markLocked(std::vector<Candidate> &cands, std::vector<bool> &held) {
    FILE *f = std::fopen("/proc/locks", "re");
    if (!f)
        return;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strstr(line, "->"))
            continue;
        // The device field is the sixth word: hex major:minor and decimal inode.
        char words[6][64] = {};
        if (std::sscanf(line, "%63s %63s %63s %63s %63s %63s", words[0], words[1], words[2],
                        words[3], words[4], words[5]) != 6)
            continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(words[5], "%x:%x:%llu", &maj, &min, &ino) != 3)
            continue;
        for (size_t i = 0; i < cands.size(); ++i) {
            if (!held[i] && ::major(cands[i].fsDev) == maj && ::minor(cands[i].fsDev) == min &&
                cands[i].ino == ino)
                held[i] = true;
        }
    }
    std::fclose(f);
}

// struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
constexpr size_t kDirentReclen = 16;
constexpr size_t kDirentName = 19;

// One walk over every other process's descriptors. Our own do not count: a window of
// ours shows through its flock and lock file instead.
void markOpenElsewhere(std::vector<Candidate> &cands, std::vector<bool> &held) {
    size_t left = 0;
    for (bool h : held)
        left += h ? 0 : 1;
    if (left == 0)
        return;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    char self[32];
    std::snprintf(self, sizeof self, "%ld", long(::getpid()));
    while (left > 0) {
        dirent *p = ::readdir(proc);
        if (!p)
            break;
        if (!isNumber(p->d_name) || std::strcmp(p->d_name, self) == 0)
            continue;
        char fdPath[300];
        std::snprintf(fdPath, sizeof fdPath, "/proc/%s/fd", p->d_name);
        const int dfd = ::open(fdPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            continue; // another user's process: what /proc cannot show, open will
        // getdents64 straight into the stack: system calls are what this walk costs.
        alignas(8) char buf[8192];
        for (long n; (n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf)) > 0;) {
            for (long off = 0; off < n;) {
                unsigned short reclen = 0;
                std::memcpy(&reclen, buf + off + kDirentReclen, sizeof reclen);
                const char *name = buf + off + kDirentName;
                off += reclen;
                if (!isNumber(name))
                    continue;
                struct stat st {};
                if (::fstatat(dfd, name, &st, 0) != 0 || !S_ISCHR(st.st_mode))
                    continue;
                for (size_t i = 0; i < cands.size(); ++i) {
                    if (!held[i] && cands[i].rdev == st.st_rdev) {
                        held[i] = true;
                        --left;
                    }
                }
            }
        }
        ::close(dfd);
    }
    ::closedir(proc);
}

bool lockedByUucp(const QString &path) {
    if (PortLock::livePid(path) > 0)
        return true;
    // Other programs name the lock after the device itself, not after a by-id link.
    const QString real = QFileInfo(path).canonicalFilePath();
    return !real.isEmpty() && real != path && PortLock::livePid(real) > 0;
}

QHash<QString, QElapsedTimer> &sightings() {
    static QHash<QString, QElapsedTimer> seen;
    return seen;
}

} // namespace

namespace PortProbe {

qint64 msSinceSeen(const QString &devicePath) {
    const auto it = sightings().constFind(devicePath);
    return it == sightings().cend() ? -1 : it->elapsed();
}

QMap<int, Verdict> check(const QMap<int, QString> &map) {
    QMap<int, Verdict> out;
    bool rangesKnown = false;
    const std::vector<DriverRange> ranges = ttyRanges(&rangesKnown);
    std::vector<Candidate> cands;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString &path = it.value();
        if (DeviceAddress::fromMapText(path, it.key()).kind != DeviceAddress::Kind::Tty &&
            !path.isEmpty()) {
            // The loopback plug and network ports have no device node to look at.
            out.insert(it.key(), Verdict::Listable);
            continue;
        }
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (path.isEmpty() || ::stat(native.constData(), &st) != 0) {
            out.insert(it.key(), Verdict::Missing);
            continue;
        }
        sightings()[path].start();
        if (!S_ISCHR(st.st_mode) || (rangesKnown && !isTtyEndpoint(st.st_rdev, ranges))) {
            out.insert(it.key(), Verdict::NotATty);
            continue;
        }
        if (::faccessat(AT_FDCWD, native.constData(), R_OK | W_OK, AT_EACCESS) != 0) {
            out.insert(it.key(), Verdict::NoAccess);
            continue;
        }
        if (lockedByUucp(path)) {
            out.insert(it.key(), Verdict::Held);
            continue;
        }
        cands.push_back({it.key(), st.st_dev, st.st_ino, st.st_rdev});
    }
    std::vector<bool> held(cands.size(), false);
    markLocked(cands, held);
    markOpenElsewhere(cands, held);
    for (size_t i = 0; i < cands.size(); ++i)
        out.insert(cands[i].port, held[i] ? Verdict::Held : Verdict::Listable);
    return out;
}

} // namespace PortProbe

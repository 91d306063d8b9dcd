#include "serial/ports/portprobe.h"

#include "files/pathlook.h"

#include "serial/base/worker.h"
#include "serial/ownership/portholder.h"
#include "serial/ownership/portlock.h"
#include "serial/ports/portclaims.h"
#include "serial/ports/portmap.h"
#include "serial/ports/ttydrivers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Candidate {
    int port = 0;
    dev_t fsDev = 0; // the device node's own file system and inode: what /proc/locks names
    ino_t ino = 0;
    dev_t rdev = 0;
};

// Lines of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF"; waiters
// ("1: -> FLOCK ...") hold nothing yet.
void markLocked(const QByteArray &procRoot, std::vector<Candidate> &cands,
                std::vector<bool> &held) {
    const int fd = ::open((procRoot + "/locks").constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Big reads: every read of /proc/locks walks the kernel's lock list from its
    // start up to where it left off, so small ones make a long list quadratic.
    std::vector<char> text;
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
        const size_t at = text.size();
        text.resize(at + kChunk);
        const ssize_t n = ::read(fd, text.data() + at, kChunk);
        if (n < 0 && errno == EINTR) {
            text.resize(at);
            continue;
        }
        text.resize(at + size_t(n > 0 ? n : 0));
        if (n <= 0)
            break;
    }
    ::close(fd);
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!eol)
            eol = end;
        const std::string_view line(p, size_t(eol - p));
        p = eol + 1;
        if (line.find("->") != std::string_view::npos)
            continue;
        // The device field is the sixth word: hex major:minor and decimal inode.
        size_t at = 0;
        for (int word = 0; word < 5 && at != std::string_view::npos; ++word) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string_view::npos ? at : line.find(' ', at);
        }
        at = at == std::string_view::npos ? at : line.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            continue;
        char field[64] = {};
        const std::string_view word = line.substr(at, line.find(' ', at) - at);
        if (word.size() >= sizeof field)
            continue;
        std::memcpy(field, word.data(), word.size());
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(field, "%x:%x:%llu", &maj, &min, &ino) != 3)
            continue;
        for (size_t i = 0; i < cands.size(); ++i) {
            if (!held[i] && ::major(cands[i].fsDev) == maj && ::minor(cands[i].fsDev) == min &&
                cands[i].ino == ino)
                held[i] = true;
        }
    }
}

// struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
constexpr size_t kDirentReclen = 16;
constexpr size_t kDirentName = 19;

// One walk over every other process's descriptors. Our own do not count: a window of
// ours shows through the program's claims instead. Only link texts are read, and
// only /dev paths looked at, so nothing outside /dev is ever touched.
void markOpenElsewhere(const QByteArray &procRoot, std::vector<Candidate> &cands,
                       std::vector<bool> &held) {
    size_t left = 0;
    for (bool h : held)
        left += h ? 0 : 1;
    if (left == 0)
        return;
    DIR *proc = ::opendir(procRoot.constData());
    if (!proc)
        return;
    char self[32];
    std::snprintf(self, sizeof self, "%ld", long(::getpid()));
    FdLinkDevices links;
    while (left > 0) {
        dirent *p = ::readdir(proc);
        if (!p)
            break;
        if (!isNumber(p->d_name) || std::strcmp(p->d_name, self) == 0)
            continue;
        const QByteArray fdPath = procRoot + '/' + p->d_name + "/fd";
        const int dfd = ::open(fdPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            continue; // another user's process: what /proc cannot show, open will
        // getdents64 straight into the stack: system calls are what this walk costs.
        alignas(8) char buf[8192];
        for (long n; left > 0 && (n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf)) > 0;) {
            for (long off = 0; off < n;) {
                unsigned short reclen = 0;
                std::memcpy(&reclen, buf + off + kDirentReclen, sizeof reclen);
                const char *name = buf + off + kDirentName;
                off += reclen;
                if (!isNumber(name))
                    continue;
                const unsigned long long rdev = links.rdevOf(dfd, name);
                if (rdev == 0)
                    continue;
                for (size_t i = 0; i < cands.size(); ++i) {
                    if (!held[i] && cands[i].rdev == rdev) {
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

// Held or awaited by a component of this program (the claims snapshot).
bool isOurs(const DeviceAddress &address, const QSet<QString> &ours) {
    if (ours.isEmpty() || !address.isValid())
        return false;
    if (address.kind != DeviceAddress::Kind::Tty)
        return ours.contains(PortClaims::keyOf(address, {}));
    return ours.contains(address.path) ||
           ours.contains(
               PortClaims::keyOf(address, PortMap::identityFor(address, PortMap::devRoot())));
}

bool lockedByUucp(const QString &path) {
    if (PortLock::livePid(path) > 0)
        return true;
    // Other programs name the lock after the device itself, not after a by-id link.
    const QString real = QFileInfo(path).canonicalFilePath();
    return !real.isEmpty() && real != path && PortLock::livePid(real) > 0;
}

// Left to the end of the process: a probe thread may still be running then.
QMutex &sightingsMutex() {
    static auto *m = new QMutex;
    return *m;
}

QHash<QString, QElapsedTimer> &sightings() {
    static auto *seen = new QHash<QString, QElapsedTimer>;
    return *seen;
}

} // namespace

namespace PortProbe {

qint64 msSinceSeen(const QString &devicePath) {
    QMutexLocker lock(&sightingsMutex());
    const auto it = sightings().constFind(devicePath);
    return it == sightings().cend() ? -1 : it->elapsed();
}

QMap<int, Verdict> check(const QMap<int, QString> &map) {
    Request r;
    r.map = map;
    r.ours = PortClaims::snapshot();
    return check(r);
}

QMap<int, Verdict> check(const Request &request) {
    const QMap<int, QString> &map = request.map;
    QMap<int, Verdict> out;
    bool rangesKnown = false;
    const std::vector<TtyDrivers::Range> ranges = TtyDrivers::endpoints(&rangesKnown);
    std::vector<Candidate> cands;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString &path = it.value();
        const DeviceAddress address = DeviceAddress::fromMapText(path, it.key());
        if (isOurs(address, request.ours)) {
            out.insert(it.key(), Verdict::Ours);
            continue;
        }
        if (address.kind != DeviceAddress::Kind::Tty && !path.isEmpty()) {
            // The loopback plug and network ports have no device node to look at.
            out.insert(it.key(), Verdict::Listable);
            continue;
        }
        const QByteArray native = QFile::encodeName(path);
        // A path on a hung mount would keep the whole list from coming in.
        const PathLook::Stat look = path.isEmpty() ? PathLook::Stat{} : PathLook::stat(path);
        if (!look.ok()) {
            out.insert(it.key(), Verdict::Missing);
            continue;
        }
        const struct stat &st = look.st;
        {
            QMutexLocker lock(&sightingsMutex());
            sightings()[path].start();
        }
        if (!S_ISCHR(st.st_mode) || (rangesKnown && !TtyDrivers::isEndpoint(st.st_rdev, ranges))) {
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
    markLocked(QFile::encodeName(request.procRoot), cands, held);
    markOpenElsewhere(QFile::encodeName(request.procRoot), cands, held);
    for (size_t i = 0; i < cands.size(); ++i)
        out.insert(cands[i].port, held[i] ? Verdict::Held : Verdict::Listable);
    return out;
}

} // namespace PortProbe

namespace PortProbe {

namespace {
constexpr int kProbeNice = 10;
}

struct Run::Shared {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::mutex mutex;
    bool done = false;
    QMap<int, Verdict> verdicts;
    ~Shared() {
        if (wake >= 0)
            ::close(wake);
    }
};

Run::Run(const Request &request, QObject *parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    if (shared_->wake >= 0) {
        notifier_ = new QSocketNotifier(shared_->wake, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            if (take())
                Q_EMIT done();
        });
    }
    std::shared_ptr<Shared> shared = shared_;
    const auto answer = [shared](const Request &r) {
        if (r.before)
            r.before();
        QMap<int, Verdict> v = check(r);
        {
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->verdicts = std::move(v);
            shared->done = true;
        }
        const quint64 one = 1;
        if (shared->wake >= 0) [[maybe_unused]]
            const ssize_t n = ::write(shared->wake, &one, sizeof one);
    };
    const bool started = bool(Worker::start([answer, request] {
        // A walk of a busy machine takes a while: the GUI goes first.
        ::setpriority(PRIO_PROCESS, ::gettid(), kProbeNice);
        answer(request);
    }));
    if (!started) // no thread to be had: answer here rather than never
        answer(request);
    if (!notifier_) // no eventfd: nothing would tell us, so wait here
        waitForDone(-1);
}

Run::~Run() = default;

bool Run::take() {
    if (done_)
        return false;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->done)
            return false;
        verdicts_ = shared_->verdicts;
    }
    done_ = true;
    if (notifier_)
        notifier_->setEnabled(false);
    return true;
}

bool Run::waitForDone(int ms) {
    if (done_)
        return true;
    if (shared_->wake < 0) {
        while (!take())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (take())
            return true;
        const qint64 left = ms < 0 ? -1 : ms - clock.elapsed();
        if (ms >= 0 && left <= 0)
            return false;
        pollfd p{shared_->wake, POLLIN, 0};
        ::poll(&p, 1, int(left));
    }
}

} // namespace PortProbe

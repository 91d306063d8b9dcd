#pragma once

// A FUSE file system with one file (named `name`), served by a child process the test can
// freeze (SIGSTOP), as a stopped or hung daemon is: whatever then asks the
// kernel for the file (its attributes, a read, a write) waits until the server
// goes on or dies. The file starts with `readableBytes` bytes (byte i is
// byteAt(i)), takes writes (appends too) and reads back what it holds. The
// server speaks the kernel's protocol on /dev/fuse itself (no libfuse), hands
// out no cached attributes and no page cache (every call reaches it), and
// needs root to mount. It is killed and the mount detached when the object
// goes (what waits on it then fails), and the server dies with the test.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FrozenFuse {
public:
    explicit FrozenFuse(qint64 readableBytes = 0, const QByteArray &name = "f")
        : initialSize_(readableBytes), name_(name) {
        char dir[] = "/tmp/qarvelo-fuse-XXXXXX";
        if (!::mkdtemp(dir)) {
            why_ = QStringLiteral("no temporary directory");
            return;
        }
        dir_ = dir;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::close(ready[0]);
            serve(ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer[256] = {};
        const ssize_t n = pid_ > 0 ? ::read(ready[0], answer, sizeof answer - 1) : -1;
        ::close(ready[0]);
        if (n == 1 && answer[0] == '+') {
            mounted_ = true;
        } else {
            why_ = n > 0 ? QString::fromLocal8Bit(answer, int(n)) : QStringLiteral("no server");
            stopServer();
        }
    }
    ~FrozenFuse() {
        stopServer();
        if (mounted_)
            ::umount2(dir_.constData(), MNT_DETACH);
        if (!dir_.isEmpty())
            ::rmdir(dir_.constData());
    }
    FrozenFuse(const FrozenFuse &) = delete;
    FrozenFuse &operator=(const FrozenFuse &) = delete;

    bool ok() const { return mounted_; }
    QString why() const { return why_; }
    QString file() const { return QFile::decodeName(dir_ + '/' + name_); }
    void freeze() { ::kill(pid_, SIGSTOP); }
    void thaw() { ::kill(pid_, SIGCONT); }
    static char byteAt(qint64 i) { return char(i % 251); } // no period of 2^n

private:
    static void reply(int fd, const fuse_in_header &in, int error, const void *arg, size_t size) {
        std::vector<char> out(sizeof(fuse_out_header) + size);
        fuse_out_header h{};
        h.len = uint32_t(out.size());
        h.error = -error;
        h.unique = in.unique;
        std::memcpy(out.data(), &h, sizeof h);
        if (size)
            std::memcpy(out.data() + sizeof h, arg, size);
        [[maybe_unused]] const ssize_t n = ::write(fd, out.data(), out.size());
    }

    static fuse_attr attrOf(uint64_t node, uint64_t size) {
        fuse_attr a{};
        a.ino = node;
        a.nlink = 1;
        if (node == FUSE_ROOT_ID) {
            a.mode = S_IFDIR | 0755;
            a.nlink = 2;
        } else {
            a.mode = S_IFREG | 0666;
            a.size = size;
        }
        return a;
    }

    // The child: mount, then answer until killed. Attributes are never cached
    // (valid for 0 s), so every stat reaches this loop.
    void serve(int ready) {
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const QByteArray opts =
            "fd=" + QByteArray::number(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (fd < 0 || ::mount("qarvelo-test", dir_.constData(), "fuse", MS_NOSUID | MS_NODEV,
                              opts.constData()) != 0) {
            const QByteArray why = QByteArray("cannot mount FUSE: ") + std::strerror(errno);
            [[maybe_unused]] const ssize_t n = ::write(ready, why.constData(), size_t(why.size()));
            ::_exit(1);
        }
        [[maybe_unused]] const ssize_t told = ::write(ready, "+", 1);
        ::close(ready);
        std::string content(size_t(initialSize_), '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = byteAt(qint64(i));
        std::vector<char> buf(1 << 20 | 1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == ENOENT))
                continue;
            if (n < ssize_t(sizeof(fuse_in_header)))
                ::_exit(0); // unmounted
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            const char *arg = buf.data() + sizeof in;
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init;
                std::memcpy(&init, arg, sizeof init);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor =
                    init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
                out.max_write = 4096;
                out.max_pages = 1;
                reply(fd, in, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP:
                if (name_ == arg) {
                    fuse_entry_out e{};
                    e.nodeid = 2;
                    e.attr = attrOf(2, content.size());
                    reply(fd, in, 0, &e, sizeof e);
                } else {
                    reply(fd, in, ENOENT, nullptr, 0);
                }
                break;
            case FUSE_SETATTR: { // O_TRUNC, ftruncate
                fuse_setattr_in set;
                std::memcpy(&set, arg, sizeof set);
                if (set.valid & FATTR_SIZE)
                    content.resize(size_t(set.size));
                [[fallthrough]];
            }
            case FUSE_GETATTR: {
                fuse_attr_out a{};
                a.attr = attrOf(in.nodeid, content.size());
                reply(fd, in, 0, &a, sizeof a);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out o{};
                o.open_flags = FOPEN_DIRECT_IO;
                reply(fd, in, 0, &o, sizeof o);
                break;
            }
            case FUSE_READ: {
                fuse_read_in rd;
                std::memcpy(&rd, arg, sizeof rd);
                const size_t from = std::min<size_t>(rd.offset, content.size());
                const size_t count = std::min<size_t>(rd.size, content.size() - from);
                reply(fd, in, 0, content.data() + from, count);
                break;
            }
            case FUSE_WRITE: { // O_APPEND: the kernel asks for the size first
                fuse_write_in wr;
                std::memcpy(&wr, arg, sizeof wr);
                if (content.size() < wr.offset + wr.size)
                    content.resize(size_t(wr.offset + wr.size));
                std::memcpy(content.data() + wr.offset, arg + sizeof wr, wr.size);
                fuse_write_out o{};
                o.size = wr.size;
                reply(fd, in, 0, &o, sizeof o);
                break;
            }
            case FUSE_READDIR:
                reply(fd, in, 0, nullptr, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                break; // no answer expected
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH:
            case FUSE_FSYNC:
                reply(fd, in, 0, nullptr, 0);
                break;
            default:
                reply(fd, in, ENOSYS, nullptr, 0);
                break;
            }
        }
    }

    void stopServer() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL); // waiting requests fail instead of hanging on
        ::kill(pid_, SIGCONT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    qint64 initialSize_ = 0;
    QByteArray name_;
    QByteArray dir_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    QString why_;
};

// Thaws a frozen FUSE server if the test has not called done() within 20 s:
// a call that waits for the frozen disk then fails the test (done() says it
// had to) instead of hanging it.
class FuseRescue {
public:
    explicit FuseRescue(FrozenFuse &fuse)
        : thread_([this, &fuse] {
              std::unique_lock lk(mutex_);
              if (!ended_.wait_for(lk, std::chrono::seconds(20), [this] { return done_; })) {
                  rescued_ = true;
                  fuse.thaw();
              }
          }) {}
    ~FuseRescue() { done(); }
    FuseRescue(const FuseRescue &) = delete;
    FuseRescue &operator=(const FuseRescue &) = delete;
    // True when the server had to be thawed for the test to go on.
    bool done() {
        {
            std::lock_guard lk(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return rescued_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool rescued_ = false;
    std::thread thread_;
};

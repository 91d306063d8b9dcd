#include "capture/capturewriter.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemMessage(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}

} // namespace

CaptureWriter::CaptureWriter(QObject *parent)
    : QObject(parent), clock_([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

CaptureWriter::~CaptureWriter() {
    stop();
}

void CaptureWriter::setClock(std::function<qint64()> clock) {
    clock_ = std::move(clock);
}

bool CaptureWriter::start(const QString &path, Format format, QString *why) {
    stop();
    const QByteArray native = QFile::encodeName(path);
    // Only ever a regular file: a name that leads to a device (a serial port, a
    // terminal) must not be opened, which alone could change its lines.
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (why)
            *why = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        if (why)
            *why = QStringLiteral("cannot open %1: %2").arg(path, systemMessage(errno));
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (why)
            *why = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    fd_ = fd;
    path_ = path;
    format_ = format;
    handedIn_ = 0;
    reached_ = 0;
    queue_.clear();
    queuedBytes_ = 0;
    stopRequested_ = false;
    overflowed_ = false;
    running_ = true;
    worker_ = std::thread([this] { run(); });
    return true;
}

void CaptureWriter::stop() {
    if (!running_)
        return;
    {
        std::lock_guard lk(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_one();
    worker_.join();
    running_ = false;
    QString why;
    {
        std::lock_guard lk(mutex_);
        why = failure_;
        failure_.clear();
    }
    // A failure the worker met just before the stop is still told.
    if (!why.isEmpty()) {
        const qint64 lost = handedIn_ - reached_;
        QMetaObject::invokeMethod(
            this, [this, why, lost] { Q_EMIT failed(why, lost); }, Qt::QueuedConnection);
    }
}

void CaptureWriter::received(const char *data, qsizetype size) {
    if (running_ && size > 0)
        enqueue(Item::Rx, QByteArray(data, size));
}

void CaptureWriter::sent(const char *data, qsizetype size) {
    if (running_ && size > 0 && format_ == Format::Log)
        enqueue(Item::Tx, QByteArray(data, size));
}

void CaptureWriter::portEvent(const QString &text) {
    if (running_ && format_ == Format::Log)
        enqueue(Item::Event, text.toUtf8());
}

void CaptureWriter::enqueue(Item::Kind kind, QByteArray data) {
    const qsizetype size = data.size();
    if (kind != Item::Event)
        handedIn_ += size;
    bool wake = false;
    {
        std::lock_guard lk(mutex_);
        if (overflowed_ || !failure_.isEmpty())
            return; // stopping: counted as not written
        if (queuedBytes_ + size > queueLimit_) {
            overflowed_ = true;
            wake = true;
        } else {
            queuedBytes_ += size;
            // Only the first item wakes the worker: while it gathers a batch it
            // waits for nothing else, and a wake per item costs this thread a
            // context switch each.
            wake = queue_.empty();
            // Stamped under the lock: whatever the worker did not find queued
            // came after its own look at the clock (see run()).
            queue_.push_back(Item{kind, std::move(data), clock_()});
        }
    }
    if (wake)
        wake_.notify_one();
}

bool CaptureWriter::writeAll(const QByteArray &bytes, qint64 *written, QString *why) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        *written = done;
        *why = QStringLiteral("cannot write %1: %2").arg(path_, systemMessage(n < 0 ? errno : EIO));
        return false;
    }
    *written = done;
    return true;
}

void CaptureWriter::reportFailure(const QString &why) {
    {
        std::lock_guard lk(mutex_);
        failure_ = why;
    }
    QMetaObject::invokeMethod(
        this, [this] { finishFailure(); }, Qt::QueuedConnection);
}

void CaptureWriter::finishFailure() {
    if (!running_)
        return;     // stop() came first and told it
    worker_.join(); // it has ended already
    running_ = false;
    QString why;
    {
        std::lock_guard lk(mutex_);
        why = failure_;
        failure_.clear();
        queue_.clear();
        queuedBytes_ = 0;
    }
    Q_EMIT failed(why, handedIn_ - reached_);
}

void CaptureWriter::run() {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto writeInterval = milliseconds(kWriteIntervalMs);
    const auto syncInterval = milliseconds(kSyncIntervalMs);
    LogFormatter log;
    QByteArray out;
    out.reserve(kSliceBytes + 2 * LogFormatter::kMaxChars);
    auto lastWrite = Clock::now() - writeInterval;
    auto lastSync = Clock::now();
    bool dirty = false;
    std::deque<Item> batch;
    for (;;) {
        bool stopping = false;
        bool overflow = false;
        {
            std::unique_lock lk(mutex_);
            const auto somethingToDo = [this] {
                return stopRequested_ || overflowed_ || !queue_.empty();
            };
            if (!somethingToDo()) {
                // Asleep until bytes come, or a line ends by idleness, or a sync is due.
                auto until = Clock::time_point::max();
                if (dirty)
                    until = lastSync + syncInterval;
                if (const qint64 idle = log.idleDeadline(); idle >= 0)
                    until = std::min(until,
                                     Clock::now() + milliseconds(qMax<qint64>(0, idle - clock_())));
                if (until == Clock::time_point::max())
                    wake_.wait(lk, somethingToDo);
                else
                    wake_.wait_until(lk, until, somethingToDo);
            }
            // One write per interval: what comes meanwhile joins the batch.
            if (!queue_.empty())
                wake_.wait_until(lk, lastWrite + writeInterval,
                                 [this] { return stopRequested_ || overflowed_; });
            batch.swap(queue_);
            queuedBytes_ = 0;
            stopping = stopRequested_ || overflowed_;
            overflow = overflowed_;
        }
        // Written in slices: the text of a large batch is never all in memory.
        bool failedNow = false;
        const auto writeOut = [&] {
            if (out.isEmpty())
                return;
            qint64 written = 0;
            QString why;
            const bool ok = writeAll(out, &written, &why);
            out.resize(0); // keeps its capacity for the next slice
            lastWrite = Clock::now();
            dirty = dirty || written > 0;
            const qint64 lines = log.takeWrittenBytes();
            // Writes to a file that was removed (or whose directory was) succeed
            // and go nowhere: this slice counts as not written.
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
                reportFailure(QStringLiteral("%1 was removed").arg(path_));
                failedNow = true;
                return;
            }
            if (format_ == Format::Raw)
                reached_ += written;
            else if (ok)
                reached_ += lines;
            if (!ok) {
                reportFailure(why);
                failedNow = true;
            }
        };
        // The batch is freed as a whole afterwards: freeing item by item keeps
        // the allocator's lock busy while the receiving thread allocates.
        for (const Item &it : batch) {
            if (failedNow)
                break;
            if (format_ == Format::Raw) {
                if (it.kind == Item::Rx)
                    out.append(it.data);
            } else if (it.kind == Item::Event) {
                log.event(QString::fromUtf8(it.data), it.atMs, out);
            } else {
                log.feed(it.kind == Item::Rx ? LogFormatter::Direction::Rx
                                             : LogFormatter::Direction::Tx,
                         it.data.constData(), it.data.size(), it.atMs, out);
            }
            if (out.size() >= kSliceBytes)
                writeOut();
        }
        batch.clear();
        if (failedNow)
            break;
        if (format_ == Format::Log) {
            if (stopping) {
                log.flushAll(out);
            } else {
                // A line whose next bytes are already queued has not idled,
                // however late the worker got to it. Those queued later were
                // stamped after this look at the clock.
                const qint64 now = clock_();
                bool more = false;
                {
                    std::lock_guard lk(mutex_);
                    more = !queue_.empty();
                }
                if (!more)
                    log.flushIdle(now, out);
            }
        }
        writeOut();
        if (failedNow)
            break;
        // Not at the stop: closing must not make the window wait for the disk.
        if (dirty && !stopping && Clock::now() - lastSync >= syncInterval) {
            if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
                reportFailure(
                    QStringLiteral("cannot write %1: %2").arg(path_, systemMessage(errno)));
                break;
            }
            dirty = false;
            lastSync = Clock::now();
        }
        if (overflow) {
            reportFailure(
                QStringLiteral("the disk could not keep up with the port writing %1").arg(path_));
            break;
        }
        if (stopping)
            break;
    }
    ::close(fd_);
    fd_ = -1;
}

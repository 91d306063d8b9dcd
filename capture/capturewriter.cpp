#include "capture/capturewriter.h"

#include "capture/burstlogencoder.h"
#include "capture/captureencoder.h"
#include "capture/capturequeue.h"
#include "capture/pcapencoder.h"
#include "files/pathlook.h"
#include "files/userfile.h"
#include "serial/base/worker.h"

#include <QDateTime>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A raw capture keeps the received bytes alone, as they come; the other
// formats every stream with the time it came, and the port's events.
bool keepsTime(CaptureWriter::Format f) {
    return f != CaptureWriter::Format::Raw;
}

std::unique_ptr<CaptureEncoder> encoderFor(CaptureWriter::Format f, const QList<QByteArray> &labels,
                                           std::array<quint8, 2> pcapTypes) {
    switch (f) {
    case CaptureWriter::Format::Raw:
        return std::make_unique<RawEncoder>();
    case CaptureWriter::Format::Pcap:
        return std::make_unique<PcapEncoder>(pcapTypes);
    case CaptureWriter::Format::BurstLog:
        return std::make_unique<BurstLogEncoder>(labels);
    case CaptureWriter::Format::Log:
        break;
    }
    return std::make_unique<LogEncoder>(labels);
}

} // namespace

// Shared by the writer (the GUI side) and its worker. The worker holds it for
// as long as it runs, also after the writer has let go of it (detached).
struct CaptureWriter::Shared {
    Shared(const QString &file, const QString &who, Format how, Clocks c, quint64 gen,
           QList<QByteArray> streamLabels, std::array<quint8, 2> types)
        : path(file), name(who), format(how), clocks(std::move(c)), generation(gen),
          labels(std::move(streamLabels)), pcapTypes(types), queue(keepsTime(how)) {}

    void run();
    void writeLoop();
    Outcome<void> writeAll(const QByteArray &bytes, qint64 *written);
    // Blocks written out: their cost off the bound, their memory back for reuse.
    void release(std::vector<CaptureBlock> &done);
    void fail(const SerialError &why);
    bool abandoned() const;
    bool capturing(); // neither stopped nor given up
    // Waits for earlier captures of this file that are finishing; the name of
    // one still running, if any. Under the registry's lock.
    QString waitForTheFile(std::unique_lock<std::mutex> &registryLock);
    // Tells the writer, through its event loop, while it still listens (under mutex).
    template <typename F> void tell(F &&f);

    const QString path;
    const QString name;
    const Format format;
    const Clocks clocks;
    const quint64 generation;
    const QList<QByteArray> labels;
    const std::array<quint8, 2> pcapTypes;
    std::atomic<int> fd{-1}; // the worker's alone; read at the program's end
    // The file, once open (under the registry's lock).
    bool identified = false;
    dev_t device = 0;
    ino_t inode = 0;

    std::mutex mutex;
    std::condition_variable wake;
    CaptureQueue queue;
    qsizetype cost = 0;               // of the queue and of the blocks the worker holds
    bool stop = false;                // end the lines, write what is queued, close
    std::atomic<bool> abandon{false}; // write nothing more, close
    bool failed = false;              // the worker gave up
    CaptureWriter *owner = nullptr;   // none once detached
    std::atomic<qint64> reached{0};   // data bytes written to the file
};

namespace {

// The workers still running, for finishAll(). Never destroyed: a worker on a
// hung disk may outlive the program's static objects.
struct Registry {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<CaptureWriter::Shared>> live;
};

Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

// The program's end has waited long enough: workers write nothing more.
std::atomic<bool> leaving{false};

constexpr int kEvent = int(CaptureQueue::Kind::Event);
// A batch of a fast line's blocks goes back to the queue's spares whole.
static_assert(CaptureQueue::kSpareBlocks >= 2 * CaptureWriter::kBatchBlocks);
constexpr qsizetype kPiece = 4096; // of a record, formatted at once

} // namespace

CaptureWriter::Clocks CaptureWriter::Clocks::system() {
    return {
        [] { return QDateTime::currentMSecsSinceEpoch(); },
        [] {
            return qint64(
                std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
        }};
}

CaptureWriter::CaptureWriter(QObject *parent) : QObject(parent), clocks_(Clocks::system()) {
    openTimer_.setSingleShot(true);
    openTimer_.setInterval(kOpenTimeoutMs);
    connect(&openTimer_, &QTimer::timeout, this, &CaptureWriter::onOpenTimeout);
}

CaptureWriter::~CaptureWriter() {
    stop();
}

void CaptureWriter::start(const QString &path, Format format) {
    stop();
    static std::once_flag once;
    std::call_once(once, [] {
        // What a worker uses is made before the first one starts, so that it
        // is still there when the exit handler lets the workers finish.
        (void)LogFormatter::stamp(QDateTime::currentMSecsSinceEpoch());
        (void)UserFile::systemMessage(EIO);
    });
    path_ = path;
    format_ = format;
    handedIn_ = 0;
    ++generation_;
    d_ = std::make_shared<Shared>(path, name_, format, clocks_, generation_, labels_, pcapTypes_);
    d_->owner = this;
    state_ = State::Opening;
    openTimer_.start();
    Registry &r = registry();
    std::lock_guard lk(r.mutex);
    r.live.push_back(d_);
    // At the program's end it is asked to finish and waited for a while; past
    // that it writes nothing more, and its file goes to the close keeper.
    Worker::AtExit atExit{[d = d_] {
                              {
                                  std::lock_guard g(d->mutex);
                                  d->stop = true;
                                  d->owner = nullptr;
                              }
                              d->wake.notify_one();
                          },
                          [d = d_] {
                              leaving = true;
                              return d->fd.load();
                          }};
    if (const Outcome<Worker::Thread> t = Worker::start([d = d_] { d->run(); }, std::move(atExit));
        !t) {
        r.live.pop_back();
        SerialError why = t.error();
        why.device = path;
        why.message = QStringLiteral("no thread to write %1: %2").arg(path, why.message);
        QMetaObject::invokeMethod(
            this, [this, gen = generation_, why] { onRefusedFor(gen, why); }, Qt::QueuedConnection);
    }
}

void CaptureWriter::stop() {
    if (state_ == State::Idle)
        return;
    {
        std::lock_guard lk(d_->mutex);
        d_->stop = true;
        d_->owner = nullptr;
    }
    d_->wake.notify_one();
    d_.reset();
    openTimer_.stop();
    state_ = State::Idle;
}

void CaptureWriter::detach() {
    {
        std::lock_guard lk(d_->mutex);
        d_->owner = nullptr;
    }
    d_.reset();
    openTimer_.stop();
    state_ = State::Idle;
}

void CaptureWriter::received(const char *data, qsizetype size) {
    if (size > 0)
        enqueue(int(CaptureQueue::Kind::Rx), data, size);
}

void CaptureWriter::sent(const char *data, qsizetype size) {
    if (size > 0 && keepsTime(format_))
        enqueue(int(CaptureQueue::Kind::Tx), data, size);
}

void CaptureWriter::portEvent(const QString &text) {
    if (keepsTime(format_)) {
        const QByteArray utf8 = text.toUtf8();
        enqueue(kEvent, utf8.constData(), utf8.size());
    }
}

void CaptureWriter::record(int stream, const char *data, qsizetype size, LogTime at, quint8 lines) {
    if (size <= 0 || stream < 0 || stream > 1)
        return;
    if (!keepsTime(format_)) {
        if (stream == 0)
            enqueue(int(CaptureQueue::Kind::Rx), data, size);
        return;
    }
    enqueue(stream == 0 ? int(CaptureQueue::Kind::Rx) : int(CaptureQueue::Kind::Tx), data, size,
            &at, lines);
}

void CaptureWriter::enqueue(int kind, const char *data, qsizetype size, const LogTime *given,
                            quint8 tag) {
    if (state_ == State::Idle)
        return;
    if (kind != kEvent)
        handedIn_ += size;
    if (state_ == State::Failing)
        return; // counted as not written
    bool wake = false;
    bool over = false;
    {
        std::lock_guard lk(d_->mutex);
        if (d_->failed || d_->stop)
            return; // counted as not written
        // Only the first record wakes the worker, and the one that fills
        // kBatchBlocks: while it gathers a batch it waits for nothing else,
        // and a wake per record costs a context switch.
        const qsizetype blocksBefore = d_->queue.blockCount();
        // Stamped under the lock: whatever the worker did not find queued came
        // after its own look at the clock (see writeLoop()).
        const LogTime at = given                ? *given
                           : keepsTime(format_) ? LogTime{clocks_.wall(), clocks_.mono()}
                                                : LogTime{};
        d_->cost +=
            d_->queue.append(CaptureQueue::Kind(kind), data, size, at, tag, given != nullptr);
        over = d_->cost > queueLimit_;
        wake = blocksBefore == 0 ||
               (blocksBefore < kBatchBlocks && d_->queue.blockCount() >= kBatchBlocks);
    }
    if (over)
        giveUp(makeError(
            SerialErrorKind::QueueFull, path_,
            QStringLiteral("the disk could not keep up with the port writing %1").arg(path_)));
    else if (wake)
        d_->wake.notify_one();
}

// Past the bound: the capture ends now, whatever the worker is waiting for.
// What it holds it may still write if its disk answers; nothing after that.
void CaptureWriter::giveUp(const SerialError &why) {
    std::deque<CaptureBlock> dropped;
    {
        std::lock_guard lk(d_->mutex);
        dropped = d_->queue.take();
        for (const CaptureBlock &b : dropped)
            d_->cost -= b.cost;
        d_->abandon = true;
        d_->owner = nullptr;
    }
    d_->wake.notify_one();
    dropped.clear();
    openTimer_.stop();
    state_ = State::Failing;
    // Bytes handed in until the window hears of it count as not written too.
    QMetaObject::invokeMethod(
        this,
        [this, gen = generation_, why] {
            if (generation_ != gen || state_ != State::Failing)
                return;
            const qint64 lost = handedIn_ - d_->reached;
            d_.reset();
            state_ = State::Idle;
            Q_EMIT failed(why, lost);
        },
        Qt::QueuedConnection);
}

void CaptureWriter::onOpened() {
    if (state_ != State::Opening)
        return;
    openTimer_.stop();
    state_ = State::Running;
    Q_EMIT opened();
}

void CaptureWriter::onRefused(const SerialError &why) {
    if (state_ != State::Opening)
        return;
    detach();
    Q_EMIT refused(why);
}

void CaptureWriter::onRefusedFor(quint64 gen, const SerialError &why) {
    if (generation_ == gen)
        onRefused(why);
}

void CaptureWriter::onFailed(const SerialError &why) {
    if (state_ != State::Opening && state_ != State::Running)
        return;
    const qint64 lost = handedIn_ - d_->reached;
    detach();
    Q_EMIT failed(why, lost);
}

// The open has not returned: the file system does not answer. The worker gives
// up by itself whenever it does.
void CaptureWriter::onOpenTimeout() {
    if (state_ != State::Opening)
        return;
    std::deque<CaptureBlock> dropped;
    {
        std::lock_guard lk(d_->mutex);
        dropped = d_->queue.take();
        d_->abandon = true;
    }
    detach();
    Q_EMIT refused(makeError(SerialErrorKind::NoAnswer, path_, PathLook::noAnswer(path_)));
}

bool CaptureWriter::finishAll(std::chrono::milliseconds wait) {
    Registry &r = registry();
    std::unique_lock lk(r.mutex);
    for (const auto &d : r.live) {
        {
            std::lock_guard g(d->mutex);
            d->stop = true;
            d->owner = nullptr;
        }
        d->wake.notify_one();
    }
    return r.ended.wait_for(lk, wait, [&r] { return r.live.empty(); });
}

// ---- the worker ----------------------------------------------------------------

template <typename F> void CaptureWriter::Shared::tell(F &&f) {
    if (!owner)
        return;
    CaptureWriter *w = owner;
    QMetaObject::invokeMethod(
        w,
        [w, gen = generation, f = std::forward<F>(f)] {
            if (w->generation_ == gen)
                f(w);
        },
        Qt::QueuedConnection);
}

bool CaptureWriter::Shared::abandoned() const {
    return abandon || leaving;
}

void CaptureWriter::Shared::fail(const SerialError &why) {
    std::lock_guard lk(mutex);
    failed = true;
    tell([why](CaptureWriter *w) { w->onFailed(why); });
}

void CaptureWriter::Shared::release(std::vector<CaptureBlock> &done) {
    std::vector<std::unique_ptr<char[]>> bytes; // what the queue does not keep is freed here
    bytes.reserve(done.size());
    qsizetype freed = 0;
    for (CaptureBlock &b : done) {
        freed += b.cost;
        bytes.push_back(std::move(b.bytes));
    }
    done.clear();
    std::lock_guard lk(mutex);
    cost -= freed;
    queue.recycle(bytes);
}

bool CaptureWriter::Shared::capturing() {
    std::lock_guard lk(mutex);
    return !stop && !failed && !abandoned();
}

QString CaptureWriter::Shared::waitForTheFile(std::unique_lock<std::mutex> &registryLock) {
    QString holder;
    registry().ended.wait(registryLock, [this, &holder] {
        for (const auto &d : registry().live) {
            if (d.get() == this)
                return true; // only those started before count
            if (!d->identified) {
                if (d->path == path)
                    return false; // not open yet: it may be this file
                continue;
            }
            if (d->device != device || d->inode != inode)
                continue;
            if (!d->capturing())
                return false; // stopped: it writes its rest first
            holder = d->name.isEmpty() ? QStringLiteral("another capture") : d->name;
            return true;
        }
        return true;
    });
    return holder;
}

void CaptureWriter::Shared::run() {
    if (!abandoned()) { // given up on before it began: no file is made
        const Outcome<UserFile::Opened> opened =
            UserFile::openRegular(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        UserFile::Opened f = opened ? opened.value() : UserFile::Opened{};
        SerialError why = opened.error();
        QString holder;
        if (f.fd >= 0) {
            struct stat st {};
            ::fstat(f.fd, &st);
            // A capture of the same file (by any name) stopped before this one
            // started writes its rest first, so that the two never interleave;
            // one that still runs keeps the file to itself.
            Registry &r = registry();
            std::unique_lock lk(r.mutex);
            identified = true;
            device = st.st_dev;
            inode = st.st_ino;
            r.ended.notify_all(); // later captures of this path wait for that
            holder = waitForTheFile(lk);
        }
        if (!holder.isEmpty()) {
            ::close(f.fd);
            f.fd = -1;
            why = makeError(SerialErrorKind::Busy, path,
                            holder + QStringLiteral(" already captures into it"));
            why.holder = holder;
        }
        {
            std::lock_guard lk(mutex);
            if (f.fd >= 0)
                tell([](CaptureWriter *w) { w->onOpened(); });
            else
                tell([why](CaptureWriter *w) { w->onRefused(why); });
        }
        if (f.fd >= 0 && !abandoned()) {
            fd = f.fd;
            writeLoop();
        }
        // Past the program's end the close is the keeper's: here it would
        // wait for a disk that does not answer.
        if (f.fd >= 0 && !leaving)
            ::close(f.fd);
    }
    Registry &r = registry();
    std::lock_guard lk(r.mutex);
    std::erase_if(r.live, [this](const auto &d) { return d.get() == this; });
    r.ended.notify_all();
}

Outcome<void> CaptureWriter::Shared::writeAll(const QByteArray &bytes, qint64 *written) {
    qint64 done = 0;
    while (done < bytes.size() && !abandoned()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        *written = done;
        const int e = n < 0 ? errno : EIO;
        return makeError(
            UserFile::fileErrorKind(e), path,
            QStringLiteral("cannot write %1: %2").arg(path, UserFile::systemMessage(e)), e);
    }
    *written = done;
    return {};
}

void CaptureWriter::Shared::writeLoop() {
    const auto writeInterval = milliseconds(kWriteIntervalMs);
    const auto syncInterval = milliseconds(kSyncIntervalMs);
    const std::unique_ptr<CaptureEncoder> encoder = encoderFor(format, labels, pcapTypes);
    CaptureRecords records(keepsTime(format));
    QByteArray out;
    out.reserve(kSliceBytes + 2 * LogFormatter::kMaxChars);
    {
        struct stat st {};
        encoder->begin(::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0, out);
    }
    auto lastWrite = Clock::now() - writeInterval;
    auto lastSync = Clock::now();
    bool dirty = false;
    for (;;) {
        bool stopping = false;
        std::deque<CaptureBlock> batch;
        {
            std::unique_lock lk(mutex);
            const auto somethingToDo = [this] { return stop || abandoned() || !queue.isEmpty(); };
            if (!somethingToDo()) {
                // Asleep until bytes come, or a line ends by idleness, or a sync is due.
                auto until = Clock::time_point::max();
                if (dirty)
                    until = lastSync + syncInterval;
                if (const qint64 idle = encoder->idleDeadline(); idle >= 0)
                    until = std::min(
                        until, Clock::now() + milliseconds(qMax<qint64>(0, idle - clocks.mono())));
                if (until == Clock::time_point::max())
                    wake.wait(lk, somethingToDo);
                else
                    wake.wait_until(lk, until, somethingToDo);
            }
            // One write per interval: what comes meanwhile joins the batch, up
            // to kBatchBlocks (a fast line), which are taken at once.
            if (!queue.isEmpty())
                wake.wait_until(lk, lastWrite + writeInterval, [this] {
                    return stop || abandoned() || queue.blockCount() >= kBatchBlocks;
                });
            batch = queue.take();
            stopping = stop;
        }
        // Written in slices: the text of a large batch is never all in memory.
        bool failedNow = false;
        const auto writeOut = [&] {
            if (out.isEmpty() || failedNow || abandoned())
                return;
            qint64 written = 0;
            const Outcome<void> ok = writeAll(out, &written);
            out.resize(0); // keeps its capacity for the next slice
            lastWrite = Clock::now();
            dirty = dirty || written > 0;
            const qint64 encoded = encoder->takeEncodedBytes();
            // Writes to a file that was removed (or whose directory was) succeed
            // and go nowhere: this slice counts as not written.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
                fail(makeError(SerialErrorKind::NotFound, path,
                               path + QStringLiteral(" was removed")));
                failedNow = true;
                return;
            }
            if (encoder->oneForOne())
                reached += written;
            else if (ok && !abandoned())
                reached += encoded;
            if (!ok) {
                fail(ok.error());
                failedNow = true;
            }
        };
        std::vector<CaptureBlock> done;
        for (CaptureBlock &b : batch) {
            if (!failedNow && !abandoned()) {
                records.read(b, [&](CaptureQueue::Kind k, const char *p, qsizetype n, LogTime t) {
                    if (k == CaptureQueue::Kind::Event) {
                        encoder->event(QString::fromUtf8(p, n), t.wallMs, out);
                        n = 0;
                    }
                    const int stream = k == CaptureQueue::Kind::Rx ? CaptureEncoder::Received
                                                                   : CaptureEncoder::Sent;
                    if (n > 0 && records.firstPiece())
                        encoder->recordBegins(stream, t, records.recordSize(), records.tag(), out);
                    // In pieces: the text waiting for the disk stays about a slice.
                    for (qsizetype at = 0; at < n && !failedNow && !abandoned(); at += kPiece) {
                        const qsizetype m = qMin(kPiece, n - at);
                        encoder->data(stream, p + at, m, t, out);
                        if (out.size() >= kSliceBytes)
                            writeOut();
                    }
                    if (out.size() >= kSliceBytes)
                        writeOut();
                    return !failedNow && !abandoned();
                });
            }
            done.push_back(std::move(b));
            if (qsizetype(done.size()) >= kBatchBlocks)
                release(done);
        }
        release(done);
        if (failedNow || abandoned())
            return;
        if (stopping) {
            encoder->end(out);
        } else if (encoder->idleDeadline() >= 0) {
            // A line whose next bytes are already queued has not idled,
            // however late the worker got to it. Those queued later were
            // stamped after this look at the clock.
            const qint64 now = clocks.mono();
            bool more = false;
            {
                std::lock_guard lk(mutex);
                more = !queue.isEmpty();
            }
            if (!more)
                encoder->idle(now, out);
        }
        writeOut();
        if (failedNow || abandoned())
            return;
        // Not at the stop: closing must not make anyone wait for the disk.
        if (dirty && !stopping && Clock::now() - lastSync >= syncInterval) {
            if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
                const int e = errno;
                fail(makeError(
                    UserFile::fileErrorKind(e), path,
                    QStringLiteral("cannot write %1: %2").arg(path, UserFile::systemMessage(e)),
                    e));
                return;
            }
            dirty = false;
            lastSync = Clock::now();
        }
        if (stopping)
            return;
    }
}

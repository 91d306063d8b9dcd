#pragma once

#include "capture/logformat.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Writes a port's traffic to a capture file on a thread of its own, so that the
// thread handing the bytes in never waits for the disk.
//
// Promises:
// - received()/sent()/event() only copy into a bounded queue and return; they
//   never block on the disk.
// - The worker gathers what comes for kWriteIntervalMs and then writes it (in
//   slices of kSliceBytes), so a handed-in byte reaches the file within about that
//   time (in a text log, once its line has ended), and syncs the file at most once
//   every kSyncIntervalMs.
// - A raw capture holds exactly the received bytes; a text log holds the lines of
//   LogFormatter, with the received and sent bytes and the events.
// - An existing file is appended to, never truncated.
// - When the file cannot be written (disk full, file or directory removed, no
//   permission, read-only) or the queue passes its bound because the disk cannot
//   keep up, the capture stops and failed() says why and how many handed-in bytes
//   did not reach the file. failed() is delivered through the event loop of the
//   writer's thread, never from inside a call.
// - stop() and the destructor end open lines, write what is queued and close
//   (without a sync, which could keep the caller waiting for the disk).
class CaptureWriter : public QObject {
    Q_OBJECT
public:
    enum class Format { Log, Raw };
    static constexpr qsizetype kQueueLimit = 32 * 1024 * 1024;
    static constexpr int kWriteIntervalMs = 50;
    static constexpr int kSyncIntervalMs = 1000;
    static constexpr qsizetype kSliceBytes = 256 * 1024;

    explicit CaptureWriter(QObject *parent = nullptr);
    ~CaptureWriter() override;

    // Opens (creates or appends to) the file and starts the worker; false with
    // the cause in `why` when the file cannot be opened for writing.
    bool start(const QString &path, Format format, QString *why = nullptr);
    void stop();
    bool isRunning() const { return running_; }
    Format format() const { return format_; }
    QString path() const { return path_; }

    void received(const char *data, qsizetype size);
    void sent(const char *data, qsizetype size); // text log only
    void portEvent(const QString &text);         // text log only: "-- text"

    // Where stamps and idle line ends take their time from (milliseconds since
    // the epoch); the wall clock unless a test sets one. Set before start().
    void setClock(std::function<qint64()> clock);
    // Bytes the queue may hold before the capture gives up (kQueueLimit unless set).
    void setQueueLimit(qsizetype bytes) { queueLimit_ = bytes; }

Q_SIGNALS:
    // The capture has stopped by itself; the file is closed.
    void failed(const QString &why, qint64 bytesNotWritten);

private:
    struct Item {
        enum Kind { Rx, Tx, Event } kind;
        QByteArray data;
        qint64 atMs;
    };
    void enqueue(Item::Kind kind, QByteArray data);
    void run();
    bool writeAll(const QByteArray &bytes, qint64 *written, QString *why);
    void reportFailure(const QString &why);
    void finishFailure();

    std::function<qint64()> clock_;
    qsizetype queueLimit_ = kQueueLimit;
    Format format_ = Format::Log;
    QString path_;
    int fd_ = -1;
    bool running_ = false;
    qint64 handedIn_ = 0;            // data bytes given to the writer (GUI side)
    std::atomic<qint64> reached_{0}; // of those, written to the file (worker side)

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    qsizetype queuedBytes_ = 0;
    bool stopRequested_ = false;
    bool overflowed_ = false;
    QString failure_; // set by the worker when it gave up
    std::thread worker_;
};

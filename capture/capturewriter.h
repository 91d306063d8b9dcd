#pragma once

#include "capture/logformat.h"

#include "serial/base/outcome.h"

#include <QList>
#include <QObject>

#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <memory>

// Writes a port's traffic to a capture file on a thread of its own, so that the
// thread handing the bytes in never waits for the disk, not even for one that
// has stopped answering (a hung network or FUSE mount, a dying USB disk).
//
// Promises:
// - start() returns at once. The worker opens the file (a regular file only,
//   never a FIFO or a device, see UserFile; created or appended to, never
//   truncated), and opened() or refused() says how that went; an open that has
//   not answered after kOpenTimeoutMs is refused as "<path> does not answer".
//   Bytes handed in meanwhile wait for the file. The open waits while a
//   stopped capture of the same file still writes its rest: the two never
//   interleave. A file another capture is writing into (by whatever name) is
//   refused as soon as it is open, as "<name> already captures into it".
// - received()/sent()/portEvent() only copy into a queue (see CaptureQueue) and
//   return. Its bound counts what the queue costs in memory, the blocks the
//   worker still holds included. Past it the capture stops there and then: the
//   queue is dropped, and failed() says why and how many handed-in bytes did
//   not reach the file, whatever the worker is waiting for.
// - The worker gathers what comes for kWriteIntervalMs, or until kBatchBlocks
//   of the queue's blocks are full (a fast line), and then writes it (in slices
//   of kSliceBytes), so a handed-in byte reaches the file within about that time
//   (in a text log, once its line has ended), and syncs the file at most once
//   every kSyncIntervalMs.
// - A raw capture holds exactly the received bytes; a text log holds the lines of
//   LogFormatter, with the received and sent bytes and the events. Each format
//   is a CaptureEncoder the worker hands the queued records to.
// - When the file cannot be written (disk full, file or directory removed, no
//   permission, read-only) the capture stops and failed() says why and how many
//   handed-in bytes did not reach the file.
// - opened(), refused() and failed() come through the event loop, never from
//   inside a call, and never after stop().
// - stop() and the destructor never wait: the worker goes on alone, ends the open
//   lines, writes what is queued and closes (no sync), or gives up at a failed
//   write. finishAll() waits a while for all of them. The worker is a Worker:
//   the program's end (Worker::endAllForExit) stops it and waits for it
//   within about a second however hung a disk is; past that it writes nothing
//   more and its file's last close goes to a CloseKeeper.
class CaptureWriter : public QObject {
    Q_OBJECT
public:
    // Log: lines of LogFormatter; Raw: the received bytes; Pcap: a packet
    // capture, one packet a record (see PcapEncoder); BurstLog: one line a
    // record (see BurstLogEncoder), for a caller that hands whole records.
    enum class Format { Log, Raw, Pcap, BurstLog };
    static constexpr qsizetype kQueueLimit = 32 * 1024 * 1024;
    static constexpr int kWriteIntervalMs = 50;
    static constexpr qsizetype kBatchBlocks = 16; // of CaptureQueue::kBlockBytes
    static constexpr int kSyncIntervalMs = 1000;
    static constexpr qsizetype kSliceBytes = 256 * 1024;
    static constexpr int kOpenTimeoutMs = 2000;

    // Where stamps (wall) and the idle rule (monotonic) take their time from,
    // in milliseconds; the system's clocks unless a test sets others.
    struct Clocks {
        std::function<qint64()> wall;
        std::function<qint64()> mono;
        static Clocks system();
    };

    explicit CaptureWriter(QObject *parent = nullptr);
    ~CaptureWriter() override;

    // Starts opening (creating or appending to) the file; opened() or refused()
    // follows. A capture going on is stopped first.
    void start(const QString &path, Format format);
    void stop();
    // From start() until stop(), a refusal or a failure (opening included).
    bool isRunning() const { return state_ == State::Opening || state_ == State::Running; }
    bool isOpen() const { return state_ == State::Running; }
    Format format() const { return format_; }
    QString path() const { return path_; }

    void received(const char *data, qsizetype size);
    void sent(const char *data, qsizetype size); // text log only
    void portEvent(const QString &text);         // text log only: "-- text"
    // A whole record (a burst) of stream 0 or 1, stamped by the caller, with
    // the line states a packet capture shows; never joined to another record.
    // A raw capture keeps stream 0's.
    void record(int stream, const char *data, qsizetype size, LogTime at, quint8 lines = 0);

    // Set before start().
    void setClocks(Clocks clocks) { clocks_ = std::move(clocks); }
    // The streams' labels in a text log, stream 0 first ({"RX", "TX"} unless set).
    void setLabels(const QList<QByteArray> &labels) { labels_ = labels; }
    // The streams' event types in a packet capture ({0x02, 0x01} unless set:
    // what came in, what was sent).
    void setPcapTypes(quint8 stream0, quint8 stream1) { pcapTypes_ = {stream0, stream1}; }
    // Who captures ("COM1"), for the refusal of another capture of the file.
    void setName(const QString &name) { name_ = name; }
    // Bytes of memory the queue may cost before the capture gives up
    // (kQueueLimit unless set).
    void setQueueLimit(qsizetype bytes) { queueLimit_ = bytes; }

    // Stops every capture, stopped ones still writing included, and waits up to
    // `wait` for their workers to end; true when none is left.
    static bool finishAll(std::chrono::milliseconds wait);

    struct Shared; // the part the worker holds

Q_SIGNALS:
    void opened();
    void refused(const SerialError &why);
    // The capture has stopped by itself.
    void failed(const SerialError &why, qint64 bytesNotWritten);

private:
    enum class State { Idle, Opening, Running, Failing };
    void enqueue(int kind, const char *data, qsizetype size, const LogTime *at = nullptr,
                 quint8 tag = 0);
    void giveUp(const SerialError &why);
    void detach();
    void onOpened();
    void onRefused(const SerialError &why);
    void onRefusedFor(quint64 gen, const SerialError &why);
    void onFailed(const SerialError &why);
    void onOpenTimeout();

    Clocks clocks_;
    QString name_;
    QList<QByteArray> labels_{"RX", "TX"};
    std::array<quint8, 2> pcapTypes_{0x02, 0x01};
    qsizetype queueLimit_ = kQueueLimit;
    Format format_ = Format::Log;
    QString path_;
    State state_ = State::Idle;
    quint64 generation_ = 0; // which start() a note from a worker belongs to
    qint64 handedIn_ = 0;    // data bytes given to the writer
    std::shared_ptr<Shared> d_;
    QTimer openTimer_;
};

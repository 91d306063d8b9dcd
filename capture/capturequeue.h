#pragma once

#include "capture/logformat.h"

#include <QtGlobal>

#include <deque>
#include <memory>
#include <vector>

// What a capture holds for its writer thread: records (received or sent bytes,
// or an event's text, with the time they came) packed one after another into
// blocks of kBlockBytes. A one-byte read costs its record's header, not an
// allocation of its own, and a record that follows one of the same kind and
// time grows it instead (a slow line delivering byte by byte). A raw capture
// keeps the received bytes alone, without headers.
//
// cost() is what the blocks take from memory: every byte stored, the room a
// header did not fit in at a block's end, and kBlockOverhead a block; the room
// not yet used in the newest block, and the spare blocks kept for reuse (at
// most kSpareBlocks, 2 MiB), are the only parts not counted.
struct CaptureBlock {
    std::unique_ptr<char[]> bytes;
    qsizetype used = 0;
    qsizetype cost = 0; // counted against the capture's bound
};

class CaptureQueue {
public:
    enum class Kind : quint8 { Rx, Tx, Event };
    static constexpr qsizetype kBlockBytes = 64 * 1024;
    static constexpr qsizetype kBlockOverhead = 64; // the allocation and its place in the deque
    // kind, wall ms, monotonic ms, size, wall us, tag, whole
    static constexpr qsizetype kHeaderBytes = 1 + 8 + 8 + 4 + 4 + 1 + 1;
    static constexpr qsizetype kMaxEventBytes = kBlockBytes - kHeaderBytes;

    explicit CaptureQueue(bool stamped) : stamped_(stamped) {}

    // Adds a record and returns the cost it added. An event's text never
    // spans blocks (it is cut at kMaxEventBytes); bytes may. `tag` travels
    // with the record (a packet capture's line states). A `whole` record (a
    // burst) stays one record: neither it nor the next one grows the other.
    qsizetype append(Kind kind, const char *data, qsizetype size, LogTime at, quint8 tag = 0,
                     bool whole = false);
    bool isEmpty() const { return blocks_.empty(); }
    qsizetype blockCount() const { return qsizetype(blocks_.size()); }
    qsizetype cost() const { return cost_; }
    // Everything queued, oldest first; the queue is empty afterwards.
    std::deque<CaptureBlock> take();
    // Taken blocks' memory back for new blocks, up to kSpareBlocks of them
    // (as many as a batch of a fast line holds, see CaptureWriter): fresh
    // memory would cost the appending thread its page faults again. What it
    // does not keep stays in `bytes`, for the caller to free outside its lock.
    void recycle(std::vector<std::unique_ptr<char[]>> &bytes);
    static constexpr int kSpareBlocks = 32;

private:
    char *room(qsizetype atLeast, qsizetype *added);
    void copy(const char *data, qsizetype size, qsizetype *added);

    std::deque<CaptureBlock> blocks_;
    std::vector<std::unique_ptr<char[]>> spare_;
    qsizetype cost_ = 0;
    char *lastHeader_ = nullptr; // the newest record's header while it may grow
    bool stamped_;
};

// Reads the records back from taken blocks, in order; a record's bytes may go
// on in the next block, and come as several pieces with the same time (which
// LogFormatter takes as it would take them whole).
class CaptureRecords {
public:
    explicit CaptureRecords(bool stamped) : stamped_(stamped) {}

    // f(Kind, const char *data, qsizetype size, LogTime at) for each piece; f
    // returns false to stop there (the rest of the block is not read). Inside
    // f, firstPiece(), recordSize() and tag() describe the piece's record.
    template <typename F> void read(const CaptureBlock &b, F &&f) {
        if (!stamped_) {
            if (b.used > 0)
                f(CaptureQueue::Kind::Rx, b.bytes.get(), b.used, LogTime{});
            return;
        }
        qsizetype at = 0;
        while (at < b.used) {
            first_ = left_ == 0;
            if (first_) {
                readHeader(b.bytes.get() + at);
                at += CaptureQueue::kHeaderBytes;
            }
            const qsizetype n = qMin(left_, b.used - at);
            left_ -= n;
            if (!f(kind_, b.bytes.get() + at, n, time_))
                return;
            at += n;
        }
    }

    bool firstPiece() const { return first_; }
    qsizetype recordSize() const { return size_; }
    quint8 tag() const { return tag_; }

private:
    void readHeader(const char *h);

    CaptureQueue::Kind kind_ = CaptureQueue::Kind::Rx;
    LogTime time_;
    qsizetype left_ = 0; // bytes of the current record still to come
    qsizetype size_ = 0;
    quint8 tag_ = 0;
    bool first_ = false;
    bool stamped_;
};

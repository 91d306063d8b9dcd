/*
 * Packs capture records into fixed-size blocks for the writer thread, and decodes their headers on
 * the reading side. append() writes a 27-byte header through room() and then the data through
 * copy(), which spills into new blocks as needed. Consecutive mergeable records share one header,
 * whose size is rewritten in place through lastHeader_. take() hands every block to the caller and
 * resets the running cost and that pointer. recycle() stores returned memory as spares, which
 * room() reuses before allocating.
 */
#include "capture/capturequeue.h"

#include <cstring>
#include <limits>

namespace {

struct Header {
    quint8 kind;
    qint64 wallMs;
    qint64 monoMs;
    quint32 size;
    qint32 us;
    quint8 tag;
    quint8 whole; // a record of its own, never grown by the next one
};

// The field offsets must match headerAt(); memcpy is used because a header may start at any
// unaligned offset inside a block.
void writeHeader(char *at, const Header &h) {
    std::memcpy(at, &h.kind, 1);
    std::memcpy(at + 1, &h.wallMs, 8);
    std::memcpy(at + 9, &h.monoMs, 8);
    std::memcpy(at + 17, &h.size, 4);
    std::memcpy(at + 21, &h.us, 4);
    std::memcpy(at + 25, &h.tag, 1);
    std::memcpy(at + 26, &h.whole, 1);
}

Header headerAt(const char *at) {
    Header h{};
    std::memcpy(&h.kind, at, 1);
    std::memcpy(&h.wallMs, at + 1, 8);
    std::memcpy(&h.monoMs, at + 9, 8);
    std::memcpy(&h.size, at + 17, 4);
    std::memcpy(&h.us, at + 21, 4);
    std::memcpy(&h.tag, at + 25, 1);
    std::memcpy(&h.whole, at + 26, 1);
    return h;
}

// The header's size field is 32 bits, so no single record may hold more bytes than this.
constexpr qsizetype kMaxRecord = std::numeric_limits<quint32>::max();

} // namespace

// A place for `atLeast` contiguous bytes in the newest block, or in a new one;
// what that leaves unused at the old block's end is counted there.
char *CaptureQueue::room(qsizetype atLeast, qsizetype *added) {
    if (!blocks_.empty()) {
        CaptureBlock &last = blocks_.back();
        // Enough room is left in the newest block, so it is used in place and no cost is added
        // yet.
        if (kBlockBytes - last.used >= atLeast)
            return last.bytes.get() + last.used;
        // The unused tail is charged to the old block, so releasing that block later returns the
        // tail's cost as well.
        const qsizetype tail = kBlockBytes - last.used;
        last.cost += tail;
        *added += tail;
    }
    CaptureBlock b;
    if (!spare_.empty()) {
        b.bytes = std::move(spare_.back());
        spare_.pop_back();
    } else {
        b.bytes.reset(new char[kBlockBytes]); // not zeroed: untouched pages cost nothing
    }
    b.cost = kBlockOverhead;
    *added += kBlockOverhead;
    blocks_.push_back(std::move(b));
    return blocks_.back().bytes.get();
}

void CaptureQueue::copy(const char *data, qsizetype size, qsizetype *added) {
    while (size > 0) {
        // Asking for only one byte lets data split across blocks: 100 bytes with 40 left go 40
        // here and 60 into a new block.
        char *to = room(1, added);
        CaptureBlock &last = blocks_.back();
        const qsizetype n = qMin(size, kBlockBytes - last.used);
        std::memcpy(to, data, size_t(n));
        last.used += n;
        last.cost += n;
        *added += n;
        data += n;
        size -= n;
    }
}

qsizetype CaptureQueue::append(Kind kind, const char *data, qsizetype size, LogTime at, quint8 tag,
                               bool whole) {
    qsizetype added = 0;
    // An unstamped queue stores the bare bytes with no header, so kind, time and tag are dropped.
    if (!stamped_) {
        copy(data, size, &added);
        cost_ += added;
        return added;
    }
    // This cut keeps an event's header and text in one block: 65536 minus 27 bytes.
    if (kind == Kind::Event)
        size = qMin(size, kMaxEventBytes);
    // The same kind at the same moment: the newest record grows.
    if (lastHeader_ && kind != Kind::Event) {
        Header h = headerAt(lastHeader_);
        if (!whole && !h.whole && h.kind == quint8(kind) && h.wallMs == at.wallMs &&
            h.monoMs == at.monoMs && h.us == at.us && h.tag == tag && h.size + size <= kMaxRecord) {
            h.size += quint32(size);
            writeHeader(lastHeader_, h);
            copy(data, size, &added);
            cost_ += added;
            return added;
        }
    }
    // Only an event needs its text contiguous with its header; other bytes may follow in later
    // blocks.
    const qsizetype together = kind == Kind::Event ? kHeaderBytes + size : kHeaderBytes;
    char *h = room(together, &added);
    writeHeader(h, Header{quint8(kind), at.wallMs, at.monoMs, quint32(qMin(size, kMaxRecord)),
                          at.us, tag, quint8(whole)});
    CaptureBlock &last = blocks_.back();
    last.used += kHeaderBytes;
    last.cost += kHeaderBytes;
    added += kHeaderBytes;
    // Clearing this for events means an event never grows and is never grown.
    lastHeader_ = kind == Kind::Event ? nullptr : h;
    // A size over kMaxRecord is truncated, matching the size just written into the header.
    copy(data, qMin(size, kMaxRecord), &added);
    cost_ += added;
    return added;
}

std::deque<CaptureBlock> CaptureQueue::take() {
    std::deque<CaptureBlock> out;
    out.swap(blocks_);
    cost_ = 0;
    // The pointer would point into blocks the caller now owns, so a later record must not grow it.
    lastHeader_ = nullptr;
    return out;
}

void CaptureQueue::recycle(std::vector<std::unique_ptr<char[]>> &bytes) {
    // Null entries are skipped, and entries past the kSpareBlocks limit stay in the vector.
    for (auto &b : bytes)
        if (b && spare_.size() < size_t(kSpareBlocks))
            spare_.push_back(std::move(b));
}

void CaptureRecords::readHeader(const char *h) {
    const Header head = headerAt(h);
    kind_ = CaptureQueue::Kind(head.kind);
    time_ = LogTime{head.wallMs, head.monoMs, head.us};
    // left_ counts down as the record's pieces are read, possibly across several blocks.
    left_ = head.size;
    size_ = head.size;
    tag_ = head.tag;
}

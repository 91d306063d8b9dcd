/*
 * Turns capture records into libpcap packets in memory. begin() opens a dead pcap handle whose
 * dumper writes through a cookie FILE into the caller's output block. recordBegins() and data()
 * gather each record's bytes behind a 12-byte header, and flushPacket() hands each finished packet
 * to pcap_dump. The cookie's out pointer is set only for the length of a libpcap call, so each
 * write lands in the block passed to that call.
 */
#include "capture/pcapencoder.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>

// libpcap writes to a FILE; this one hands what it writes to the writer's
// output block (skipping the file header when the file is appended to).
struct PcapEncoder::Pcap {
    pcap_t *dead = nullptr;
    pcap_dumper_t *dumper = nullptr;
    FILE *file = nullptr;
    QByteArray *out = nullptr;
    qint64 skip = 0;

    // Reports every byte as taken, even skipped ones or those with no block set, so stdio never
    // sees a short write.
    static ssize_t write(void *cookie, const char *buf, size_t size) {
        auto *self = static_cast<Pcap *>(cookie);
        size_t from = 0;
        // Example: appending, skip starts at 24, so the dumper's 24-byte file header is dropped
        // whole and later packets pass untouched.
        if (self->skip > 0) {
            from = size_t(qMin<qint64>(self->skip, qint64(size)));
            self->skip -= qint64(from);
        }
        if (self->out && size > from)
            self->out->append(buf + from, qsizetype(size - from));
        return ssize_t(size);
    }
};

PcapEncoder::PcapEncoder(std::array<quint8, 2> eventTypes) : types_(eventTypes) {}

PcapEncoder::~PcapEncoder() {
    if (!pcap_)
        return;
    // Cleared first: a close that flushes reaches write() with no block to fill.
    pcap_->out = nullptr;
    if (pcap_->dumper)
        pcap_dump_close(pcap_->dumper); // closes the FILE too
    else if (pcap_->file)
        std::fclose(pcap_->file);
    if (pcap_->dead)
        pcap_close(pcap_->dead);
    delete pcap_;
}

void PcapEncoder::begin(qint64 fileSize, QByteArray &out) {
    pcap_ = new Pcap;
    // A non-empty file is taken to hold a file header already, so only packets follow.
    pcap_->skip = fileSize > 0 ? kFileHeaderBytes : 0;
    pcap_->out = &out;
    pcap_->dead = pcap_open_dead(kLinkType, kSnapLen);
    cookie_io_functions_t io{};
    io.write = &Pcap::write;
    pcap_->file = fopencookie(pcap_, "w", io);
    if (pcap_->file) {
        // Unbuffered, so each pcap_dump reaches write() while out still points at that call's
        // block.
        std::setvbuf(pcap_->file, nullptr, _IONBF, 0);
        if (pcap_->dead)
            pcap_->dumper = pcap_dump_fopen(pcap_->dead, pcap_->file);
    }
    if (!pcap_->dumper && pcap_->file) {
        std::fclose(pcap_->file);
        pcap_->file = nullptr;
    }
    pcap_->out = nullptr;
}

void PcapEncoder::recordBegins(int stream, LogTime at, qsizetype size, quint8 tag,
                               QByteArray &out) {
    flushPacket(out);
    stream_ = stream;
    at_ = at;
    lines_ = tag;
    left_ = size;
}

void PcapEncoder::data(int stream, const char *bytes, qsizetype size, LogTime at, QByteArray &out) {
    // A new stream, or bytes past the announced size, open a record sized by this chunk, with line
    // states 0.
    if (stream != stream_ || left_ <= 0) // bytes without a record of their own
        recordBegins(stream, at, size, 0, out);
    left_ -= size;
    if (stream < 0 || stream >= int(types_.size())) {
        encoded_ += size; // not kept, by design
        return;
    }
    while (size > 0) {
        if (packet_.isEmpty()) {
            // Every packet of a record reuses its first stamp; example: wallMs 1500, us 250 gives
            // secs 1, usecs 500250.
            const qint64 secs = at_.wallMs / 1000;
            const qint64 usecs = (at_.wallMs % 1000) * 1000 + at_.us;
            const char head[kHeaderBytes] = {char(secs >> 24),
                                             char(secs >> 16),
                                             char(secs >> 8),
                                             char(secs),
                                             char(usecs >> 24),
                                             char(usecs >> 16),
                                             char(usecs >> 8),
                                             char(usecs),
                                             char(types_[size_t(stream_)]),
                                             char(lines_),
                                             0,
                                             0};
            packet_.append(head, kHeaderBytes);
        }
        // Example: a 70000-byte record fills one packet with 65523 bytes, flushes it, then starts
        // a second packet with 4477.
        const qsizetype n = qMin(size, kMaxPayload - (packet_.size() - kHeaderBytes));
        packet_.append(bytes, n);
        pending_ += n;
        bytes += n;
        size -= n;
        if (packet_.size() - kHeaderBytes >= kMaxPayload)
            flushPacket(out);
    }
    // A finished record goes out at once and is never joined to the next one; an unfinished one
    // waits in packet_.
    if (left_ <= 0)
        flushPacket(out);
}

void PcapEncoder::flushPacket(QByteArray &out) {
    if (packet_.isEmpty())
        return;
    dump(out);
    packet_.resize(0);
    // Bytes count as encoded once dumped, or once dropped when begin() got no dumper.
    encoded_ += pending_;
    pending_ = 0;
}

void PcapEncoder::dump(QByteArray &out) {
    if (!pcap_ || !pcap_->dumper)
        return;
    pcap_pkthdr h{};
    h.ts.tv_sec = time_t(at_.wallMs / 1000);
    h.ts.tv_usec = suseconds_t((at_.wallMs % 1000) * 1000 + at_.us);
    h.caplen = h.len = bpf_u_int32(packet_.size());
    pcap_->out = &out;
    pcap_dump(reinterpret_cast<u_char *>(pcap_->dumper), &h,
              reinterpret_cast<const u_char *>(packet_.constData()));
    pcap_->out = nullptr;
}

void PcapEncoder::end(QByteArray &out) {
    flushPacket(out);
}

qint64 PcapEncoder::takeEncodedBytes() {
    const qint64 n = encoded_;
    encoded_ = 0;
    return n;
}

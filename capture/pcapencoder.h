#pragma once

#include "capture/captureencoder.h"

#include <array>

// A packet capture Wireshark reads as LINKTYPE_RTAC_SERIAL (250): one packet a
// record, each a 12-byte header (seconds and microseconds of the first byte,
// big-endian; the record's event type; the line states it was queued with;
// two zero bytes) and then the record's bytes. Written through libpcap.
//
// A file that already holds something gets packets only, no second file
// header: appending continues a capture this encoder began (same link type).
// A record longer than a packet may be (kMaxPayload) goes out as several.
class PcapEncoder final : public CaptureEncoder {
public:
    static constexpr int kLinkType = 250;
    static constexpr int kSnapLen = 65535;
    static constexpr int kHeaderBytes = 12;
    static constexpr qsizetype kMaxPayload = kSnapLen - kHeaderBytes;
    static constexpr qsizetype kFileHeaderBytes = 24;

    // Line bits of the header's fourth byte.
    enum Line : quint8 { Cts = 0x01, Dcd = 0x02, Dsr = 0x04, Rts = 0x08, Dtr = 0x10, Ri = 0x20 };

    // The event type of each stream, stream 0 first (other streams are not kept).
    explicit PcapEncoder(std::array<quint8, 2> eventTypes);
    ~PcapEncoder() override;
    PcapEncoder(const PcapEncoder &) = delete;
    PcapEncoder &operator=(const PcapEncoder &) = delete;

    void begin(qint64 fileSize, QByteArray &out) override;
    void recordBegins(int stream, LogTime at, qsizetype size, quint8 tag, QByteArray &out) override;
    void data(int stream, const char *bytes, qsizetype size, LogTime at, QByteArray &out) override;
    void end(QByteArray &out) override;
    qint64 takeEncodedBytes() override;

private:
    void flushPacket(QByteArray &out);
    void dump(QByteArray &out);

    struct Pcap;
    Pcap *pcap_ = nullptr;
    std::array<quint8, 2> types_;
    QByteArray packet_;  // header and bytes of the packet being gathered
    qsizetype left_ = 0; // bytes of the current record still to come
    int stream_ = -1;
    LogTime at_;
    quint8 lines_ = 0;
    qint64 encoded_ = 0;
    qint64 pending_ = 0; // data bytes in packet_
};

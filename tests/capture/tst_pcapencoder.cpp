#include "capture/pcapencoder.h"

#include <QTest>
#include <QtEndian>

namespace {

struct Packet {
    quint32 sec = 0, usec = 0; // libpcap's own record header
    QByteArray data;           // our 12-byte header and the bytes
};

// The packets of a capture file's bytes (native byte order, as libpcap writes).
QList<Packet> packets(const QByteArray &file, qsizetype from) {
    QList<Packet> out;
    while (from + 16 <= file.size()) {
        // Byte by byte: GCC's bounds warning misreads an unaligned load from
        // a QByteArray's data under the sanitizers.
        const auto u32 = [&](qsizetype at) {
            quint32 v = 0;
            for (qsizetype i = 3; i >= 0; --i)
                v = (v << 8) | quint8(file.at(at + i));
            return v;
        };
        Packet p{u32(from), u32(from + 4), {}};
        const quint32 len = u32(from + 8);
        p.data = file.mid(from + 16, len);
        out.append(p);
        from += 16 + len;
    }
    return out;
}

QByteArray encode(qint64 fileSize,
                  const QList<std::tuple<int, LogTime, QByteArray, quint8>> &records) {
    PcapEncoder e({0x01, 0x02});
    QByteArray out;
    e.begin(fileSize, out);
    for (const auto &[stream, at, bytes, lines] : records) {
        e.recordBegins(stream, at, bytes.size(), lines, out);
        // In pieces, as the writer hands them.
        for (qsizetype i = 0; i < bytes.size(); i += 1000)
            e.data(stream, bytes.constData() + i, qMin<qsizetype>(1000, bytes.size() - i), at, out);
    }
    e.end(out);
    return out;
}

} // namespace

class TestPcapEncoder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The file header names link type 250; each packet's 12-byte header says
    // when (big-endian seconds and microseconds), which side and its lines.
    void recordHeader() {
        const LogTime at{1'765'620'000'123, 5, 456};
        const QByteArray file =
            encode(0, {{1, at, "\x11\x03", PcapEncoder::Cts | PcapEncoder::Dtr}});
        QCOMPARE(qFromLittleEndian<quint32>(file.constData()), 0xa1b2c3d4u);
        QCOMPARE(qFromLittleEndian<quint32>(file.constData() + 20), 250u);
        const QList<Packet> p = packets(file, PcapEncoder::kFileHeaderBytes);
        QCOMPARE(p.size(), 1);
        QCOMPARE(p[0].sec, 1'765'620'000u);
        QCOMPARE(p[0].usec, 123'456u);
        QCOMPARE(p[0].data.toHex(), QByteArray("693d3920"
                                               "0001e240"
                                               "02"
                                               "11"
                                               "0000"
                                               "1103"));
    }

    // Appending continues a capture: packets only, no second file header.
    void appendingWritesNoFileHeader() {
        const QByteArray more = encode(1024, {{0, LogTime{1000, 1, 0}, "x", 0}});
        QCOMPARE(more.size(), 16 + 12 + 1);
        const QList<Packet> p = packets(more, 0);
        QCOMPARE(p.size(), 1);
        QCOMPARE(p[0].data.mid(8), QByteArray("\x01\x00\x00\x00x", 5));
    }

    // A record longer than a packet may be goes out as several, each stamped alike.
    void longRecordSplits() {
        QByteArray big(70'000, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char(i * 13);
        const QByteArray file = encode(0, {{0, LogTime{2'000'500, 1, 7}, big, 0}});
        const QList<Packet> p = packets(file, PcapEncoder::kFileHeaderBytes);
        QCOMPARE(p.size(), 2);
        QCOMPARE(p[0].data.size(), PcapEncoder::kSnapLen);
        QCOMPARE(p[0].data.mid(12) + p[1].data.mid(12), big);
        QCOMPARE(p[1].data.left(8), p[0].data.left(8));
        QCOMPARE(p[1].usec, 500'007u);
    }
};

QTEST_APPLESS_MAIN(TestPcapEncoder)
#include "tst_pcapencoder.moc"

/*
 * Runs a monitor session over two pseudo-terminals mapped as COM1 and COM2, attaches a
 * MonitorCapture, and writes Modbus RTU request and answer frames in turns on sides A and B. Each
 * capture format's file is then checked: the pcap goes through tshark and its decoded fields are
 * compared, the burst log is matched one text line per burst, and the raw format is compared one
 * file per side, byte for byte. The format-choice tests call CaptureFormat::decide directly and
 * need no ports. init must map the ports before exchange opens the session, and cleanup clears the
 * map.
 */
#include "capture/captureformat.h"
#include "capture/capturewriter.h"
#include "monitor/monitorcapture.h"
#include "monitor/monitorsession.h"
#include "serial/ports/portmap.h"
#include "tests/support/testpty.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Appends the Modbus RTU checksum: CRC-16 starting at 0xFFFF, shifted low bit first with the
// reflected polynomial 0xA001, one byte at a time. The low byte is appended before the high byte,
// the order Modbus RTU sends them.
QByteArray withCrc(QByteArray frame) {
    quint16 crc = 0xFFFF;
    for (const char c : frame) {
        crc ^= quint8(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    frame += char(crc & 0xFF);
    frame += char(crc >> 8);
    return frame;
}

// Read holding registers 0x0010..0x0011 of unit 17, and the meter's answer.
const QByteArray kRequest = withCrc(QByteArray::fromHex("110300100002"));
// The answer carries a byte count of 4 and the words 0x012C and 0x0E10, which the pcap test reads
// back as 300 and 3600.
const QByteArray kResponse = withCrc(QByteArray::fromHex("110304012c0e10"));

// A missing or unreadable file gives an empty array, so the comparison fails on content instead of
// stopping the test.
QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestMonitorCapture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each test gets two fresh pseudo-terminals: COM1 names A's slave and COM2 names B's, which
    // exchange opens as portA and portB.
    void init() {
        a = std::make_unique<TestPty>();
        b = std::make_unique<TestPty>();
        QVERIFY(a->ok() && b->ok());
        PortMap::setCurrent({{1, a->slave}, {2, b->slave}});
        QVERIFY(dir.isValid());
    }
    // Clears the map before destroying the ptys whose slaves it names.
    void cleanup() {
        PortMap::setCurrent({});
        a.reset();
        b.reset();
    }

    // The request on A and the answer on B, from a .pcap, as Wireshark's
    // Modbus RTU dissector reads them.
    void pcapDecodesAsModbus() {
        // Without tshark on the path, the test is skipped rather than failed.
        const QString tshark = QStandardPaths::findExecutable(u"tshark"_s);
        if (tshark.isEmpty())
            QSKIP("tshark is not installed (scripts/deps.sh installs it)");
        const QString path = dir.filePath(u"modbus.pcap"_s);
        // Two frames: one request on A, then one answer on B.
        exchange(path, CaptureWriter::Format::Pcap, 2);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, dir.path()); // no user's profile
        p.setProcessEnvironment(env);
        // -d decodes the serial capture's payload as Modbus RTU. -T fields with separator=; prints
        // one line per packet holding the seven fields below in order, which section() numbers 0
        // to 6.
        p.start(tshark, {u"-r"_s, path,
                         u"-d"_s, u"rtacser.data,mbrtu"_s,
                         u"-o"_s, u"mbrtu.crc_verification:TRUE"_s,
                         u"-T"_s, u"fields"_s,
                         u"-E"_s, u"separator=;"_s,
                         u"-e"_s, u"rtacser.eventtype"_s,
                         u"-e"_s, u"mbrtu.unit_id"_s,
                         u"-e"_s, u"modbus.func_code"_s,
                         u"-e"_s, u"modbus.reference_num"_s,
                         u"-e"_s, u"modbus.word_cnt"_s,
                         u"-e"_s, u"modbus.regval_uint16"_s,
                         u"-e"_s, u"mbrtu.crc16.status"_s});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        // One packet per burst: the request and the answer.
        QCOMPARE(lines.size(), 2);
        // A's request: unit 17, function 3, from register 16, two registers.
        QCOMPARE(lines[0].section(u';', 0, 4), u"0x01;17;3;16;2"_s);
        // B's answer: the two values, 300 and 3600.
        QCOMPARE(lines[1].section(u';', 0, 2), u"0x02;17;3"_s);
        // Field 5 holds the register values, which tshark separates with commas.
        QCOMPARE(lines[1].section(u';', 5, 5), u"300,3600"_s);
        // The checksums are checked and good: the bytes are exact.
        QCOMPARE(lines[0].section(u';', 6, 6), u"1"_s);
        QCOMPARE(lines[1].section(u';', 6, 6), u"1"_s);
    }

    // One line per burst, side A/B where a port window's log has RX/TX, and
    // the sides' events.
    void logReadsBack() {
        const QString path = dir.filePath(u"modbus.log"_s);
        exchange(path, CaptureWriter::Format::BurstLog, 2);
        const QList<QByteArray> lines = fileBytes(path).split('\n');
        QCOMPARE(lines.size(), 3); // and the empty rest after the last newline
        // Each line starts with a date and a time to the millisecond, then a space before the side
        // letter.
        const QByteArray stamp = "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";
        QVERIFY(QRegularExpression(QString::fromLatin1(stamp + "A <11><03><00><10><00><02>"))
                    .match(QString::fromLatin1(lines[0]))
                    .hasMatch());
        // Bytes print as <hex>, except 0x2C, which shows as a comma. The CRC bytes that follow are
        // not pinned.
        QVERIFY2(lines[1].contains(" B <11><03><04><01>,<0E><10>"), lines[1].constData());
        QVERIFY(lines[2].isEmpty());
    }

    // Two files, each exactly its side's bytes.
    void rawWritesOneFileASide() {
        const QString path = dir.filePath(u"modbus.bin"_s);
        // filesFor splits one Raw name into -A and -B files placed before the suffix, so both
        // names are known before the capture starts.
        QCOMPARE(MonitorCapture::filesFor(path, CaptureWriter::Format::Raw),
                 QStringList({dir.filePath(u"modbus-A.bin"_s), dir.filePath(u"modbus-B.bin"_s)}));
        // Four frames make two request/answer pairs, so each side's file holds its frame twice.
        exchange(path, CaptureWriter::Format::Raw, 4);
        QCOMPARE(fileBytes(dir.filePath(u"modbus-A.bin"_s)), kRequest + kRequest);
        QCOMPARE(fileBytes(dir.filePath(u"modbus-B.bin"_s)), kResponse + kResponse);
    }

    // The format follows the name's suffix, as in a port window.
    void formatByName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<CaptureWriter::Format>("format");
        QTest::addColumn<QString>("path");
        // Rows pick filters by their position in this list. The expected results show the rule: a
        // known suffix wins over the filter, a bare name takes the filter's format and its suffix,
        // and an unknown suffix keeps the name but takes the filter's format.
        const auto choices = CaptureFormat::choices(u"Raw"_s, CaptureWriter::Format::BurstLog);
        QTest::newRow(".pcap whatever the filter")
            << u"x.pcap"_s << choices[0].filter << CaptureWriter::Format::Pcap << u"x.pcap"_s;
        QTest::newRow(".log") << u"x.log"_s << choices[2].filter << CaptureWriter::Format::BurstLog
                              << u"x.log"_s;
        QTest::newRow("no suffix: the filter's")
            << u"x"_s << choices[2].filter << CaptureWriter::Format::Pcap << u"x.pcap"_s;
        QTest::newRow("another suffix stays")
            << u"x.txt"_s << choices[1].filter << CaptureWriter::Format::Raw << u"x.txt"_s;
    }
    void formatByName() {
        QFETCH(QString, name);
        QFETCH(QString, filter);
        QFETCH(CaptureWriter::Format, format);
        QFETCH(QString, path);
        // decide returns both the format to write and the path to write it to, with a suffix added
        // when the name has none.
        const auto d = CaptureFormat::decide(
            CaptureFormat::choices(u"Raw"_s, CaptureWriter::Format::BurstLog), name, filter);
        QCOMPARE(d.format, format);
        QCOMPARE(d.path, path);
    }

private:
    // A Tap with a capture running; `turns` request/response pairs... the
    // request on A, the answer on B, by turns.
    void exchange(const QString &path, CaptureWriter::Format format, int frames) {
        // The session is opened before the capture is attached. Because capture is declared after
        // m, it is destroyed first at the end of this scope.
        MonitorSession m;
        SerialError err;
        MonitorConfig c;
        c.portA = 1;
        c.portB = 2;
        QVERIFY2(m.open(c, &err), qPrintable(err.message));
        MonitorCapture capture(&m);
        QSignalSpy opened(&capture, &MonitorCapture::opened);
        capture.start(path, format);
        // Frames are written only after the capture signals that it is open, so none of them fall
        // before its start.
        QTRY_COMPARE(opened.size(), 1);
        qint64 read[2] = {0, 0};
        for (int i = 0; i < frames; ++i) {
            // Even turns write the request on A; odd turns write the answer on B.
            const int side = i % 2;
            const QByteArray &frame = side == SideA ? kRequest : kResponse;
            QVERIFY((side == SideA ? a : b)->write(frame));
            read[side] += frame.size();
            // Waiting until the session has read the whole frame before the next write keeps each
            // frame in its own burst.
            QTRY_COMPARE(m.bytesRead(side), read[side]);
        }
        capture.stop(); // the open burst goes in first
        // finishAll waits up to ten seconds for the writers to finish. The files are read only
        // after it returns true.
        QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10)));
    }

    std::unique_ptr<TestPty> a, b;
    QTemporaryDir dir;
};

QTEST_GUILESS_MAIN(TestMonitorCapture)
#include "tst_monitorcapture.moc"

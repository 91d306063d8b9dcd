// Which device is COMn when the map comes from several places: the port map
// file on top of the machine's own devices, QARVELO_PORTS instead of both.
// The machine is a fake sysfs tree here; no device is looked at but ptys.
#include "serial/ports/portmap.h"
#include "serial/ports/portmapsources.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/testpty.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// A fake /sys/class/tty entry with a device behind it.
void addTty(const QString &root, const QString &name) {
    const QString dir = root + u"/class/tty/"_s + name;
    const QString target = root + u"/devices/"_s + name;
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::link(target, dir + u"/device"_s));
}

// "COM1 loopback file:3 # bench plug": number, device, origin (a file entry
// with its line), description.
QStringList described(const QMap<int, PortMap::Entry> &entries) {
    QStringList out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const PortMap::Entry &e = it.value();
        QString origin = PortMap::originName(e.origin);
        if (e.origin == PortMap::Origin::File)
            origin += u':' + e.where.section(u':', -1);
        out << u"COM%1 %2 %3%4"_s.arg(it.key()).arg(
            e.device, origin, e.description.isEmpty() ? QString() : u" # "_s + e.description);
    }
    return out;
}

} // namespace

class tst_PortMapSources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void merge_data() {
        QTest::addColumn<QByteArray>("environment"); // null: QARVELO_PORTS unset
        QTest::addColumn<QByteArray>("file");        // null: no file; "<fifo>": a FIFO there
        QTest::addColumn<QStringList>("machine");    // ttys in the fake sysfs
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("errors"); // what each error line has; %F the file

        QTest::newRow("file only, descriptions from comments")
            << QByteArray()
            << QByteArray("# the bench\n\nCOM7=rfc2217://rack-pi:7001  # rack 3 "
                          "console\r\n  com9 = LOOPBACK\t#plug\nCOM2=loopback\n")
            << QStringList{}
            << QStringList{u"COM2 loopback file:5"_s,
                           u"COM7 rfc2217://rack-pi:7001 file:3 # rack 3 console"_s,
                           u"COM9 loopback file:4 # plug"_s}
            << QStringList{};
        QTest::newRow("file and machine: devices take the numbers left free")
            << QByteArray() << QByteArray("COM1=loopback # bench plug\nCOM3=/dev/ttyUSB0\n")
            << QStringList{u"ttyUSB1"_s, u"ttyUSB0"_s, u"ttyS2"_s}
            << QStringList{u"COM1 loopback file:1 # bench plug"_s, u"COM2 /dev/ttyS2 machine"_s,
                           u"COM3 /dev/ttyUSB0 file:2"_s, u"COM4 /dev/ttyUSB1 machine"_s}
            << QStringList{};
        QTest::newRow("no file: the machine alone, as without one")
            << QByteArray() << QByteArray() << QStringList{u"ttyACM0"_s, u"ttyS2"_s}
            << QStringList{u"COM1 /dev/ttyS2 machine"_s, u"COM2 /dev/ttyACM0 machine"_s}
            << QStringList{};
        QTest::newRow("environment wins over file and machine")
            << QByteArray("COM4=loopback") << QByteArray("COM1=loopback\n")
            << QStringList{u"ttyS2"_s} << QStringList{u"COM4 loopback environment"_s}
            << QStringList{};
        QTest::newRow("environment set but empty: no ports")
            << QByteArray("") << QByteArray("COM1=loopback\n") << QStringList{u"ttyS2"_s}
            << QStringList{} << QStringList{};
        QTest::newRow("malformed lines skipped, each with its line")
            << QByteArray()
            << QByteArray("COM1=loopback\nCOM40=loopback\nnonsense # what\nCOM2=ttyS0\n"
                          "COM3=rfc2217://rack:99999\nCOM4=loopback,COM5=loopback\n"
                          "COM6=/etc/hostname\nCOM8=loopback # kept\n")
            << QStringList{u"ttyS2"_s}
            << QStringList{u"COM1 loopback file:1"_s, u"COM2 /dev/ttyS2 machine"_s,
                           u"COM8 loopback file:8 # kept"_s}
            << QStringList{u"%F:2: entry \"COM40=loopback\": port number 40 is outside"_s,
                           u"%F:3: entry \"nonsense\": missing '='"_s,
                           u"%F:4: entry \"COM2=ttyS0\": device \"ttyS0\" is not an absolute"_s,
                           u"%F:5: entry \"COM3=rfc2217://rack:99999\""_s,
                           u"%F:6: entry \"COM4=loopback,COM5=loopback\""_s,
                           u"%F:7: entry \"COM6=/etc/hostname\": /etc/hostname is not a "
                           u"terminal device"_s};
        QTest::newRow("duplicate COM number: the first entry")
            << QByteArray() << QByteArray("COM5=loopback # first\n\nCOM5=rfc2217://h:1\n")
            << QStringList{} << QStringList{u"COM5 loopback file:1 # first"_s}
            << QStringList{u"%F:3: entry \"COM5=rfc2217://h:1\": COM5 is mapped twice; the "
                           u"first entry (%F:1) is used"_s};
        QTest::newRow("line not in the system's encoding")
            << QByteArray() << QByteArray("COM1=/dev/tty\xff\nCOM2=loopback\n") << QStringList{}
            << QStringList{u"COM2 loopback file:2"_s} << QStringList{u"%F:1: "_s};
        // udev names may hold '#': only one at the start or after white space starts a comment.
        QTest::newRow("'#' inside a device name is part of it")
            << QByteArray()
            << QByteArray("COM1=/dev/serial/by-id/usb-Acme_#3-if00 # bench\n"
                          "COM2=/dev/serial/by-id/usb-Acme_#4-if00\t#\ttabbed\n"
                          "#COM3=loopback\n   # COM4=loopback\n")
            << QStringList{}
            << QStringList{u"COM1 /dev/serial/by-id/usb-Acme_#3-if00 file:1 # bench"_s,
                           u"COM2 /dev/serial/by-id/usb-Acme_#4-if00 file:2 # tabbed"_s}
            << QStringList{};
        // What reaches a terminal or a message box never carries the line's
        // control bytes, and a NUL does not cut it short.
        QTest::newRow("control bytes are quoted escaped")
            << QByteArray() << QByteArray("COM1=\x1b]0;owned\x07\nCOM2=/dev/a\0b # x\n", 34)
            << QStringList{} << QStringList{}
            << QStringList{u"%F:1: entry \"COM1=\\x1b]0;owned\\x07\": device \"\\x1b]0;owned"
                           u"\\x07\" is not an absolute path"_s,
                           u"%F:2: entry \"COM2=/dev/a\\x00b\""_s};
        // Opened without waiting for a writer, and refused.
        QTest::newRow("a FIFO where the file goes")
            << QByteArray() << QByteArray("<fifo>") << QStringList{u"ttyS2"_s}
            << QStringList{u"COM1 /dev/ttyS2 machine"_s} << QStringList{u"%F: not read: "_s};
    }
    void merge() {
        QFETCH(QByteArray, environment);
        QFETCH(QByteArray, file);
        QFETCH(QStringList, machine);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, errors);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PortMap::Sources sources;
        if (!environment.isNull())
            sources.environment = environment;
        sources.file = dir.filePath(u"config/qarvelo/ports"_s);
        QVERIFY(QDir().mkpath(dir.filePath(u"config/qarvelo"_s)));
        if (file == "<fifo>") {
            QCOMPARE(::mkfifo(QFile::encodeName(sources.file).constData(), 0600), 0);
        } else if (!file.isNull()) {
            QFile f(sources.file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        sources.sysfsRoot = dir.filePath(u"sys"_s);
        QVERIFY(QDir().mkpath(sources.sysfsRoot + u"/class/tty"_s));
        for (const QString &tty : machine)
            addTty(sources.sysfsRoot, tty);
        sources.devRoot = dir.filePath(u"dev"_s); // no by-id links: paths stay paths

        const PortMap::Made made = PortMap::make(sources);
        QCOMPARE(described(made.entries), expected);
        QCOMPARE(made.errors.size(), errors.size());
        QCOMPARE(made.fileErrors, environment.isNull() ? made.errors : QStringList{});
        for (int i = 0; i < errors.size(); ++i) {
            const QString want = QString(errors[i]).replace(u"%F"_s, sources.file);
            QVERIFY2(made.errors[i].startsWith(want.left(want.indexOf(u'"'))) &&
                         made.errors[i].contains(want),
                     qPrintable(made.errors[i] + u"\n  wanted: "_s + want));
            for (const QChar c : made.errors[i])
                QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(made.errors[i]));
        }
    }

    // A file of garbage as large as it may be: the first 20 bad lines and a
    // count, each line quoted no longer than 1024 characters.
    void garbageFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray longLine = QByteArray("COM1=") + QByteArray(5000, 'x');
        QByteArray content = longLine + '\n';
        while (content.size() < 1024 * 1024 - 2)
            content += "x\n";
        const QString file = dir.filePath(u"ports"_s);
        QStringList errors;
        const QMap<int, PortMap::Entry> map = PortMap::parseFile(content, file, &errors);
        QVERIFY(map.isEmpty());
        const qsizetype bad = 1 + (content.size() - longLine.size() - 1) / 2;
        QCOMPARE(errors.size(), 21);
        QCOMPARE(errors.last(), u"%1: %2 more lines were skipped (%3 in all)"_s.arg(
                                    file, QString::number(bad - 20), QString::number(bad)));
        QVERIFY2(errors.first().contains(QString::fromLatin1(longLine.left(1024)) + u"...\""_s),
                 qPrintable(errors.first().left(80)));
        QVERIFY(errors.first().size() < 2 * 1024 + 200); // the entry and its device, cut
    }

    // A port map file, and a device it names, on a disk that does not answer:
    // given up after PathLook's bound, with a message, the rest of the map made.
    void hungMount_data() {
        QTest::addColumn<bool>("fileThere"); // the port map file itself on the mount
        QTest::newRow("the port map file") << true;
        QTest::newRow("a device path the file names") << false;
    }
    void hungMount() {
        QFETCH(bool, fileThere);
        FrozenFuse fuse(0, "ports");
        if (!fuse.ok())
            QSKIP(qPrintable(u"NOT RUN (mounting FUSE needs root): "_s + fuse.why()));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PortMap::Sources sources;
        sources.sysfsRoot = dir.filePath(u"sys"_s);
        sources.devRoot = dir.filePath(u"dev"_s);
        const QString hungDevice = QFileInfo(fuse.file()).path() + u"/ttyUSB0"_s;
        if (fileThere) {
            sources.file = fuse.file();
        } else {
            sources.file = dir.filePath(u"ports"_s);
            QFile f(sources.file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("COM1=loopback\nCOM2=" + QFile::encodeName(hungDevice) + "\n");
        }
        fuse.freeze();
        FuseRescue rescue(fuse);
        const PortMap::Made made = PortMap::make(sources);
        QVERIFY2(!rescue.done(), "making the map waited for the disk");
        QCOMPARE(made.fileErrors.size(), 1);
        if (fileThere) {
            QCOMPARE(made.fileErrors.first(), fuse.file() + u": not read: it does not answer"_s);
            QVERIFY(made.entries.isEmpty());
        } else {
            QVERIFY2(made.fileErrors.first().endsWith(hungDevice + u" does not answer"_s),
                     qPrintable(made.fileErrors.first()));
            QCOMPARE(described(made.entries), QStringList{u"COM1 loopback file:1"_s});
        }
    }

    // A device named on the command line: its own COM number when the map has
    // it under any name, else the lowest free one, kept with its identity.
    void portFor() {
        TestPty a, b;
        QVERIFY(a.ok() && b.ok());
        QTemporaryDir dev;
        QVERIFY(dev.isValid());
        QVERIFY(QDir().mkpath(dev.filePath(u"serial/by-id"_s)));
        const QString byId = dev.filePath(u"serial/by-id/usb-FTDI_FT232R_A10K-if00-port0"_s);
        QVERIFY(QFile::link(a.slave, byId));
        PortMap::setDevRoot(dev.path());
        auto restore = qScopeGuard([] {
            PortMap::setDevRoot(u"/dev"_s);
            PortMap::setCurrent({});
        });
        PortMap::setCurrent({{1, u"loopback"_s}, {3, byId}, {7, u"rfc2217://rack:7001"_s}});
        QString why;
        // The number, or 0 with the error's text in why.
        const auto numberFor = [&why](const QString &device, const QSet<int> &skip) {
            const Outcome<int> n = PortMap::portFor(device, skip);
            why = n.error().message;
            return n ? n.value() : 0;
        };
        QCOMPARE(numberFor(a.slave, {}), 3); // the adapter under its by-id name
        QCOMPARE(numberFor(u"rfc2217://rack:7001"_s, {}), 7);
        QCOMPARE(numberFor(u"loopback"_s, {}), 1);
        QCOMPARE(numberFor(u"loopback"_s, {1}), 2); // a second plug
        QCOMPARE(numberFor(b.slave, {}), 4);
        QCOMPARE(PortMap::deviceFor(4), b.slave);
        QCOMPARE(PortMap::entries().value(4).origin, PortMap::Origin::CommandLine);
        QCOMPARE(PortMap::identityFor(4), (DeviceIdentity{DeviceIdentity::Kind::Path, b.slave}));
        QCOMPARE(PortMap::identityFor(3).kind, DeviceIdentity::Kind::ById);

        // What is no port is refused, by its stat and its device number, and never mapped.
        for (const QString &path : {u"/etc/hostname"_s, u"/dev/null"_s, u"/dev/ptmx"_s}) {
            why.clear();
            QCOMPARE(numberFor(path, {}), 0);
            QVERIFY2(why.contains(path), qPrintable(why));
        }
        QCOMPARE(PortMap::current().size(), 5);

        QMap<int, QString> full;
        for (int n = 1; n <= 32; ++n)
            full.insert(n, u"loopback"_s);
        PortMap::setCurrent(full);
        why.clear();
        QCOMPARE(numberFor(b.slave, {}), 0);
        QVERIFY2(why.contains(u"taken"_s), qPrintable(why));
    }
};

QTEST_APPLESS_MAIN(tst_PortMapSources)
#include "tst_portmapsources.moc"

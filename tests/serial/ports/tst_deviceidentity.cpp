/*
 * Checks how a serial device's path becomes an identity (a by-id link, a by-path link or the path
 * itself), how PortMap names detected devices, and how DeviceWatch waits for a missing path. Every
 * case builds a fresh FakeDev tree and passes its root in place of /dev. The watch tests remove
 * part of a path and start the watch. They then check that no signal comes on its own, restore the
 * path in one of several ways and wait for maybeBack.
 */
#include "serial/ports/deviceidentity.h"
#include "serial/ports/portmap.h"
#include "serial/reconnect/devicewatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

// A fake /dev: nodes are plain files here, links are real symlinks, so the
// rules run exactly as on a machine without touching its /dev/serial.
class FakeDev {
public:
    // The fake /dev; it and everything in it go away when the FakeDev is destroyed.
    QTemporaryDir root;
    QString path(const QString &rel) const { return root.path() + u'/' + rel; }
    // Makes any missing parent directories, then an empty file that stands for a device node.
    void node(const QString &rel) {
        QDir().mkpath(QFileInfo(path(rel)).path());
        QFile f(path(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // The target is stored as given, so a relative target resolves from the link's own directory.
    void link(const QString &rel, const QString &target) {
        QDir().mkpath(QFileInfo(path(rel)).path());
        QVERIFY(QFile::link(target, path(rel)));
    }
};

// Two adapters with serial numbers, one without, a built-in UART, a pty.
void populate(FakeDev &dev) {
    for (const QString &n : {u"ttyUSB0"_s, u"ttyUSB1"_s, u"ttyACM0"_s, u"ttyS1"_s, u"pts/7"_s})
        dev.node(n);
    // ttyUSB0 has both a by-id and a by-path link, and the rules must prefer by-id.
    dev.link(u"serial/by-id/usb-FTDI_FT232R_A10K1XYZ-if00-port0"_s, u"../../ttyUSB0"_s);
    dev.link(u"serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"_s, u"../../ttyUSB0"_s);
    // ttyUSB1 has only a by-path link.
    dev.link(u"serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"_s, u"../../ttyUSB1"_s);
    // Two by-id links lead to ttyACM0 and 5678 is made first, yet 1234 is expected, so the choice
    // follows name order rather than creation order.
    dev.link(u"serial/by-id/usb-Arduino_Uno_5678-if00"_s, u"../../ttyACM0"_s);
    dev.link(u"serial/by-id/usb-Arduino_Uno_1234-if00"_s, u"../../ttyACM0"_s);
    // A user's own link to ttyUSB0, relative to the root.
    dev.link(u"myboard"_s, u"ttyUSB0"_s);
}

class tst_DeviceIdentity : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rules_data() {
        QTest::addColumn<QString>("mapped");   // relative to the fake /dev
        QTest::addColumn<QString>("identity"); // relative to the fake /dev
        QTest::addColumn<int>("kind");
        // The kinds go in as int, so the column needs no metatype.
        const int byId = int(DeviceIdentity::Kind::ById);
        const int byPath = int(DeviceIdentity::Kind::ByPath);
        const int path = int(DeviceIdentity::Kind::Path);
        QTest::newRow("adapter with a serial number: its by-id link")
            << u"ttyUSB0"_s << u"serial/by-id/usb-FTDI_FT232R_A10K1XYZ-if00-port0"_s << byId;
        QTest::newRow("adapter without a serial number: its by-path link")
            << u"ttyUSB1"_s << u"serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"_s << byPath;
        QTest::newRow("by-id link mapped: itself")
            << u"serial/by-id/usb-FTDI_FT232R_A10K1XYZ-if00-port0"_s
            << u"serial/by-id/usb-FTDI_FT232R_A10K1XYZ-if00-port0"_s << byId;
        QTest::newRow("by-path link mapped: itself")
            << u"serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"_s
            << u"serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"_s << byPath;
        QTest::newRow("two by-id links: the first by name")
            << u"ttyACM0"_s << u"serial/by-id/usb-Arduino_Uno_1234-if00"_s << byId;
        // No link points at ttyS1 or pts/7, so they keep their paths.
        QTest::newRow("built-in UART: its path") << u"ttyS1"_s << u"ttyS1"_s << path;
        QTest::newRow("pty: its path") << u"pts/7"_s << u"pts/7"_s << path;
        // myboard leads to ttyUSB0, which has a by-id link, yet the identity stays myboard itself.
        QTest::newRow("user's symlink: itself, not the adapter behind it")
            << u"myboard"_s << u"myboard"_s << path;
        // ttyUSB9 does not exist, so its path comes back unchanged with kind Path.
        QTest::newRow("missing device: its path") << u"ttyUSB9"_s << u"ttyUSB9"_s << path;
    }
    void rules() {
        QFETCH(QString, mapped);
        QFETCH(QString, identity);
        QFETCH(int, kind);
        FakeDev dev;
        populate(dev);
        // The root argument makes identityOf look for serial/by-id and serial/by-path under the
        // fake tree.
        const DeviceIdentity id = identityOf(dev.path(mapped), dev.root.path());
        QCOMPARE(id.path, dev.path(identity));
        QCOMPARE(int(id.kind), kind);
    }

    // The default map's names: by-id where there is one, so COM numbers stay
    // with their adapters whatever order they are plugged in.
    void detectedDevicesNamedByTheirById_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("named");
        QTest::newRow("adapter with a serial number")
            << u"ttyUSB0"_s << u"serial/by-id/usb-FTDI_FT232R_A10K1XYZ-if00-port0"_s;
        QTest::newRow("ACM with two links: the first by name")
            << u"ttyACM0"_s << u"serial/by-id/usb-Arduino_Uno_1234-if00"_s;
        // Unlike identityOf, stableName falls back to the node name and not to the by-path link.
        QTest::newRow("adapter without a serial number: its node") << u"ttyUSB1"_s << u"ttyUSB1"_s;
        QTest::newRow("built-in UART: its node") << u"ttyS1"_s << u"ttyS1"_s;
    }
    void detectedDevicesNamedByTheirById() {
        QFETCH(QString, device);
        QFETCH(QString, named);
        FakeDev dev;
        populate(dev);
        QCOMPARE(PortMap::stableName(dev.path(device), dev.root.path()), dev.path(named));
    }

    // The watch wakes on the path's return however it comes back, also when
    // the directories on the way were gone too, and never polls.
    void watchWakesWhenThePathReturns_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("node created") << u"node"_s;
        QTest::newRow("directories and link created") << u"dirs"_s;
        QTest::newRow("dangling link's target returns") << u"target"_s;
        QTest::newRow("link pointed elsewhere by rename") << u"rename"_s;
    }
    void watchWakesWhenThePathReturns() {
        QFETCH(QString, how);
        FakeDev dev;
        QString watched;
        // pts exists but pts/9 does not: the simplest kind of absence.
        if (how == u"node"_s) {
            dev.node(u"pts/0"_s);
            watched = dev.path(u"pts/9"_s);
        } else if (how == u"dirs"_s) {
            dev.node(u"pts/0"_s);
            watched = dev.path(u"serial/by-id/usb-X-port0"_s);
        } else if (how == u"target"_s) {
            dev.node(u"pts/0"_s);
            dev.link(u"board"_s, dev.path(u"pts/5"_s));
            watched = dev.path(u"board"_s);
        } else {
            dev.node(u"pts/1"_s);
            dev.node(u"pts/2"_s);
            dev.link(u"board"_s, dev.path(u"pts/1"_s));
            watched = dev.path(u"board"_s);
        }
        DeviceWatch watch;
        QVERIFY2(watch.watch(watched), qPrintable(watch.errorString()));
        QSignalSpy woke(&watch, &DeviceWatch::maybeBack);
        // Starting the watch must not wake anything by itself.
        QCoreApplication::processEvents();
        QCOMPARE(woke.count(), 0);

        if (how == u"node"_s) {
            dev.node(u"pts/9"_s);
        } else if (how == u"dirs"_s) {
            // Each level is made only after the watch has taken up the one before it, so the watch
            // has to follow the path down one directory at a time.
            QVERIFY(QDir().mkpath(dev.path(u"serial"_s)));
            QTRY_VERIFY(watch.watchedDirectories().contains(dev.path(u"serial"_s)));
            QVERIFY(QDir().mkpath(dev.path(u"serial/by-id"_s)));
            QTRY_VERIFY(watch.watchedDirectories().contains(dev.path(u"serial/by-id"_s)));
            dev.link(u"serial/by-id/usb-X-port0"_s, dev.path(u"pts/0"_s));
        } else if (how == u"target"_s) {
            dev.node(u"pts/5"_s);
        } else {
            dev.link(u"board.new"_s, dev.path(u"pts/2"_s));
            // rename replaces board in one step, so the watched path never goes missing.
            QCOMPARE(::rename(qPrintable(dev.path(u"board.new"_s)), qPrintable(watched)), 0);
        }
        QTRY_VERIFY(woke.count() > 0);
        QVERIFY(QFileInfo::exists(watched));
    }

    void stopReleasesTheWatch() {
        FakeDev dev;
        dev.node(u"pts/0"_s);
        DeviceWatch watch;
        QVERIFY(watch.watch(dev.path(u"pts/3"_s)));
        // Counts the process's open descriptors through /proc/self/fd.
        const int before = int(QDir(u"/proc/self/fd"_s).entryList(QDir::System).size());
        watch.stop();
        QVERIFY(!watch.isWatching());
        // stop closes exactly one descriptor, the one the watch held.
        QCOMPARE(int(QDir(u"/proc/self/fd"_s).entryList(QDir::System).size()), before - 1);
    }
};

// A QCoreApplication supplies the event loop that the watch and QSignalSpy rely on.
QTEST_GUILESS_MAIN(tst_DeviceIdentity)
#include "tst_deviceidentity.moc"

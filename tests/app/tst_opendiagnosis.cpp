// Open failures that name the real culprit: a group joined after login, ModemManager
// holding the port, brltty taking the adapter away. The group database, the process
// list and sysfs are fixture files here; the machine's own are never touched.
#include "app/opendiagnosis.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Creates missing parent directories first. Returns true only when the whole text was written;
// empty text counts as written, which is how the empty device file is made.
bool writeFile(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

} // namespace

class tst_OpenDiagnosis : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One row per failure. The kind and holder are what the open reported. The group line is a
    // template whose GID is filled in at run time. The process names become a fake /proc, the USB
    // ids go into a fake sysfs, and msSinceSeen is -1 when the port was never seen. Each row lists
    // substrings the message must and must not contain.
    void namesTheCulprit_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("groupLine"); // GID stands for the device's gid
        QTest::addColumn<bool>("sessionHasGroup");
        QTest::addColumn<QStringList>("processes");
        QTest::addColumn<bool>("usbIds");
        QTest::addColumn<qint64>("msSinceSeen");
        QTest::addColumn<QStringList>("mustContain");
        QTest::addColumn<QStringList>("mustNotContain");

        // Stored as ints, since the data column is declared as int and converted back in the test.
        const int denied = int(SerialErrorKind::PermissionDenied);
        const int busy = int(SerialErrorKind::Busy);
        const int notFound = int(SerialErrorKind::NotFound);
        const int gone = int(SerialErrorKind::Gone);
        // The rule the message should give when the adapter's USB ids are known; 2341 and 0043 are
        // the ids written to the fake sysfs when usbIds is set.
        const QString mmRule =
            uR"(ATTRS{idVendor}=="2341", ATTRS{idProduct}=="0043", ENV{ID_MM_DEVICE_IGNORE}="1")"_s;

        // alice is listed in the device's group but the session lacks its gid, so a fresh login is
        // the advice and usermod is not.
        QTest::newRow("joined dialout after login (Debian)")
            << denied << QString() << u"dialout:x:GID:bob,alice"_s << false << QStringList()
            << false << qint64(-1)
            << QStringList{u"log out and in again (or run `newgrp dialout`)"_s}
            << QStringList{u"usermod"_s};
        QTest::newRow("joined uucp after login (Arch)")
            << denied << QString() << u"uucp:x:GID:alice"_s << false << QStringList() << false
            << qint64(-1) << QStringList{u"log out and in again (or run `newgrp uucp`)"_s}
            << QStringList{u"usermod"_s};
        // alice is not in the file's member list, so the advice is to add her to the group the
        // line names.
        QTest::newRow("not in the device's group")
            << denied << QString() << u"dialout:x:GID:bob"_s << false << QStringList() << false
            << qint64(-1) << QStringList{u"sudo usermod -aG dialout $USER"_s, u"'dialout'"_s}
            << QStringList{u"newgrp"_s};
        QTest::newRow("in the group and the session has it")
            << denied << QString() << u"dialout:x:GID:alice"_s << true << QStringList() << false
            << qint64(-1) << QStringList{u"check the device's mode"_s}
            << QStringList{u"newgrp"_s, u"usermod"_s};

        QTest::newRow("ModemManager holds the port")
            << busy << u"ModemManager (pid 812)"_s << QString() << false << QStringList() << true
            << qint64(-1) << QStringList{u"ModemManager"_s, mmRule, u"udevadm"_s} << QStringList();
        QTest::newRow("ModemManager runs, the holder cannot be seen")
            << busy << QString() << QString() << false << QStringList{u"bash"_s, u"ModemManager"_s}
            << true << qint64(-1) << QStringList{u"ModemManager"_s, mmRule} << QStringList();
        // With no USB ids in sysfs, the rule falls back to matching the kernel name, and no vendor
        // id appears.
        QTest::newRow("ModemManager holds an adapter without USB ids")
            << busy << u"ModemManager (pid 812)"_s << QString() << false << QStringList() << false
            << qint64(-1) << QStringList{uR"(KERNEL=="ttyACM0", ENV{ID_MM_DEVICE_IGNORE}="1")"_s}
            << QStringList{u"idVendor"_s};
        QTest::newRow("another program holds it while ModemManager runs")
            << busy << u"picocom (pid 42)"_s << QString() << false << QStringList{u"ModemManager"_s}
            << true << qint64(-1) << QStringList{u"in use by picocom (pid 42)"_s}
            << QStringList{u"ID_MM_DEVICE_IGNORE"_s};
        QTest::newRow("busy, nobody known, no ModemManager")
            << busy << QString() << QString() << false << QStringList{u"bash"_s} << true
            << qint64(-1) << QStringList{u"in use by another program"_s}
            << QStringList{u"ModemManager"_s};

        // A network port: the local machine's programs have nothing to do with it.
        QTest::newRow("network port refused, ModemManager and brltty run")
            << int(SerialErrorKind::Network) << QString() << QString() << false
            << QStringList{u"ModemManager"_s, u"brltty"_s} << true << qint64(2000)
            << QStringList{u"the system's reason"_s, u"server runs"_s}
            << QStringList{u"ModemManager"_s, u"brltty"_s, u"Plug it in"_s};
        QTest::newRow("network port held by another client of the server")
            << busy << u"another client of rack-pi port 7001"_s << QString() << false
            << QStringList{u"ModemManager"_s} << true << qint64(-1)
            << QStringList{u"in use by another client of rack-pi port 7001"_s}
            << QStringList{u"ModemManager"_s};

        // Gone 2 s after it was seen while brltty runs names brltty and how to stop it. The same
        // timing without brltty, or a port never seen with brltty, gets the plug-in advice
        // instead.
        QTest::newRow("gone seconds after it was seen, brltty runs")
            << notFound << QString() << QString() << false << QStringList{u"systemd"_s, u"brltty"_s}
            << true << qint64(2000)
            << QStringList{u"brltty"_s, u"CH340"_s, u"systemctl mask brltty-udev.service"_s}
            << QStringList{u"Plug it in"_s};
        QTest::newRow("vanished while open, brltty runs")
            << gone << QString() << QString() << false << QStringList{u"brltty"_s} << true
            << qint64(4000) << QStringList{u"brltty"_s} << QStringList();
        QTest::newRow("gone seconds after it was seen, no brltty")
            << notFound << QString() << QString() << false << QStringList{u"systemd"_s} << true
            << qint64(2000) << QStringList{u"Plug it in"_s} << QStringList{u"brltty"_s};
        QTest::newRow("never seen, brltty runs")
            << notFound << QString() << QString() << false << QStringList{u"brltty"_s} << true
            << qint64(-1) << QStringList{u"Plug it in"_s} << QStringList{u"brltty"_s};
    }

    void namesTheCulprit() {
        QFETCH(int, kind);
        QFETCH(QString, holder);
        QFETCH(QString, groupLine);
        QFETCH(bool, sessionHasGroup);
        QFETCH(QStringList, processes);
        QFETCH(bool, usbIds);
        QFETCH(qint64, msSinceSeen);
        QFETCH(QStringList, mustContain);
        QFETCH(QStringList, mustNotContain);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        DiagnosisSources src;
        SerialError err;
        err.kind = SerialErrorKind(kind);
        err.message = u"the system's reason"_s;
        err.holder = holder;
        // Used as is only in rows without a group line; nothing is created at this path.
        err.device = u"/dev/ttyACM0"_s;

        if (!groupLine.isEmpty()) {
            // A device file whose gid the fixture group file names.
            err.device = dir.filePath(u"ttyACM0"_s);
            QVERIFY(writeFile(err.device, {}));
            const gid_t gid = QFileInfo(err.device).groupId();
            const QString line = QString(groupLine).replace(u"GID"_s, QString::number(gid));
            src.groupFile = dir.filePath(u"group"_s);
            QVERIFY(
                writeFile(src.groupFile, line.toUtf8() + "\nusers:x:100:\nplugdev:x:46:alice\n"));
            src.userName = u"alice"_s;
            // The session's groups always include 100 and include the device's gid only when the
            // row says the session has it.
            src.processGroups = sessionHasGroup ? QList<gid_t>{100, gid} : QList<gid_t>{100};
        }

        src.procRoot = dir.filePath(u"proc"_s);
        QVERIFY(QDir().mkpath(src.procRoot));
        // Fake pids count up from 100, one directory each, with a comm file ending in a newline.
        int pid = 100;
        for (const QString &name : processes)
            QVERIFY(writeFile(u"%1/%2/comm"_s.arg(src.procRoot).arg(pid++), name.toUtf8() + '\n'));

        src.sysfsRoot = dir.filePath(u"sys"_s);
        // Mirrors sysfs: class/tty/ttyACM0/device links to the USB interface, whose parent
        // directory is the USB device holding the ids. The tree is always built; only the id files
        // depend on the row.
        const QString usbDevice = src.sysfsRoot + u"/devices/pci0000:00/usb1/1-2"_s;
        const QString iface = usbDevice + u"/1-2:1.0"_s;
        QVERIFY(QDir().mkpath(iface + u"/tty/ttyACM0"_s));
        QVERIFY(QDir().mkpath(src.sysfsRoot + u"/class/tty/ttyACM0"_s));
        QVERIFY(QFile::link(iface, src.sysfsRoot + u"/class/tty/ttyACM0/device"_s));
        if (usbIds) {
            QVERIFY(writeFile(usbDevice + u"/idVendor"_s, "2341\n"));
            QVERIFY(writeFile(usbDevice + u"/idProduct"_s, "0043\n"));
        }
        src.msSinceSeen = msSinceSeen;

        const QString text = describeOpenFailure(u"COM4"_s, err, src);
        // Every message starts with the port name, the device path and the system's own reason;
        // the checks below look only at what follows.
        QVERIFY2(text.startsWith(
                     u"COM4 (%1) could not be opened: the system's reason"_s.arg(err.device)),
                 qPrintable(text));
        for (const QString &part : mustContain)
            QVERIFY2(text.contains(part), qPrintable(u"missing: "_s + part + u"\n"_s + text));
        for (const QString &part : mustNotContain)
            QVERIFY2(!text.contains(part), qPrintable(u"unwanted: "_s + part + u"\n"_s + text));
    }
};

QTEST_APPLESS_MAIN(tst_OpenDiagnosis)
#include "tst_opendiagnosis.moc"

/*
 * Tests PortMap on four fronts. parse turns comma-separated COMn=device text into a map from
 * number to device, together with a list of errors. detectDevices lists serial devices from a fake
 * sysfs tree built in a temporary directory. setCurrent, current, deviceFor, portFor and
 * addressFor work on one shared current map, so each test that sets that map empties it again
 * before it ends.
 */
#include "serial/ports/portmap.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

using PortMapT = QMap<int, QString>;

class TestPortMap : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void detect();
    void detectEmptyTree();
    void setCurrentReplaces();
    void currentIsASnapshot();
    void typedAddresses();
};

// Each row gives the input text, the map parse should return and the number of error messages. A
// bad entry is skipped and the rest of the text is still used.
void TestPortMap::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<PortMapT>("expected");
    QTest::addColumn<int>("errors");

    QTest::newRow("three entries")
        << u"COM1=/dev/pts/7,COM2=loopback,COM5=/dev/ttyUSB0"_s
        << PortMapT{{1, u"/dev/pts/7"_s}, {2, u"loopback"_s}, {5, u"/dev/ttyUSB0"_s}} << 0;
    // Entry text is trimmed, and the COM prefix and the loopback keyword match in any case, so
    // "Com32=LOOPBACK" becomes {32, "loopback"}.
    QTest::newRow("blanks and case") << u"  com3 = /dev/pts/1 , Com32=LOOPBACK "_s
                                     << PortMapT{{3, u"/dev/pts/1"_s}, {32, u"loopback"_s}} << 0;
    QTest::newRow("empty text") << u""_s << PortMapT{} << 0;
    QTest::newRow("trailing comma") << u"COM1=/dev/pts/1,"_s << PortMapT{{1, u"/dev/pts/1"_s}} << 0;
    QTest::newRow("missing equals skipped, rest used")
        << u"COM1/dev/pts/1,COM2=/dev/pts/2"_s << PortMapT{{2, u"/dev/pts/2"_s}} << 1;
    QTest::newRow("not COMn") << u"LPT1=/dev/lp0,TTY=/dev/x,COM=/dev/y"_s << PortMapT{} << 3;
    // These rows show that COM0 and COM33 are refused while COM32 above is accepted.
    QTest::newRow("number out of range")
        << u"COM0=/dev/a,COM33=/dev/b,COM100=/dev/c"_s << PortMapT{} << 3;
    QTest::newRow("negative number") << u"COM-1=/dev/a"_s << PortMapT{} << 1;
    QTest::newRow("duplicate keeps first")
        << u"COM1=/dev/a,com1=/dev/b"_s << PortMapT{{1, u"/dev/a"_s}} << 1;
    QTest::newRow("empty device") << u"COM1=,COM2= "_s << PortMapT{} << 2;
    QTest::newRow("relative path") << u"COM1=ttyS0,COM2=dev/ttyS1"_s << PortMapT{} << 2;
    QTest::newRow("network ports in canonical form")
        << u"COM3=RFC2217://Host.example:7001,COM4=rfc2217://[::1]"_s
        << PortMapT{{3, u"rfc2217://Host.example:7001"_s}, {4, u"rfc2217://[::1]:23"_s}} << 0;
    // Port 99999 is out of range and telnet is not an accepted scheme, so these are two errors and
    // only COM5 survives.
    QTest::newRow("malformed network port skipped")
        << u"COM3=rfc2217://host:99999,COM4=telnet://h:1,COM5=/dev/a"_s
        << PortMapT{{5, u"/dev/a"_s}} << 2;
}

void TestPortMap::parse() {
    QFETCH(QString, text);
    QFETCH(PortMapT, expected);
    QFETCH(int, errors);
    QStringList errs;
    QCOMPARE(PortMap::parse(text, &errs), expected);
    QCOMPARE(errs.size(), errors);
    // Every error message has to name QARVELO_PORTS.
    for (const QString &e : errs)
        QVERIFY2(e.contains(QLatin1String("QARVELO_PORTS")), qPrintable(e));
}

namespace {

// A fake /sys/class/tty entry: a device link when real hardware, an optional type.
void addTty(const QString &root, const QString &name, bool hardware, const char *type = nullptr) {
    const QString dir = root + QStringLiteral("/class/tty/") + name;
    QVERIFY(QDir().mkpath(dir));
    if (hardware) {
        const QString target = root + QStringLiteral("/devices/") + name;
        QVERIFY(QDir().mkpath(target));
        // Only entries with this device link count as hardware; ttys without it are expected to be
        // left out of the result.
        QVERIFY(QFile::link(target, dir + QStringLiteral("/device")));
    }
    if (type) {
        QFile f(dir + QStringLiteral("/type"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(type);
        f.write("\n");
    }
}

} // namespace

// The tree mixes virtual consoles, ptmx, a UART-less ttyS1 (type 0), the active console ttyS0 and
// a link-less ttyV0, none of which may appear. ttyUSB1 is created before ttyUSB0 so the test shows
// the order comes from sorting and not from creation.
void TestPortMap::detect() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString r = root.path();
    addTty(r, QStringLiteral("console"), false);
    addTty(r, QStringLiteral("tty0"), false);
    addTty(r, QStringLiteral("tty5"), false);
    addTty(r, QStringLiteral("ptmx"), false);
    addTty(r, QStringLiteral("ttyS0"), true, "4"); // the console
    addTty(r, QStringLiteral("ttyS1"), true, "0"); // no UART behind it
    addTty(r, QStringLiteral("ttyS2"), true, "4");
    addTty(r, QStringLiteral("ttyS10"), true, "4");
    addTty(r, QStringLiteral("ttyACM0"), true);
    addTty(r, QStringLiteral("ttyUSB1"), true);
    addTty(r, QStringLiteral("ttyUSB0"), true);
    addTty(r, QStringLiteral("ttyAMA0"), true);
    addTty(r, QStringLiteral("rfcomm0"), true);
    addTty(r, QStringLiteral("ttyV0"), false); // virtual, no device link
    // console/active names ttyS0, so ttyS0 is excluded even though its type is 4.
    QFile active(r + QStringLiteral("/class/tty/console/active"));
    QVERIFY(active.open(QIODevice::WriteOnly));
    active.write("tty0 ttyS0\n");
    active.close();

    // Expected order: ttyS by number (S2 before S10), then AMA, USB, ACM, rfcomm.
    const QStringList expected = {QStringLiteral("/dev/ttyS2"),   QStringLiteral("/dev/ttyS10"),
                                  QStringLiteral("/dev/ttyAMA0"), QStringLiteral("/dev/ttyUSB0"),
                                  QStringLiteral("/dev/ttyUSB1"), QStringLiteral("/dev/ttyACM0"),
                                  QStringLiteral("/dev/rfcomm0")};
    QCOMPARE(PortMap::detectDevices(r), expected);
}

// A root without even class/tty gives an empty list.
void TestPortMap::detectEmptyTree() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(PortMap::detectDevices(root.path()).isEmpty());
}

// setCurrent replaces the whole map, so COM1 does not survive from any earlier map, and an empty
// map clears COM4.
void TestPortMap::setCurrentReplaces() {
    PortMap::setCurrent({{4, QStringLiteral("loopback")}});
    QCOMPARE(PortMap::deviceFor(4), QStringLiteral("loopback"));
    QVERIFY(PortMap::deviceFor(1).isEmpty());
    PortMap::setCurrent({});
    QVERIFY(PortMap::deviceFor(4).isEmpty());
}

// What current() handed out stays as it was while a port named on the command
// line takes a number (another thread may be reading it meanwhile).
void TestPortMap::currentIsASnapshot() {
    PortMap::setCurrent({{1, u"loopback"_s}});
    const PortMapT &before = PortMap::current();
    // COM1 is passed in the skip set, so the loopback device takes the next free number, 2, and is
    // added to the shared map, which grows to two entries.
    const Outcome<int> n = PortMap::portFor(u"loopback"_s, {1});
    QVERIFY(n);
    QCOMPARE(n.value(), 2);
    QCOMPARE(before, (PortMapT{{1, u"loopback"_s}}));
    QCOMPARE(PortMap::current().size(), 2);
    PortMap::setCurrent({});
}

void TestPortMap::typedAddresses() {
    PortMap::setCurrent({{1, u"/dev/pts/4"_s},
                         {2, u"loopback"_s},
                         {3, u"rfc2217://[::1]:7001"_s},
                         {4, u"rfc2217://:1"_s}});
    const DeviceAddress tty = PortMap::addressFor(1);
    QCOMPARE(tty.kind, DeviceAddress::Kind::Tty);
    QCOMPARE(tty.path, u"/dev/pts/4"_s);
    // Each COM number has its own plug.
    QCOMPARE(PortMap::addressFor(2), DeviceAddress::loopback(2));
    QCOMPARE(PortMap::addressFor(2).text(), u"loopback"_s);
    const DeviceAddress net = PortMap::addressFor(3);
    QCOMPARE(net.kind, DeviceAddress::Kind::Network);
    QCOMPARE(net.network.host, u"::1"_s);
    QCOMPARE(net.network.port, quint16(7001));
    QCOMPARE(net.text(), u"rfc2217://[::1]:7001"_s);
    // Set by hand past the parser: no address rather than a device path.
    QVERIFY(!PortMap::addressFor(4).isValid());
    // A number with no entry also gives an invalid address.
    QVERIFY(!PortMap::addressFor(5).isValid());
    PortMap::setCurrent({});
}

// Runs without an application object, because the tests need no event loop.
QTEST_APPLESS_MAIN(TestPortMap)
#include "tst_portmap.moc"

#include "serial/ports/portaddress.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Lets HostKind serve as a QTest data column.
Q_DECLARE_METATYPE(PortAddress::HostKind)

class TestPortAddress : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void valid_data();
    void valid();
    void malformed_data();
    void malformed();
    void hasScheme();
};

void TestPortAddress::valid_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<PortAddress::HostKind>("kind");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("canonical");

    using K = PortAddress::HostKind;
    QTest::newRow("host name and port") << u"rfc2217://rack-pi:7001"_s << u"rack-pi"_s << K::Name
                                        << 7001 << u"rfc2217://rack-pi:7001"_s;
    // With no port the default 23 is filled in, and the canonical form always writes the port.
    QTest::newRow("default port 23")
        << u"rfc2217://rack-pi"_s << u"rack-pi"_s << K::Name << 23 << u"rfc2217://rack-pi:23"_s;
    // Names may contain underscores and dots.
    QTest::newRow("dotted name, underscore")
        << u"rfc2217://lab_3.example.org:2000"_s << u"lab_3.example.org"_s << K::Name << 2000
        << u"rfc2217://lab_3.example.org:2000"_s;
    QTest::newRow("IPv4") << u"rfc2217://127.0.0.1:7001"_s << u"127.0.0.1"_s << K::IPv4 << 7001
                          << u"rfc2217://127.0.0.1:7001"_s;
    QTest::newRow("IPv4 default port")
        << u"rfc2217://10.0.0.2"_s << u"10.0.0.2"_s << K::IPv4 << 23 << u"rfc2217://10.0.0.2:23"_s;
    QTest::newRow("IPv6 loopback")
        << u"rfc2217://[::1]:7001"_s << u"::1"_s << K::IPv6 << 7001 << u"rfc2217://[::1]:7001"_s;
    QTest::newRow("IPv6 default port") << u"rfc2217://[2001:db8::5]"_s << u"2001:db8::5"_s
                                       << K::IPv6 << 23 << u"rfc2217://[2001:db8::5]:23"_s;
    // The zone after % stays part of the host.
    QTest::newRow("IPv6 with zone") << u"rfc2217://[fe80::1%eth0]:7001"_s << u"fe80::1%eth0"_s
                                    << K::IPv6 << 7001 << u"rfc2217://[fe80::1%eth0]:7001"_s;
    QTest::newRow("IPv4-mapped IPv6") << u"rfc2217://[::ffff:10.0.0.1]:9"_s << u"::ffff:10.0.0.1"_s
                                      << K::IPv6 << 9 << u"rfc2217://[::ffff:10.0.0.1]:9"_s;
    // The scheme is matched without regard to case and the surrounding blanks are trimmed, but the
    // host keeps its capitals. The canonical form writes the scheme in lower case. 65535 is
    // accepted as the highest port.
    QTest::newRow("scheme in capitals, blanks around")
        << u"  RFC2217://Rack-Pi:65535 "_s << u"Rack-Pi"_s << K::Name << 65535
        << u"rfc2217://Rack-Pi:65535"_s;
    // The port is read as a number: 01 becomes 1 and is written back as 1.
    QTest::newRow("port 1, leading zero")
        << u"rfc2217://h:01"_s << u"h"_s << K::Name << 1 << u"rfc2217://h:1"_s;
}

void TestPortAddress::valid() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(PortAddress::HostKind, kind);
    QFETCH(int, port);
    QFETCH(QString, canonical);

    const Outcome<ParsedPortAddress> parsed = PortAddressText::parse(text);
    // An Outcome tests true on success; on failure its message is printed.
    QVERIFY2(parsed, qPrintable(parsed.error().message));
    const ParsedPortAddress &r = parsed.value();
    QCOMPARE(r.address.host, host);
    QCOMPARE(r.address.kind, kind);
    QCOMPARE(int(r.address.port), port);
    QCOMPARE(r.address.toString(), canonical);
    // The canonical form reads back as the same address.
    QCOMPARE(PortAddressText::parse(canonical).value().address, r.address);
}

void TestPortAddress::malformed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason"); // a part of the message a user must see

    // All three ways of reaching an empty host give the same message.
    QTest::newRow("empty host") << u"rfc2217://:7001"_s << u"empty host"_s;
    QTest::newRow("nothing after scheme") << u"rfc2217://"_s << u"empty host"_s;
    QTest::newRow("empty IPv6 brackets") << u"rfc2217://[]:7001"_s << u"empty host"_s;
    QTest::newRow("missing port after colon") << u"rfc2217://rack-pi:"_s << u"missing port"_s;
    QTest::newRow("port not a number") << u"rfc2217://rack-pi:telnet"_s << u"bad port"_s;
    QTest::newRow("negative port") << u"rfc2217://rack-pi:-1"_s << u"bad port"_s;
    // Port 0 gets its own message, separate from out of range.
    QTest::newRow("port zero") << u"rfc2217://rack-pi:0"_s << u"port 0"_s;
    QTest::newRow("port 65536") << u"rfc2217://rack-pi:65536"_s << u"out of range"_s;
    // A port too long for any integer is reported as out of range rather than as bad text.
    QTest::newRow("huge port") << u"rfc2217://rack-pi:99999999999999999999"_s << u"out of range"_s;
    // Only ASCII 0 to 9 count as port digits, even though Unicode classes these characters as
    // digits.
    QTest::newRow("non-ASCII digits") << u"rfc2217://h:\u0661\u0662"_s << u"bad port"_s;
    // Text left after the address is quoted in the message, and a path counts as such text.
    QTest::newRow("junk after port") << u"rfc2217://rack-pi:7001x"_s << u"\"x\""_s;
    QTest::newRow("path after port") << u"rfc2217://rack-pi:7001/ttyS0"_s << u"\"/ttyS0\""_s;
    QTest::newRow("path without port") << u"rfc2217://rack-pi/ttyS0"_s << u"\"/ttyS0\""_s;
    QTest::newRow("junk after IPv6") << u"rfc2217://[::1]x"_s << u"\"x\""_s;
    // An IPv6 host must be bracketed, and the message says so when it is not.
    QTest::newRow("IPv6 without brackets") << u"rfc2217://::1:7001"_s << u"brackets"_s;
    QTest::newRow("unclosed bracket") << u"rfc2217://[::1:7001"_s << u"']'"_s;
    // Brackets may hold only IPv6, so a name inside them is refused.
    QTest::newRow("not IPv6 in brackets") << u"rfc2217://[rack-pi]:7001"_s << u"not an IPv6"_s;
    // Digits and dots are checked as IPv4, so an octet over 255 or too few parts is refused rather
    // than taken as a name.
    QTest::newRow("bad IPv4") << u"rfc2217://300.1.2.3:7001"_s << u"not an IPv4"_s;
    QTest::newRow("short IPv4") << u"rfc2217://10.1:7001"_s << u"not an IPv4"_s;
    // User info is refused, and the message names the offending character.
    QTest::newRow("user part") << u"rfc2217://pi@rack:7001"_s << u"'@'"_s;
    QTest::newRow("blank inside") << u"rfc2217://rack pi:7001"_s << u"' '"_s;
    QTest::newRow("empty label") << u"rfc2217://rack..lab:7001"_s << u"empty label"_s;
    QTest::newRow("label with leading hyphen") << u"rfc2217://-rack:7001"_s << u"'-'"_s;
    // Any scheme other than rfc2217 is refused by name, and text with no scheme is told that it is
    // not an rfc2217 address.
    QTest::newRow("unknown scheme") << u"telnet://rack-pi:7001"_s << u"unknown scheme"_s;
    QTest::newRow("no scheme") << u"rack-pi:7001"_s << u"not an rfc2217"_s;
}

void TestPortAddress::malformed() {
    QFETCH(QString, text);
    QFETCH(QString, reason);
    const Outcome<ParsedPortAddress> r = PortAddressText::parse(text);
    QVERIFY2(!r, qPrintable(r ? r.value().address.toString() : QString()));
    QVERIFY2(r.error().message.contains(reason), qPrintable(r.error().message));
}

void TestPortAddress::hasScheme() {
    QVERIFY(PortAddressText::hasScheme(u"rfc2217://x"_s));
    QVERIFY(PortAddressText::hasScheme(u"telnet://x"_s)); // so it is reported, not taken as a path
    QVERIFY(!PortAddressText::hasScheme(u"/dev/pts/3"_s));
    QVERIFY(!PortAddressText::hasScheme(u"loopback"_s));
}

// No application object is needed, because parsing uses no event loop.
QTEST_APPLESS_MAIN(TestPortAddress)
#include "tst_portaddress.moc"

/*
 * Checks TermiosMap, which turns LineSettings into termios bits and back. It checks against fixed
 * flag tables and against a pseudo-terminal whose rate is read through the kernel's termios2
 * interface. The table tests give apply a struct preset with the opposite bits and compare the
 * masked result. The rate tests run each rate through speedCode, speedBaud, tcsetattr and
 * tcgetattr. The last case opens the pty through PortMap and SerialComm, sets a rate from outside,
 * reads it back and checks that closing restores the earlier rate.
 */
#include "serial/base/rates.h"
#include "serial/device/termios2.h"
#include "serial/device/termiosmap.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/outcomes.h"
#include "tests/support/testpty.h"

#include <QTest>

// Lets LineSettings serve as a QTest data column and a QFETCH target.
Q_DECLARE_METATYPE(LineSettings)

// The termios bits behind each line setting: what a real UART driver gets.
class TestTermiosMap : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void mapping_data();
    void mapping();
    void otherBitsUntouched();
    void rates_data();
    void rates();
    void nonStandardRates();
    void rateTableAgrees();
    void termios2RateReadBack();
};

void TestTermiosMap::mapping_data() {
    QTest::addColumn<LineSettings>("settings");
    QTest::addColumn<tcflag_t>("cflag");
    QTest::addColumn<bool>("inpck");
    // With no parity and one stop bit only the size bits remain, so apply must clear the PARENB,
    // PARODD, CMSPAR and CSTOPB bits that mapping() presets.
    QTest::newRow("8 none 1") << LineSettings{9600, 8, Parity::None, StopBits::One, false}
                              << tcflag_t(CS8) << false;
    QTest::newRow("7 odd 1") << LineSettings{9600, 7, Parity::Odd, StopBits::One, true}
                             << tcflag_t(CS7 | PARENB | PARODD) << true;
    QTest::newRow("8 even 2") << LineSettings{19200, 8, Parity::Even, StopBits::Two, true}
                              << tcflag_t(CS8 | PARENB | CSTOPB) << true;
    // Mark parity is CMSPAR with PARODD; space parity is CMSPAR without it.
    QTest::newRow("7 mark 1") << LineSettings{2400, 7, Parity::Mark, StopBits::One, true}
                              << tcflag_t(CS7 | PARENB | CMSPAR | PARODD) << true;
    QTest::newRow("8 space 1") << LineSettings{2400, 8, Parity::Space, StopBits::One, true}
                               << tcflag_t(CS8 | PARENB | CMSPAR) << true;
    // termios has only CSTOPB for more than one stop bit, so 1.5 and 2 share it. Because mapping()
    // also reads the struct back, read must give 1.5 for CS5 with CSTOPB and 2 for CS6 or CS8 with
    // it.
    QTest::newRow("5 none 1.5") << LineSettings{150, 5, Parity::None, StopBits::OneAndHalf, false}
                                << tcflag_t(CS5 | CSTOPB) << false;
    QTest::newRow("6 none 2") << LineSettings{300, 6, Parity::None, StopBits::Two, false}
                              << tcflag_t(CS6 | CSTOPB) << false;
    // The fifth field alone decides INPCK: here parity is generated (PARENB) but incoming parity
    // is not checked.
    QTest::newRow("even, not checked") << LineSettings{1200, 7, Parity::Even, StopBits::One, false}
                                       << tcflag_t(CS7 | PARENB) << false;
}

void TestTermiosMap::mapping() {
    QFETCH(LineSettings, settings);
    QFETCH(tcflag_t, cflag);
    QFETCH(bool, inpck);
    termios t{};
    // Every mapped bit starts set, so each row also proves that apply clears the bits its settings
    // do not ask for.
    t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB; // everything set before
    t.c_iflag = INPCK;
    speed_t speed{};
    // speedCode must name every row's rate, and apply takes that code separately from the
    // settings' baud.
    QVERIFY(TermiosMap::speedCode(settings.baud, &speed));
    TermiosMap::apply(t, settings, speed);
    // Only the bits apply owns are compared; the CSIZE mask covers the whole CS5 to CS8 field.
    QCOMPARE(t.c_cflag & tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), cflag);
    QCOMPARE(bool(t.c_iflag & INPCK), inpck);
    // read must rebuild all five settings, taking the rate from the speed code apply stored.
    QCOMPARE(TermiosMap::read(t), settings);
}

// apply may change only INPCK and the size, parity and stop bits; local modes, output flags, other
// control bits and control characters must stay as they were.
void TestTermiosMap::otherBitsUntouched() {
    termios t{};
    t.c_iflag = IGNBRK | IXON | INPCK;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CLOCAL | CREAD | HUPCL | CRTSCTS | CS7 | PARENB;
    t.c_lflag = ICANON | ECHO;
    t.c_cc[VMIN] = 5;
    termios before = t;
    speed_t speed{};
    QVERIFY(TermiosMap::speedCode(57600, &speed));
    TermiosMap::apply(t, LineSettings{57600, 8, Parity::None, StopBits::One, false}, speed);
    // Only INPCK goes, because these settings ask for no parity check; IGNBRK and IXON survive.
    QCOMPARE(t.c_iflag, before.c_iflag & ~tcflag_t(INPCK));
    QCOMPARE(t.c_oflag, before.c_oflag);
    QCOMPARE(t.c_lflag, before.c_lflag);
    // CS7 and PARENB are meant to change, so only the other control bits are compared.
    QCOMPARE(t.c_cflag & tcflag_t(CLOCAL | CREAD | HUPCL | CRTSCTS),
             tcflag_t(CLOCAL | CREAD | HUPCL | CRTSCTS));
    QCOMPARE(t.c_cc[VMIN], cc_t(5));
}

void TestTermiosMap::rates_data() {
    QTest::addColumn<quint32>("baud");
    // Each rate gets its own row, named by its number.
    for (quint32 baud :
         {50u,      75u,      110u,     134u,     150u,     200u,    300u,     600u,
          1200u,    1800u,    2400u,    4800u,    9600u,    19200u,  38400u,   57600u,
          115200u,  230400u,  460800u,  500000u,  576000u,  921600u, 1000000u, 1152000u,
          1500000u, 2000000u, 2500000u, 3000000u, 3500000u, 4000000u})
        QTest::newRow(qPrintable(QString::number(baud))) << baud;
}

// speed_t is a Bnnn code before glibc 2.42 and the rate itself from then on; the
// kernel's termios2 speaks plain numbers either way, so it is the judge here.
void TestTermiosMap::rates() {
    QFETCH(quint32, baud);
    speed_t code{};
    QVERIFY(TermiosMap::speedCode(baud, &code));
    // The code must turn back into the same rate.
    QCOMPARE(TermiosMap::speedBaud(code), baud);
    if (!TermiosMap::kLiteralSpeeds && baud > 38400)
        QVERIFY2(code != speed_t(baud), "a Bnnn code, not the rate, goes to this C library");

    TestPty pty; // the master's termios calls act on the slave
    QVERIFY(pty.ok());
    termios t{};
    QVERIFY(::tcgetattr(pty.master, &t) == 0);
    TermiosMap::apply(t, LineSettings{baud, 8, Parity::None, StopBits::One, false}, code);
    QVERIFY(::tcsetattr(pty.master, TCSANOW, &t) == 0);
    quint32 kernelRate = 0;
    // The kernel reports the rate as a plain number, so a wrong code shows up here even when
    // speedBaud agrees with speedCode.
    QVERIFY(Termios2::outputRate(pty.master, &kernelRate));
    QCOMPARE(kernelRate, baud);
    // This reads back from the kernel, so read decodes what the driver kept and not the struct
    // that apply filled.
    QVERIFY(::tcgetattr(pty.master, &t) == 0);
    QCOMPARE(TermiosMap::read(t).baud, baud);
}

void TestTermiosMap::nonStandardRates() {
    speed_t code{};
    // A rate outside the table has no code, and 0 is refused too, even though termios has B0.
    QVERIFY(!TermiosMap::speedCode(12345, &code));
    QVERIFY(!TermiosMap::speedCode(0, &code));
    QVERIFY(!TermiosMap::speedCode(250000, &code));
}

// One table behind both questions: a rate with a B constant is standard, every
// standard rate either has one or goes through termios2, and nothing else is
// standard.
void TestTermiosMap::rateTableAgrees() {
    // This tries every integer up to just past 4000000, the highest rate rates() tries, so no rate
    // that speedCode names can be missing from the standard set.
    for (quint32 baud = 0; baud <= 4000100; ++baud) {
        speed_t code{};
        const bool named = TermiosMap::speedCode(baud, &code);
        if (named) {
            QVERIFY2(isStandardRate(baud), qPrintable(QString::number(baud)));
            QCOMPARE(TermiosMap::speedBaud(code), baud);
        } else if (isStandardRate(baud)) {
            // A standard rate may lack a code only when speed_t holds Bnnn codes, and then the
            // table must mark it kNoSpeedCode so that it goes through termios2.
            QVERIFY2(!TermiosMap::kLiteralSpeeds, "literal speeds name every rate");
            bool inTable = false;
            for (const StandardRate &r : standardRates())
                inTable = inTable || (r.baud == baud && r.code == kNoSpeedCode);
            QVERIFY2(inTable, qPrintable(QString::number(baud)));
        }
    }
    // This checks the reverse direction: each table entry is itself standard.
    for (const StandardRate &r : standardRates())
        QVERIFY(isStandardRate(r.baud));
}

// A port left at a rate set through termios2 (BOTHER) reads back as that rate.
void TestTermiosMap::termios2RateReadBack() {
    TestPty pty;
    QVERIFY(pty.ok());
    // Port number 1 maps to the slave, so setCommPort(1) opens it.
    PortMap::setCurrent({{1, pty.slave}});
    SerialComm comm;
    QVERIFY(comm.setCommPort(1));
    QVERIFY(comm.setPortOpen(true));
    // The rate is changed through the master after opening, behind SerialComm's back.
    QVERIFY(Termios2::setRate(pty.master, 1500000));
    LineSettings ls;
    // readLineSettings must ask the device rather than return what SerialComm last set.
    QVERIFY(testport::into(comm.readLineSettings(), ls));
    QCOMPARE(ls.baud, 1500000u);
    (void)comm.setPortOpen(false);
    // Closing gives back the rate the port had before.
    quint32 rate = 0;
    QVERIFY(Termios2::outputRate(pty.master, &rate));
    QCOMPARE(rate, 38400u);
}

QTEST_GUILESS_MAIN(TestTermiosMap)
#include "tst_termiosmap.moc"

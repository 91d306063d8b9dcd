/*
 * Checks ConfigMap, the mapping between a port's LineSettings and the four list indices a
 * configuration dialog shows, with no dialog or port involved. presetFrom turns settings into
 * indices, falling back to 9600, None, 8 and 1 for values the lists lack. applyTo writes indices
 * back over existing settings and leaves them untouched when the selection holds no choice. The
 * round-trip test ties the two together for every parity, and the remaining tests pin the caption,
 * description and message texts word for word.
 */
#include "portconfig/configmap.h"

#include <QTest>

namespace {

// Parity and stop bits are given as integer codes cast to their enums, so a row can also pass
// codes outside the enum. fParity is the separate parity-check flag.
LineSettings settings(quint32 baud, int parity, bool fParity, int byteSize, int stopBits) {
    LineSettings s;
    s.baud = baud;
    s.parity = Parity(parity);
    s.parityCheck = fParity;
    s.dataBits = byteSize;
    s.stopBits = StopBits(stopBits);
    return s;
}

// Each field is an index into the matching entry list, not a value: baud 6 is 9600 and dataBits 3
// is 8.
ConfigMap::Selection selection(int baud, int parity, int dataBits, int stopBits) {
    ConfigMap::Selection sel;
    sel.baud = baud;
    sel.parity = parity;
    sel.dataBits = dataBits;
    sel.stopBits = stopBits;
    return sel;
}

} // namespace

class TestConfigMap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lists();
    void preset_data();
    void preset();
    void apply_data();
    void apply();
    void cancelAppliesNothing();
    void parityRoundTrip_data();
    void parityRoundTrip();
    void caption_data();
    void caption();
    void describe();
    void outcomeTexts_data();
    void outcomeTexts();
};

void TestConfigMap::lists() {
    const QStringList expected =
        QStringLiteral("150 300 600 1200 2400 4800 9600 19200 38400 57600 115200 "
                       "230400 460800 500000 576000 921600 1000000 1152000 1500000 "
                       "2000000 2500000 3000000 3500000 4000000")
            .split(QLatin1Char(' '));
    // The baud indices used across these tests are positions in this list, so adding or reordering
    // rates changes what every index means.
    QCOMPARE(ConfigMap::baudEntries(), expected);
    QCOMPARE(ConfigMap::baudEntries().at(6), QStringLiteral("9600"));
    QCOMPARE(ConfigMap::parityEntries().join(QLatin1Char(',')),
             QStringLiteral("None,Odd,Even,Mark,Space"));
    QCOMPARE(ConfigMap::dataBitsEntries().join(QLatin1Char(',')), QStringLiteral("5,6,7,8"));
    QCOMPARE(ConfigMap::stopBitsEntries().join(QLatin1Char(',')), QStringLiteral("1,1.5,2"));
}

void TestConfigMap::preset_data() {
    QTest::addColumn<LineSettings>("s");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    // Stop-bit code 0 is 1, code 1 is 1.5 and code 2 is 2, so each index equals its code. The
    // data-bits index is the bit count minus 5.
    QTest::newRow("9600,N,8,1") << settings(9600, 0, false, 8, 0) << 6 << 0 << 3 << 0;
    QTest::newRow("115200 mark 5 1.5") << settings(115200, 3, true, 5, 1) << 10 << 3 << 0 << 1;
    QTest::newRow("150 even 7 2") << settings(150, 2, true, 7, 2) << 0 << 2 << 2 << 2;
    // 14400 is not in the list, so the baud index falls back to 6, the 9600 entry.
    QTest::newRow("rate not listed shows 9600")
        << settings(14400, 0, false, 8, 0) << 6 << 0 << 3 << 0;
    // A parity code counts only when the check flag is set; Even without the flag presets None.
    QTest::newRow("parity code without fParity is none")
        << settings(9600, 2, false, 8, 0) << 6 << 0 << 3 << 0;
    // Parity 9, 12 data bits and stop code 7 each fall back on their own, to None, 8 and 1.
    QTest::newRow("out-of-range block falls back")
        << settings(9600, 9, true, 12, 7) << 6 << 0 << 3 << 0;
}

void TestConfigMap::preset() {
    QFETCH(LineSettings, s);
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    const ConfigMap::Selection sel = ConfigMap::presetFrom(s);
    QCOMPARE(sel.baud, baud);
    QCOMPARE(sel.parity, parity);
    QCOMPARE(sel.dataBits, dataBits);
    QCOMPARE(sel.stopBits, stopBits);
}

void TestConfigMap::apply_data() {
    QTest::addColumn<LineSettings>("before");
    QTest::addColumn<ConfigMap::Selection>("sel");
    QTest::addColumn<LineSettings>("after");
    const LineSettings start = settings(9600, 0, false, 8, 0);
    QTest::newRow("115200 mark 5 1.5")
        << start << selection(10, 3, 0, 1) << settings(115200, 3, true, 5, 1);
    QTest::newRow("unchanged OK") << start << selection(6, 0, 3, 0) << start;
    // Index 7 is 19200. Choosing None also clears the check flag, and the earlier 7 data bits and
    // 2 stop bits give way to the chosen 8 and 1.
    QTest::newRow("back to none clears fParity")
        << settings(19200, 1, true, 7, 2) << selection(7, 0, 3, 0)
        << settings(19200, 0, false, 8, 0);
    // Presetting 14400 gives index 6, so OK with that unchanged preset writes 9600, not the old
    // rate.
    QTest::newRow("unlisted rate becomes 9600")
        << settings(14400, 0, false, 8, 0) << ConfigMap::presetFrom(settings(14400, 0, false, 8, 0))
        << start;
}

void TestConfigMap::apply() {
    QFETCH(LineSettings, before);
    QFETCH(ConfigMap::Selection, sel);
    QFETCH(LineSettings, after);
    QCOMPARE(ConfigMap::applyTo(before, sel), after);
}

void TestConfigMap::cancelAppliesNothing() {
    const LineSettings s = settings(57600, 4, true, 6, 2);
    // A default Selection and a baud index of -1 each return the input unchanged, parity included.
    QCOMPARE(ConfigMap::applyTo(s, ConfigMap::Selection{}), s);
    QCOMPARE(ConfigMap::applyTo(s, selection(-1, 0, 3, 0)), s);
}

void TestConfigMap::parityRoundTrip_data() {
    QTest::addColumn<int>("parity");
    for (int p = 0; p < 5; ++p)
        QTest::newRow(qPrintable(ConfigMap::parityEntries().at(p))) << p;
}

// What OK writes is what the next dialog presets.
void TestConfigMap::parityRoundTrip() {
    QFETCH(int, parity);
    // The start is Even with the check on. For presetFrom to read the same index back, None must
    // clear the check and every other code must set it.
    const LineSettings written =
        ConfigMap::applyTo(settings(9600, 2, true, 8, 0), selection(6, parity, 3, 0));
    QCOMPARE(ConfigMap::presetFrom(written).parity, parity);
}

void TestConfigMap::caption_data() {
    QTest::addColumn<QString>("old");
    QTest::addColumn<LineSettings>("s");
    QTest::addColumn<QString>("expected");
    // The first caption is the bare name; the settings follow after three spaces.
    QTest::newRow("first time") << QStringLiteral("COM1") << settings(9600, 0, false, 8, 0)
                                << QStringLiteral("COM1   9600, None, 8, 1");
    // An earlier settings tail is dropped and rebuilt, not appended to.
    QTest::newRow("replaces earlier settings")
        << QStringLiteral("COM1   9600, None, 8, 1") << settings(115200, 3, true, 5, 1)
        << QStringLiteral("COM1   115200, Mark, 5, 1.5");
    // The caption shows whatever settings it is given, even a combination the port refused.
    QTest::newRow("refused combination still shown")
        << QStringLiteral("COM12   9600, None, 8, 1") << settings(9600, 2, true, 5, 2)
        << QStringLiteral("COM12   9600, Even, 5, 2");
    QTest::newRow("space parity") << QStringLiteral("COM3") << settings(300, 4, true, 7, 0)
                                  << QStringLiteral("COM3   300, Space, 7, 1");
}

void TestConfigMap::caption() {
    QFETCH(QString, old);
    QFETCH(LineSettings, s);
    QFETCH(QString, expected);
    QCOMPARE(ConfigMap::caption(old, s), expected);
}

void TestConfigMap::describe() {
    QCOMPARE(ConfigMap::describe(settings(115200, 3, true, 5, 1)),
             QStringLiteral("115200 baud, Mark parity, 5 data bits, 1.5 stop bits"));
    // One stop bit is written in the singular, and parity code 0 reads as "no parity".
    QCOMPARE(ConfigMap::describe(settings(9600, 0, false, 8, 0)),
             QStringLiteral("9600 baud, no parity, 8 data bits, 1 stop bit"));
    // describeCombination names only the data bits and stop bits.
    QCOMPARE(ConfigMap::describeCombination(settings(9600, 0, false, 5, 2)),
             QStringLiteral("5 data bits with 2 stop bits"));
}

void TestConfigMap::outcomeTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString n = QStringLiteral("COM3");
    const LineSettings want = settings(9600, 3, true, 5, 1);
    const LineSettings runs = settings(9600, 0, false, 8, 0);
    // With the port not gone and no reason given, the text says the port is not open.
    QTest::newRow("not open") << ConfigMap::notConfigurable(n, false, QString())
                              << QStringLiteral("COM3: cannot configure. The port is not open.");
    // The gone flag takes precedence, and the reason is then left out.
    QTest::newRow("gone wins over a reason")
        << ConfigMap::notConfigurable(n, true, QStringLiteral("EIO"))
        << QStringLiteral("COM3: cannot configure. The port is gone.");
    QTest::newRow("read failed") << ConfigMap::notConfigurable(n, false, QStringLiteral("EIO"))
                                 << QStringLiteral("COM3: cannot configure. EIO");
    // With the third argument true, the text gives the refused settings, then the reason on its
    // own line, then the settings the port still runs.
    QTest::newRow("refused") << ConfigMap::refused(n, want, true, QStringLiteral("no mark"), runs)
                             << QStringLiteral("COM3 refused 9600 baud, Mark parity, 5 data bits, "
                                               "1.5 stop bits.\nno mark\nThe port still runs "
                                               "9600 baud, no parity, 8 data bits, 1 stop bit.");
    // With the third argument false, the port counts as gone, and both the reason and the running
    // settings are dropped.
    QTest::newRow("gone meanwhile")
        << ConfigMap::refused(n, want, false, QStringLiteral("ignored"), runs)
        << QStringLiteral("COM3 is gone: 9600 baud, Mark parity, 5 data bits, 1.5 stop bits was "
                          "not applied.");
}

void TestConfigMap::outcomeTexts() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

QTEST_APPLESS_MAIN(TestConfigMap)
#include "tst_configmap.moc"

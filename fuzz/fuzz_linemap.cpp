// The configuration dialog's mapping (presets, applying a selection, caption)
// with any settings block and any selection, and the termios mapping: writing a
// valid block into any termios and reading it back gives the same block, and
// nothing but the mapped bits changes.
#include "portconfig/configmap.h"
#include "serial/base/linesettings.h"
#include "serial/device/termiosmap.h"

#include "fuzz/fuzzcheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// True only for a valid index into list; negative selections count as outside.
bool inList(int i, const QStringList &list) {
    return i >= 0 && i < list.size();
}

// For each field, one bool chooses between any raw value and a plausible one, so blocks outside
// the dialog's lists and blocks inside them both occur. For example, dataBits may be 200 or 5..8.
LineSettings anyBlock(FuzzedDataProvider &in) {
    LineSettings s;
    s.baud = in.ConsumeBool()
                 ? in.ConsumeIntegral<quint32>()
                 : in.PickValueInArray<quint32>({150, 300, 600, 1200, 2400, 4800, 9600, 19200,
                                                 38400, 57600, 115200, 50, 230400, 4000000});
    s.dataBits =
        in.ConsumeBool() ? in.ConsumeIntegral<quint8>() : in.ConsumeIntegralInRange<quint8>(5, 8);
    s.parity = Parity(in.ConsumeBool() ? in.ConsumeIntegral<quint8>()
                                       : in.ConsumeIntegralInRange<quint8>(0, 4));
    s.stopBits = StopBits(in.ConsumeBool() ? in.ConsumeIntegral<quint8>()
                                           : in.ConsumeIntegralInRange<quint8>(0, 2));
    s.parityCheck = in.ConsumeBool();
    return s;
}

void checkConfigMap(FuzzedDataProvider &in) {
    const LineSettings s = anyBlock(in);
    // Every block, even one with baud 7 or parity 42, must give a preset that indexes into each
    // list.
    const ConfigMap::Selection preset = ConfigMap::presetFrom(s);
    CHECK(inList(preset.baud, ConfigMap::baudEntries()));
    CHECK(inList(preset.parity, ConfigMap::parityEntries()));
    CHECK(inList(preset.dataBits, ConfigMap::dataBitsEntries()));
    CHECK(inList(preset.stopBits, ConfigMap::stopBitsEntries()));

    // OK without changes keeps a block the lists can show.
    const bool showable = ConfigMap::baudEntries().contains(QString::number(s.baud)) &&
                          s.dataBits >= 5 && s.dataBits <= 8 && int(s.parity) <= 4 &&
                          int(s.stopBits) <= 2 && s.parityCheck == (s.parity != Parity::None);
    // Holds only when every field matches a list entry and parityCheck is set exactly when parity
    // is not None.
    if (showable)
        CHECK(ConfigMap::applyTo(s, preset) == s);

    ConfigMap::Selection sel;
    // The ranges start below zero and end past the lists, so the cancelled and keep-the-field
    // paths are reached as well as valid picks.
    sel.baud = in.ConsumeIntegralInRange(-3, 14);
    sel.parity = in.ConsumeIntegralInRange(-3, 8);
    sel.dataBits = in.ConsumeIntegralInRange(-3, 7);
    sel.stopBits = in.ConsumeIntegralInRange(-3, 6);
    const LineSettings out = ConfigMap::applyTo(s, sel);
    // A baud index outside its list stands for a cancelled dialog, and the whole block must come
    // back unchanged.
    if (!inList(sel.baud, ConfigMap::baudEntries())) {
        CHECK(out == s); // cancelled
    } else {
        CHECK(QString::number(out.baud) == ConfigMap::baudEntries().at(sel.baud));
        // The applied block, mapped back to a preset, must land on the chosen indices; a field
        // whose index is out of range keeps the old value.
        const ConfigMap::Selection back = ConfigMap::presetFrom(out);
        CHECK(back.baud == sel.baud);
        if (inList(sel.parity, ConfigMap::parityEntries()))
            CHECK(back.parity == sel.parity && out.parityCheck == (sel.parity != 0));
        else
            CHECK(out.parity == s.parity && out.parityCheck == s.parityCheck);
        if (inList(sel.dataBits, ConfigMap::dataBitsEntries()))
            CHECK(back.dataBits == sel.dataBits);
        else
            CHECK(out.dataBits == s.dataBits);
        if (inList(sel.stopBits, ConfigMap::stopBitsEntries()))
            CHECK(back.stopBits == sel.stopBits);
        else
            CHECK(out.stopBits == s.stopBits);
    }

    const std::string raw = in.ConsumeRandomLengthString(64);
    const QString old = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
    const QString cap = ConfigMap::caption(old, s);
    // The part before the first space is the name kept in the caption; the rest is rewritten from
    // the settings.
    const QString name = old.section(QLatin1Char(' '), 0, 0);
    CHECK(cap.startsWith(name + QStringLiteral("   ") + QString::number(s.baud) +
                         QStringLiteral(", ")));
    // Applying caption to its own output must give the same text again.
    CHECK(ConfigMap::caption(cap, s) == cap); // rewriting twice changes nothing
    if (showable) {
        CHECK(cap == name + QStringLiteral("   %1, %2, %3, %4")
                                .arg(ConfigMap::baudEntries().at(preset.baud),
                                     ConfigMap::parityEntries().at(preset.parity),
                                     ConfigMap::dataBitsEntries().at(preset.dataBits),
                                     ConfigMap::stopBitsEntries().at(preset.stopBits)));
    }
    CHECK(!ConfigMap::describe(s).isEmpty());
}

// Fills a termios with arbitrary bytes, writes a valid block into it, and checks that reading
// gives the block back and that only the mapped flag bits change.
void checkTermios(FuzzedDataProvider &in) {
    termios t{};
    const std::string raw = in.ConsumeBytesAsString(sizeof t);
    // A short input fills only the start; the rest of t stays zeroed.
    std::memcpy(&t, raw.data(), raw.size());
    LineSettings s = anyBlock(in);
    speed_t speed{};
    // The speed code must also map back to the same baud.
    if (!isValidCombination(s) || !TermiosMap::speedCode(s.baud, &speed))
        return; // the devices refuse these before mapping
    CHECK(TermiosMap::speedBaud(speed) == s.baud);
    const termios before = t;
    TermiosMap::apply(t, s, speed);
    LineSettings expected = s;
    // The read-back cannot carry parityCheck without parity, so the expectation clears it.
    expected.parityCheck = s.parityCheck && s.parity != Parity::None;
    CHECK(TermiosMap::read(t) == expected);

    // Bits apply may touch in c_cflag; every other c_cflag bit must be left as it was.
    const tcflag_t mappedC = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CBAUD | CBAUDEX | CIBAUD;
    CHECK((t.c_cflag & ~mappedC) == (before.c_cflag & ~mappedC));
    // glibc keeps "input speed 0" as a private c_iflag bit (IBAUD0).
    const tcflag_t mappedI = INPCK | tcflag_t(020000000000);
    CHECK((t.c_iflag & ~mappedI) == (before.c_iflag & ~mappedI));
    CHECK(t.c_oflag == before.c_oflag);
    CHECK(t.c_lflag == before.c_lflag);
    CHECK(std::memcmp(t.c_cc, before.c_cc, sizeof t.c_cc) == 0);

    // Writing what was read changes nothing further.
    termios again = t;
    // Applying the read-back block a second time must leave the read result unchanged.
    TermiosMap::apply(again, TermiosMap::read(t), speed);
    CHECK(TermiosMap::read(again) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // One byte picks which of the two checks this input drives.
    if (in.ConsumeBool())
        checkConfigMap(in);
    else
        checkTermios(in);
    return 0;
}

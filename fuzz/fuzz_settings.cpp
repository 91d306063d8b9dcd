// Settings text ("9600,n,8,1"): the parser never crashes, what it accepts is a
// combination a UART runs and comes back unchanged through settingsText, and
// SerialComm::setSettings agrees with it without changing anything on failure.
#include "serial/base/linesettings.h"
#include "serial/serialcomm.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Prints the failed check and the text it failed on, then aborts, so the fuzzer keeps the input as
// a crash.
[[noreturn]] void mismatch(const char *what, const QString &text) {
    std::fprintf(stderr, "mismatch: %s for \"%s\"\n", what, text.toUtf8().constData());
    std::abort();
}

// #cond turns the condition into text, so the report names the exact check. The do/while(0) lets
// the macro stand as one statement after an unbraced if, as under `if (back)` below.
#define CHECK(cond, text)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            mismatch(#cond, text);                                                                 \
    } while (0)

// A rejected text must carry an InvalidArgument error with a message. An accepted one must print
// canonically and parse back to equal settings and the same text. A fresh SerialComm must then
// accept exactly the parsed texts whose baud is a standard rate.
void checkText(const QString &text) {
    const Outcome<LineSettings> parsed = parseSettingsText(text);
    const bool ok = bool(parsed);
    // Stays default when parsing fails. It is read below only after `ok`, because `&&`
    // short-circuits.
    LineSettings s;
    if (!ok) {
        CHECK(parsed.error().kind == SerialErrorKind::InvalidArgument, text);
        CHECK(!parsed.error().message.isEmpty(), text);
    } else {
        s = parsed.value();
        CHECK(isValidCombination(s), text);
        CHECK(s.baud >= 1 && s.baud <= 4000000, text);
        CHECK(s.parityCheck == (s.parity != Parity::None), text);
        // After one pass, formatting is a fixed point: text to settings to text gives the same
        // text again.
        const QString canonical = settingsText(s);
        const Outcome<LineSettings> again = parseSettingsText(canonical);
        CHECK(bool(again), canonical);
        CHECK(again && again.value() == s, canonical);
        CHECK(again && settingsText(again.value()) == canonical, canonical);
    }

    // A new object for each input gives a known Settings() to compare a failed set against.
    SerialComm comm;
    const QString start = comm.Settings();
    const Outcome<void> set = comm.setSettings(text);
    // If a parsed rate is one that isStandardRate refuses, setSettings must fail even though
    // parseSettingsText accepted the text.
    CHECK(bool(set) == (ok && isStandardRate(s.baud)), text);
    if (set) {
        CHECK(comm.Settings() == settingsText(s), text);
        CHECK(!set.error(), text);
    } else {
        // A failed set must leave the earlier settings text untouched.
        CHECK(comm.Settings() == start, text);
        CHECK(bool(set.error()) && !set.error().message.isEmpty(), text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The first byte picks raw-text mode. Those bytes are decoded as UTF-8 and as Latin-1, so the
    // parser sees two different strings.
    if (in.ConsumeBool()) {
        const std::string rest = in.ConsumeRemainingBytesAsString();
        checkText(QString::fromUtf8(rest.data(), qsizetype(rest.size())));
        checkText(QString::fromLatin1(rest.data(), qsizetype(rest.size())));
        return 0;
    }
    // A block made of fields, written out and parsed back.
    LineSettings s;
    // Half the time any 32-bit baud, including 0 and values past 4000000. Otherwise one fixed
    // rate, with both ends of the accepted range among the choices.
    s.baud = in.ConsumeBool() ? in.ConsumeIntegral<quint32>()
                              : in.PickValueInArray<quint32>({50, 150, 9600, 115200, 4000000});
    // The range is wider than the 5 to 8 data bits UARTs use. Whatever isValidCombination says of
    // the block, parsing its text must agree.
    s.dataBits = in.ConsumeIntegralInRange(3, 10);
    // Only codes the text can name: parity n o e m s, stop bits 1, 1.5, 2.
    s.parity = Parity(in.ConsumeIntegralInRange<quint8>(0, 4));
    s.stopBits = StopBits(in.ConsumeIntegralInRange<quint8>(0, 2));
    // Set the way parsed settings have it, so that `back.value() == s` can hold.
    s.parityCheck = s.parity != Parity::None;
    const QString text = settingsText(s);
    const Outcome<LineSettings> back = parseSettingsText(text);
    // The same acceptance rule that checkText asserts for parsed settings: a valid combination
    // with a baud from 1 to 4000000.
    const bool valid = isValidCombination(s) && s.baud >= 1 && s.baud <= 4000000;
    CHECK(bool(back) == valid, text);
    if (back)
        CHECK(back.value() == s, text);
    // The generated text then goes through every check that raw input gets.
    checkText(text);
    return 0;
}

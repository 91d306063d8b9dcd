#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// Text in the boxes' own form back to bytes: "<XX>" with two hex digits
// (either case) is that byte, every other character its Latin-1 byte. A "<"
// not followed by two hex digits and ">" is the byte "<" itself, so every
// byte's display form reads back as that byte.
//
// The display form of a byte string does not always read back: the bytes
// "<", "0", "D", ">" show as "<0D>", exactly as the byte 13 does, and read
// back as 13. Nothing can tell the two apart in the box's text; "<3C>" sends
// a literal "<" wherever it matters.
namespace ByteText {

struct Parsed {
    QByteArray bytes;
    // The first character with no Latin-1 byte (a code point; a surrogate
    // pair counts as one), and where it starts; -1 when there is none.
    qsizetype badAt = -1;
    char32_t bad = 0;
    bool ok() const { return badAt < 0; }
};

Parsed parse(QStringView text);

// A character for a person: "€" (U+20AC).
QString describe(char32_t c);

} // namespace ByteText

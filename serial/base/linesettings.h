#pragma once

// serial/base: the words every layer of the serial layer speaks (line settings,
// standard rates, errors). Depends on nothing of ours.

#include "serial/base/outcome.h"

#include <QtGlobal>

enum class Parity : quint8 { None, Odd, Even, Mark, Space };
enum class StopBits : quint8 { One, OneAndHalf, Two };

// The line settings of a port: what the configuration dialog reads from and
// writes to an open port, and what every device runs.
struct LineSettings {
    quint32 baud = 9600;
    int dataBits = 8; // 5..8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool parityCheck = false; // parity generated and checked (off with Parity::None)

    friend bool operator==(const LineSettings &, const LineSettings &) = default;
};

// 5 data bits with 2 stop bits and 6..8 data bits with 1.5 stop bits are refused,
// as a 16550 UART does.
bool isValidCombination(const LineSettings &s);

class QString;

// Why a device cannot run the block ("5 data bits with 2 stop bits cannot be
// used", "250000 baud is not a standard rate"); empty when it can.
QString unusableReason(const LineSettings &s);

// Every rate termios names (B50..B4000000); the dialog offers 150..4000000.
bool isStandardRate(quint32 baud);

// Parses Settings text: "baud,parity,data,stop" with parity one of n o e m s (either
// case), data bits 5..8, stop bits 1, 1.5 or 2. Fails (InvalidArgument) when the
// text is malformed or names a combination a UART cannot run.
Outcome<LineSettings> parseSettingsText(const QString &text);
// The canonical text of a block: "9600,n,8,1".
QString settingsText(const LineSettings &s);
// "8 data bits with 1.5 stop bits", for messages.
QString describeFraming(const LineSettings &s);

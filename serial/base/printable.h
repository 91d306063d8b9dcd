#pragma once

#include <QByteArray>
#include <QString>

// Text from outside (an argument, a device path, a line of the port map file)
// as a message may quote it: control characters (C0, DEL, C1) and the Unicode
// line and paragraph separators as \xNN or \uNNNN, so that no escape sequence
// reaches a terminal and no NUL cuts a message short; longer than maxChars, it
// is cut there and "..." follows.
namespace Printable {

inline constexpr qsizetype kMaxQuoted = 1024;

QString escaped(const QString &text, qsizetype maxChars = kMaxQuoted);

// A whole message for standard error, in the locale's encoding: line ends kept,
// every other control character escaped as above, nothing cut.
QByteArray forTerminal(const QString &message);

} // namespace Printable

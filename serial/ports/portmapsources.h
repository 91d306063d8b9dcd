#pragma once

#include "serial/ports/portmap.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// What the port map is made of, and how the parts combine:
// - QARVELO_PORTS, when set, is the whole map (as it always was);
// - otherwise the port map file's entries come first, one "COMn=device" a
//   line, a "#" at the line's start or after white space starting a comment
//   (after an entry, its description; udev allows "#" in names), and the
//   machine's own serial devices take the COM numbers left free, from COM1
//   on, except those the file already names.
// A malformed line of the file is reported with the file's name and the
// line's number and skipped (the first 20 of them, then their count); the
// file is only ever read. The file, and each device path named, is given up
// when its disk does not answer within PathLook::kAnswerMs.
namespace PortMap {

struct Sources {
    std::optional<QByteArray> environment; // QARVELO_PORTS when set
    QString file;                          // the port map file; empty: none
    QString sysfsRoot = QStringLiteral("/sys");
    QString devRoot = QStringLiteral("/dev");
};

// The program's own: QARVELO_PORTS, $XDG_CONFIG_HOME/qarvelo/ports (by default
// ~/.config/qarvelo/ports), and the machine's /sys, which QARVELO_SYSFS_ROOT
// replaces (tests run the program on a fake tree).
Sources systemSources();
QString defaultFile();

struct Made {
    QMap<int, Entry> entries;
    QStringList errors;     // every problem, one line each, for standard error
    QStringList fileErrors; // those about the file: "<file>:<line>: ..."
};

Made make(const Sources &sources);

// The file's text as entries of origin File; problems go to errors as
// "<fileName>:<line>: ...".
QMap<int, Entry> parseFile(const QByteArray &content, const QString &fileName, QStringList *errors);

} // namespace PortMap

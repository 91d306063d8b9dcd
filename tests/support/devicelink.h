#pragma once

// A device's stable link (as /dev/serial/by-id has them) that tests point at
// one pty after another.

#include <QFile>
#include <QString>

#include <cstdio>

// Points the link at target in one step, as udev does (a new link renamed over it).
inline bool repoint(const QString &link, const QString &target) {
    const QString fresh = link + QStringLiteral(".new");
    QFile::remove(fresh);
    return QFile::link(target, fresh) && std::rename(QFile::encodeName(fresh).constData(),
                                                     QFile::encodeName(link).constData()) == 0;
}

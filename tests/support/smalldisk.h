#pragma once

// A small tmpfs for the length of one test, to make a disk fill up or turn
// read-only; `mounted` is false where mounting is not permitted (not root).

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

struct SmallDisk {
    QTemporaryDir dir;
    bool mounted = false;
    explicit SmallDisk(const char *options) {
        mounted = dir.isValid() && ::mount("tmpfs", QFile::encodeName(dir.path()).constData(),
                                           "tmpfs", 0, options) == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    QString path(const QString &name) const { return dir.path() + u'/' + name; }
    bool remountReadOnly(const char *options) const {
        return ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs",
                       MS_REMOUNT | MS_RDONLY, options) == 0;
    }
};

/*
 * Gives a receive its own hidden folder inside the chosen one, made with mkdtemp. Afterwards each
 * regular file found under it is moved to the chosen folder with renameat2 and RENAME_NOREPLACE,
 * trying numbered names on a clash, and then the hidden folder is removed. make() comes first, and
 * either moveOut() or discard() ends the hidden folder.
 */
#include "transfer/receivefolder.h"

#include "files/userfile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ReceiveFolder {

Made make(const QString &folder) {
    const QByteArray f = QFile::encodeName(folder);
    struct stat st {};
    // stat follows a symbolic link, so a link to a directory is accepted as the folder.
    if (::stat(f.constData(), &st) != 0)
        return {{},
                QStringLiteral("cannot use the folder %1: %2")
                    .arg(folder, UserFile::systemMessage(errno))};
    if (!S_ISDIR(st.st_mode))
        return {{}, QStringLiteral("%1 is not a folder").arg(folder)};
    QByteArray tmpl = f + "/.qarvelo-receive-XXXXXX";
    // mkdtemp fills in the six X in place and makes the folder with mode 0700, so tmpl holds its
    // name afterwards.
    if (!::mkdtemp(tmpl.data()))
        return {{},
                QStringLiteral("cannot write in the folder %1: %2")
                    .arg(folder, UserFile::systemMessage(errno))};
    return {QFile::decodeName(tmpl), {}};
}

QString freeName(const QString &folder, const QString &name, int attempt) {
    return folder + QLatin1Char('/') +
           (attempt == 0 ? name : name + QLatin1Char('.') + QString::number(attempt));
}

Moved moveOut(const QString &privateDir, const QString &folder, const QString &name) {
    Moved out;
    QDirIterator it(privateDir, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QByteArray src = QFile::encodeName(from);
        struct stat st {};
        // lstat does not follow links: a symbolic link, device or fifo under the folder is
        // skipped, and removed with it afterwards.
        if (::lstat(src.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue; // only files the receiver wrote are kept
        // Subfolders are flattened: a file anywhere under the private folder lands directly in
        // folder under its last name part.
        const QString last = name.isEmpty() ? QFileInfo(from).fileName() : name;
        for (int attempt = 0;; ++attempt) {
            const QString to = freeName(folder, last, attempt);
            const QByteArray dst = QFile::encodeName(to);
            // RENAME_NOREPLACE: never over a file that appeared meanwhile.
            if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(),
                            RENAME_NOREPLACE) == 0) {
                out.files << to;
                break;
            }
            // A clash tries the next name, as "a.txt", then "a.txt.1", "a.txt.2", and so on up to
            // attempt 10000. Any other error gives up this file, keeps the first reason only, and
            // goes on with the next.
            if (errno == EEXIST && attempt < 10000)
                continue;
            if (out.why.isEmpty())
                out.why = QStringLiteral("cannot move %1 to %2: %3")
                              .arg(last, folder, UserFile::systemMessage(errno));
            break;
        }
    }
    discard(privateDir);
    return out;
}

void discard(const QString &privateDir) {
    if (!privateDir.isEmpty())
        QDir(privateDir).removeRecursively();
}

} // namespace ReceiveFolder

/*
 * Picks the name a Save As writes and replaces a file's whole content through QSaveFile. Both
 * calls refuse a name that exists as anything but a regular file.
 */
#include "files/wholefile.h"

#include "files/userfile.h"

#include <QFileInfo>
#include <QSaveFile>

namespace UserFile {

Outcome<SaveTarget> saveTarget(const QString &path, const QString &suffix) {
    SaveTarget t;
    t.path = path;
    const QFileInfo given(path);
    // The suffix is added only to a name with none that neither exists nor is a dangling symlink:
    // "log" becomes "log.txt", while "log.csv" or an existing "log" stays as given.
    if (!given.exists() && !given.isSymLink() && given.suffix().isEmpty())
        t.path += suffix;
    // Checked after the suffix is added, because that is the name that will be written.
    if (Outcome<void> regular = regularOrNew(t.path); !regular)
        return regular.error();
    t.exists = QFileInfo::exists(t.path);
    return t;
}

Outcome<void> replaceContent(const QString &path, const QByteArray &bytes) {
    if (Outcome<void> regular = regularOrNew(path); !regular)
        return regular;
    QSaveFile f(path);
    f.setDirectWriteFallback(false); // never into the target itself
    // A short write or a failed commit leaves the target as it was, since the temporary file is
    // never renamed over it.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return makeError(SerialErrorKind::Io, path,
                         QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
    return {};
}

} // namespace UserFile

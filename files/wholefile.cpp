#include "files/wholefile.h"

#include "files/userfile.h"

#include <QFileInfo>
#include <QSaveFile>

namespace UserFile {

SaveTarget saveTarget(const QString &path, const QString &suffix) {
    SaveTarget t;
    t.path = path;
    const QFileInfo given(path);
    if (!given.exists() && !given.isSymLink() && given.suffix().isEmpty())
        t.path += suffix;
    t.why = refusal(t.path);
    t.exists = t.why.isEmpty() && QFileInfo::exists(t.path);
    return t;
}

QString replaceContent(const QString &path, const QByteArray &bytes) {
    if (QString why = refusal(path); !why.isEmpty())
        return why;
    QSaveFile f(path);
    f.setDirectWriteFallback(false); // never into the target itself
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return QString();
}

} // namespace UserFile

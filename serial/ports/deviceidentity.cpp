/*
 * Works out the identity of a mapped device path. It first checks whether the cleaned path already
 * lies directly under the by-id or by-path directory. A path that is itself a symlink or is absent
 * keeps its own text. Otherwise it searches by-id, then by-path, for a link whose canonical target
 * is the same device node. kindName only turns the resulting kind into a label for listings.
 */
#include "serial/ports/deviceidentity.h"

#include <QDir>
#include <QFileInfo>

namespace {

// True only for a direct child: "<dir>/x" counts, but "<dir>/a/x" and "<dir>" itself do not.
bool isUnder(const QString &path, const QString &dir) {
    return path.startsWith(dir + u'/') && !path.mid(dir.size() + 1).contains(u'/');
}

// The first link in dir (by name, so the choice is stable) that resolves to
// the device node `target`.
QString linkTo(const QString &dir, const QString &target) {
    const QDir d(dir);
    if (!d.exists())
        return {};
    const QStringList names =
        d.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QFileInfo link(d.filePath(name));
        // canonicalFilePath follows a whole chain of links, so a by-id link that points through
        // another link still matches. A dangling link gives an empty path and so never equals the
        // node.
        if (link.isSymLink() && link.canonicalFilePath() == target)
            return d.filePath(name);
    }
    return {};
}

} // namespace

DeviceIdentity identityOf(const QString &mappedPath, const QString &devRoot) {
    const QString byId = devRoot + QStringLiteral("/serial/by-id");
    const QString byPath = devRoot + QStringLiteral("/serial/by-path");
    // cleanPath removes "." parts and doubled slashes, so "/dev//serial/by-id/x" still counts as
    // under by-id.
    const QString path = QDir::cleanPath(mappedPath);
    if (isUnder(path, byId))
        return {DeviceIdentity::Kind::ById, path};
    if (isUnder(path, byPath))
        return {DeviceIdentity::Kind::ByPath, path};

    const QFileInfo info(path);
    // A missing path has no node to search for, so the mapped text is kept as it is.
    if (info.isSymLink() || !info.exists())
        return {DeviceIdentity::Kind::Path, path};
    const QString node = info.canonicalFilePath();
    if (const QString link = linkTo(byId, node); !link.isEmpty())
        return {DeviceIdentity::Kind::ById, link};
    if (const QString link = linkTo(byPath, node); !link.isEmpty())
        return {DeviceIdentity::Kind::ByPath, link};
    return {DeviceIdentity::Kind::Path, path};
}

QString kindName(DeviceIdentity::Kind kind) {
    switch (kind) {
    case DeviceIdentity::Kind::ById:
        return QStringLiteral("by-id");
    case DeviceIdentity::Kind::ByPath:
        return QStringLiteral("by-path");
    case DeviceIdentity::Kind::Path:
        break;
    }
    return QStringLiteral("path");
}

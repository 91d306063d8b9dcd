#include "serial/ports/portmapsources.h"

#include "files/pathlook.h"
#include "files/userfile.h"
#include "serial/base/printable.h"
#include "serial/base/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace PortMap {

namespace {

constexpr int kMaxPort = 32;
// A map of 32 entries with comments is a few KiB; anything this big is no map.
constexpr qint64 kMaxFileBytes = 1024 * 1024;
// A file of garbage would otherwise give a message as long as itself.
constexpr int kMaxReportedLines = 20;

// The file's bytes; nothing (and no error) when there is no such file. The
// error's message fits "<file>: not read: ...". May wait on a hung mount: see
// readFile().
Outcome<QByteArray> readNow(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return QByteArray();
    // Opened only as a regular file: a FIFO put there would never answer.
    const Outcome<UserFile::Opened> opened = UserFile::openRegular(path, O_RDONLY);
    if (!opened)
        return opened.error();
    const UserFile::Opened &f = opened.value();
    QByteArray data;
    if (f.size > kMaxFileBytes) {
        ::close(f.fd);
        return makeError(SerialErrorKind::InvalidArgument, path,
                         QStringLiteral("it is larger than 1 MiB"));
    } else {
        data.resize(qsizetype(f.size));
        qsizetype got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(f.fd, data.data() + got, size_t(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        data.truncate(got);
    }
    ::close(f.fd);
    return data;
}

// $XDG_CONFIG_HOME may be on a network or FUSE mount that stopped answering.
QByteArray readFile(const QString &path, QStringList *errors) {
    const std::optional<Outcome<QByteArray>> r =
        Worker::within<Outcome<QByteArray>>(PathLook::kAnswerMs, [path] { return readNow(path); });
    const QString shown = Printable::escaped(path);
    if (!r) {
        errors->append(QStringLiteral("%1: not read: it does not answer").arg(shown));
        return {};
    }
    if (!*r) {
        errors->append(QStringLiteral("%1: not read: %2").arg(shown, r->error().message));
        return {};
    }
    return r->value();
}

// Where a comment starts: a '#' at the start of the line or after white space
// (udev allows '#' inside a device's name); -1 when there is none.
qsizetype commentStart(const QString &line) {
    for (qsizetype i = 0; i < line.size(); ++i)
        if (line.at(i) == QLatin1Char('#') && (i == 0 || line.at(i - 1).isSpace()))
            return i;
    return -1;
}

} // namespace

QString defaultFile() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/qarvelo/ports");
}

Sources systemSources() {
    Sources s;
    if (qEnvironmentVariableIsSet("QARVELO_PORTS"))
        s.environment = qgetenv("QARVELO_PORTS");
    s.file = defaultFile();
    const QString sysfs = qEnvironmentVariable("QARVELO_SYSFS_ROOT");
    if (!sysfs.isEmpty())
        s.sysfsRoot = sysfs;
    return s;
}

QMap<int, Entry> parseFile(const QByteArray &content, const QString &fileName,
                           QStringList *errors) {
    QMap<int, Entry> map;
    const QString shownFile = Printable::escaped(fileName);
    qsizetype bad = 0;
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString where = QStringLiteral("%1:%2").arg(fileName, QString::number(i + 1));
        QByteArray bytes = lines[i];
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        const QString line = QFile::decodeName(bytes);
        const qsizetype hash = commentStart(line);
        const QString entry = line.left(hash).trimmed();
        if (entry.isEmpty())
            continue; // blank, or a comment of its own
        auto report = [&](const QString &what) {
            if (++bad <= kMaxReportedLines)
                errors->append(
                    QStringLiteral("%1:%2: entry \"%3\": %4")
                        .arg(shownFile, QString::number(i + 1), Printable::escaped(entry), what));
        };
        if (QFile::encodeName(line) != bytes) {
            report(QStringLiteral("the line is not valid in this system's encoding"));
            continue;
        }
        // A number mapped already is refused before its device is looked at.
        const Outcome<int> key = entryPort(entry);
        if (!key) {
            report(key.error().message);
        } else if (map.contains(key.value())) {
            report(QStringLiteral("COM%1 is mapped twice; the first entry (%2) is used")
                       .arg(QString::number(key.value()),
                            Printable::escaped(map.value(key.value()).where)));
        } else if (const Outcome<ParsedEntry> parsed = parseEntry(entry); !parsed) {
            report(parsed.error().message);
        } else {
            const QString description = hash < 0 ? QString() : line.mid(hash + 1).trimmed();
            map.insert(parsed.value().port,
                       Entry{parsed.value().device, Origin::File, description, where});
        }
    }
    if (bad > kMaxReportedLines)
        errors->append(
            QStringLiteral("%1: %2 more lines were skipped (%3 in all)")
                .arg(shownFile, QString::number(bad - kMaxReportedLines), QString::number(bad)));
    return map;
}

Made make(const Sources &sources) {
    Made made;
    if (sources.environment) {
        const QMap<int, QString> env = parseEnvironment(*sources.environment, &made.errors);
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            made.entries.insert(it.key(), Entry{it.value(), Origin::Environment, {}, {}});
        return made;
    }
    if (!sources.file.isEmpty()) {
        const QByteArray content = readFile(sources.file, &made.fileErrors);
        made.entries = parseFile(content, sources.file, &made.fileErrors);
        made.errors = made.fileErrors;
    }
    // A device the file names keeps the file's number alone.
    QStringList named;
    for (const Entry &e : std::as_const(made.entries)) {
        if (e.device.startsWith(QLatin1Char('/'))) {
            named << e.device << identityOf(e.device, sources.devRoot).path;
            const QString node = QFileInfo(e.device).canonicalFilePath();
            if (!node.isEmpty())
                named << node;
        }
    }
    int port = 1;
    for (const QString &dev : detectDevices(sources.sysfsRoot)) {
        const QString name = stableName(dev, sources.devRoot);
        if (named.contains(dev) || named.contains(name))
            continue;
        while (port <= kMaxPort && made.entries.contains(port))
            ++port;
        if (port > kMaxPort)
            break;
        made.entries.insert(port, Entry{name, Origin::Machine, {}, {}});
    }
    return made;
}

} // namespace PortMap

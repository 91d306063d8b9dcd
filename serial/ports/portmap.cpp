/*
 * Builds and holds the map from COM numbers 1 to 32 to device texts, shared by the whole process.
 * Entries come from "COMn=device" text checked by entryPort and deviceText, and tty paths are also
 * checked against stat() and the tty driver number ranges. The map is made lazily, once, by
 * makeOnce from the system sources, under a single mutex. It is stored together with each number's
 * entry, the file errors and a DeviceIdentity. setCurrent, setCurrentEntries and portFor change it
 * afterwards. detectDevices lists candidate serial devices from sysfs in a stable order.
 */
#include "serial/ports/portmap.h"

#include "files/pathlook.h"
#include "serial/base/printable.h"
#include "serial/ports/deviceidentity.h"
#include "serial/ports/portmapsources.h"
#include "serial/ports/ttydrivers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace PortMap {

namespace {

constexpr int kMaxPort = 32;

struct TtyName {
    int rank;   // 0 built-in UART, 1 ttyUSB, 2 ttyACM, 3 anything else
    int family; // order among built-in UART families
    QString prefix;
    qlonglong number;
    QString name;
};

TtyName classify(const QString &name) {
    // The first group is lazy, so all trailing digits go to the second. "ttyUSB10" gives prefix
    // "ttyUSB" and number 10. A name with no trailing digits keeps number -1, so it sorts before
    // the numbered names with the same prefix.
    static const QRegularExpression re(QStringLiteral("^(.*?)(\\d*)$"));
    const auto m = re.match(name);
    TtyName t{3, 0, m.captured(1), -1, name};
    if (!m.captured(2).isEmpty())
        t.number = m.captured(2).toLongLong();
    static const QStringList uarts = {
        QStringLiteral("ttyS"),   QStringLiteral("ttyAMA"),  QStringLiteral("ttyO"),
        QStringLiteral("ttySAC"), QStringLiteral("ttymxc"),  QStringLiteral("ttyTHS"),
        QStringLiteral("ttyMSM"), QStringLiteral("ttyPS"),   QStringLiteral("ttySC"),
        QStringLiteral("ttyHS"),  QStringLiteral("ttyMV"),   QStringLiteral("ttySIF"),
        QStringLiteral("ttyLP"),  QStringLiteral("ttyAML"),  QStringLiteral("ttyUL"),
        QStringLiteral("ttyMFD"), QStringLiteral("ttyGS"),   QStringLiteral("ttySTM"),
        QStringLiteral("ttyFIQ"), QStringLiteral("ttyRPMSG")};
    // A listed prefix gets rank 0, with its place in the list as family, so every ttyS device
    // comes before every ttyAMA one. The whole prefix must match, so "ttySAC" is its own family
    // and not ttyS.
    const int family = int(uarts.indexOf(t.prefix));
    if (family >= 0) {
        t.rank = 0;
        t.family = family;
    } else if (t.prefix == QLatin1String("ttyUSB")) {
        t.rank = 1;
    } else if (t.prefix == QLatin1String("ttyACM")) {
        t.rank = 2;
    }
    return t;
}

bool isVirtualTerminal(const QString &name) {
    // Matches "tty", "tty0" and "tty63", but not "ttyS0", since only digits may follow "tty".
    static const QRegularExpression vt(QStringLiteral("^tty\\d*$"));
    return vt.match(name).hasMatch() || name == QLatin1String("console") ||
           name == QLatin1String("ptmx");
}

QString readSmallFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // At most 4096 bytes are read, and surrounding whitespace, such as a trailing newline, is
    // trimmed.
    return QString::fromLocal8Bit(f.read(4096)).trimmed();
}

// Bytes of an entry as a person can read them: non-UTF-8 bytes as \xNN.
QString printable(const QByteArray &bytes) {
    QString out;
    for (const char c : bytes) {
        const uchar u = uchar(c);
        // Bytes 0x20 to 0x7E are kept as they are. Every other byte, including each byte of a
        // multi-byte UTF-8 character, becomes "\x" and two lowercase hex digits; byte 0xC3 gives
        // "\xc3".
        if (u >= 0x20 && u < 0x7F)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

QMutex &mapMutex() {
    static QMutex m;
    return m;
}

std::optional<QMap<int, QString>> &storedMap() {
    // An empty optional means the map has not been made yet. A made map that happens to be empty
    // is therefore never made again.
    static std::optional<QMap<int, QString>> map;
    return map;
}

QMap<int, Entry> &storedEntries() {
    static QMap<int, Entry> entries;
    return entries;
}

QStringList &storedFileErrors() {
    static QStringList errors;
    return errors;
}

// Recorded with the map: the device each COM number stands for from then on.
QMap<int, DeviceIdentity> &storedIdentities() {
    static QMap<int, DeviceIdentity> ids;
    return ids;
}

QString &storedDevRoot() {
    static QString root = QStringLiteral("/dev");
    return root;
}

void recordIdentities(const QMap<int, QString> &map) {
    auto &ids = storedIdentities();
    // The identities are cleared and rebuilt for the whole map, so numbers dropped from the map
    // lose theirs.
    ids.clear();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        ids.insert(it.key(),
                   identityFor(DeviceAddress::fromMapText(it.value(), it.key()), storedDevRoot()));
}

} // namespace

Outcome<QString> deviceText(const QString &raw) {
    auto fail = [&raw](const QString &text) {
        return makeError(SerialErrorKind::InvalidArgument, raw, text);
    };
    const QString device = raw.trimmed();
    if (device.isEmpty())
        return fail(QStringLiteral("no device given"));
    // Loopback in any case becomes kLoopback, and network addresses become their canonical text.
    // Equal devices thus end up with equal map texts, which portFor relies on when it compares
    // them.
    if (device.compare(QLatin1String(kLoopback), Qt::CaseInsensitive) == 0)
        return QLatin1String(kLoopback);
    if (PortAddressText::hasScheme(device)) {
        const Outcome<ParsedPortAddress> parsed = PortAddressText::parse(device);
        if (!parsed)
            return fail(parsed.error().message);
        return parsed.value().address.toString();
    }
    if (device.contains(QChar(0)))
        return fail(
            QStringLiteral("device \"%1\" holds a NUL byte").arg(Printable::escaped(device)));
    if (!device.startsWith(QLatin1Char('/')))
        return fail(QStringLiteral("device \"%1\" is not an absolute path")
                        .arg(Printable::escaped(device)));
    // notAPort lets a missing path through, so a device that is plugged in later can still be
    // mapped.
    if (const QString no = notAPort(device); !no.isEmpty())
        return fail(no);
    return device;
}

Outcome<int> entryPort(const QString &raw) {
    // The pattern lets "COM0" and "COM999" through. The numeric check below refuses them with the
    // range message.
    static const QRegularExpression key(QStringLiteral("^com(\\d{1,3})$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QString entry = raw.trimmed();
    // Only the first '=' splits the entry, so the device text may contain further '=' characters.
    const qsizetype eq = entry.indexOf(QLatin1Char('='));
    auto fail = [](const QString &text) {
        return makeError(SerialErrorKind::InvalidArgument, QString(), text);
    };
    if (eq < 0)
        return fail(QStringLiteral("missing '=' (expected COMn=/dev/path, COMn=loopback "
                                   "or COMn=rfc2217://host:port)"));
    const QString name = entry.left(eq).trimmed();
    const auto m = key.match(name);
    if (!m.hasMatch())
        return fail(QStringLiteral("\"%1\" is not COM1 to COM32").arg(Printable::escaped(name)));
    const int port = m.captured(1).toInt();
    if (port < 1 || port > kMaxPort)
        return fail(QStringLiteral("port number %1 is outside 1 to 32").arg(port));
    return port;
}

Outcome<ParsedEntry> parseEntry(const QString &raw) {
    const Outcome<int> port = entryPort(raw);
    if (!port)
        return port.error();
    const QString entry = raw.trimmed();
    // entryPort has already succeeded, so the '=' is found again and mid starts just after it.
    const Outcome<QString> device = deviceText(entry.mid(entry.indexOf(QLatin1Char('=')) + 1));
    if (!device)
        return device.error();
    return ParsedEntry{port.value(), device.value()};
}

QMap<int, QString> parse(const QString &text, QStringList *errors) {
    QMap<int, QString> map;
    auto report = [errors](const QString &entry, const QString &what) {
        if (errors)
            errors->append(QStringLiteral("QARVELO_PORTS: entry \"%1\": %2")
                               .arg(Printable::escaped(entry), what));
    };
    // Commas always split entries here, so no device text in this form can contain a comma.
    const QStringList entries = text.split(QLatin1Char(','));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue; // stray or trailing comma
        // A number mapped already is refused before its device is looked at.
        const Outcome<int> key = entryPort(entry);
        if (!key) {
            report(entry, key.error().message);
        } else if (map.contains(key.value())) {
            report(
                entry,
                QStringLiteral("COM%1 is mapped twice; the first entry is used").arg(key.value()));
        } else if (const Outcome<ParsedEntry> parsed = parseEntry(entry); !parsed) {
            report(entry, parsed.error().message);
        } else {
            map.insert(parsed.value().port, parsed.value().device);
        }
    }
    return map;
}

QString notAPort(const QString &devicePath) {
    // The path may lead into a hung mount: looked at beside the caller, within a bound.
    const QString shown = Printable::escaped(devicePath);
    const PathLook::Stat look = PathLook::stat(devicePath);
    if (!look.answered)
        return PathLook::noAnswer(shown);
    if (look.error != 0)
        return {}; // not there (yet): a device that comes later is fine
    const struct stat &st = look.st;
    if (!S_ISCHR(st.st_mode))
        return QStringLiteral("%1 is not a terminal device").arg(shown);
    // The multiplexer hands out a fresh pseudo-terminal master on every open;
    // BSD-style masters (major 2) are the controlling side, not a port either.
    if ((major(st.st_rdev) == 5 && minor(st.st_rdev) == 2) || major(st.st_rdev) == 2)
        return QStringLiteral("%1 is a pseudo-terminal master, not a port").arg(shown);
    // Any other character device (a watchdog, a sound card) is refused by its
    // number: opening one can do harm before isatty() could say no.
    bool known = false;
    const std::vector<TtyDrivers::Range> ranges = TtyDrivers::endpoints(&known);
    // When the driver ranges cannot be read (known is false), this check is skipped. Any character
    // device that is not a pty master then passes.
    if (known && !TtyDrivers::isEndpoint(st.st_rdev, ranges))
        return QStringLiteral("%1 is not a terminal device").arg(shown);
    return {};
}

QMap<int, QString> parseEnvironment(const QByteArray &raw, QStringList *errors) {
    // Paths are bytes; an entry whose bytes do not survive decoding would name a
    // device that does not exist, so it is reported instead.
    QStringList kept;
    // The text is split on raw bytes before decoding. An entry is kept only if decoding it and
    // encoding it back gives the same bytes. The kept texts are joined again and handed to parse,
    // which splits them on commas once more and skips the empty ones.
    for (const QByteArray &entry : raw.split(',')) {
        const QString text = QFile::decodeName(entry);
        if (QFile::encodeName(text) == entry) {
            kept.append(text);
        } else if (errors) {
            errors->append(
                QStringLiteral("QARVELO_PORTS: entry \"%1\": the device path is not valid "
                               "in this system's encoding (use a link with a plain name)")
                    .arg(printable(entry.trimmed())));
        }
    }
    return parse(kept.join(QLatin1Char(',')), errors);
}

QStringList detectDevices(const QString &sysfsRoot) {
    const QString ttyDir = sysfsRoot + QStringLiteral("/class/tty");
    // The active console names are separated by spaces, and each of those ttys is skipped as a
    // port.
    const QStringList consoles = readSmallFile(ttyDir + QStringLiteral("/console/active"))
                                     .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QList<TtyName> found;
    const QStringList names =
        QDir(ttyDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : names) {
        if (isVirtualTerminal(name) || consoles.contains(name))
            continue;
        const QString entry = ttyDir + QLatin1Char('/') + name;
        const QFileInfo device(entry + QStringLiteral("/device"));
        // exists() follows the link and isSymLink() catches a dangling one, so either counts as a
        // device behind the tty.
        if (!device.exists() && !device.isSymLink())
            continue; // virtual: pty, console, virtual terminal
        const QString typePath = entry + QStringLiteral("/type");
        if (QFileInfo::exists(typePath) && readSmallFile(typePath) == QLatin1String("0"))
            continue; // a serial8250 slot with no UART behind it
        found.append(classify(name));
    }
    // The sort keys are, in order: rank, UART family, prefix, number, then the full name.
    // ttyUSB10, ttyS2, ttyACM0 and ttyS10 sort to ttyS2, ttyS10, ttyUSB10, ttyACM0, because
    // numbers compare as numbers.
    std::sort(found.begin(), found.end(), [](const TtyName &a, const TtyName &b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (a.family != b.family)
            return a.family < b.family;
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        if (a.number != b.number)
            return a.number < b.number;
        return a.name < b.name;
    });
    QStringList devices;
    for (const TtyName &t : found)
        devices.append(QStringLiteral("/dev/") + t.name);
    return devices;
}

namespace {

// Callers hold the map's mutex.
void store(const QMap<int, Entry> &entries) {
    QMap<int, QString> texts;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        texts.insert(it.key(), it.value().device);
    // Texts, entries and identities are replaced together under the caller's lock, so a reader
    // never sees parts of two different maps.
    storedMap() = texts;
    storedEntries() = entries;
    recordIdentities(texts);
}

void makeOnce() {
    if (storedMap())
        return;
    Sources sources = systemSources();
    // The stored root overrides the one from the sources, so a root set with setDevRoot before the
    // first read is used to make the map.
    sources.devRoot = storedDevRoot();
    const Made made = make(sources);
    store(made.entries);
    // Errors are printed to stderr once, only by the call that makes the map. File errors are kept
    // for fileErrors().
    storedFileErrors() = made.fileErrors;
    for (const QString &e : made.errors)
        std::fprintf(stderr, "%s\n", Printable::forTerminal(e).constData());
}

} // namespace

QMap<int, QString> current() {
    QMutexLocker lock(&mapMutex());
    // Each accessor makes the map on first use, so whichever one is called first pays for make().
    makeOnce();
    return *storedMap();
}

QMap<int, Entry> entries() {
    QMutexLocker lock(&mapMutex());
    makeOnce();
    return storedEntries();
}

QStringList fileErrors() {
    QMutexLocker lock(&mapMutex());
    makeOnce();
    return storedFileErrors();
}

void setCurrent(const QMap<int, QString> &newMap) {
    QMap<int, Entry> entries;
    for (auto it = newMap.cbegin(); it != newMap.cend(); ++it)
        entries.insert(it.key(), Entry{it.value(), Origin::Environment, {}, {}});
    setCurrentEntries(entries);
}

void setCurrentEntries(const QMap<int, Entry> &newMap) {
    QMutexLocker lock(&mapMutex());
    store(newMap);
    // File errors belong to the map made from the sources, so a map set here has none.
    storedFileErrors().clear();
}

QString originName(Origin origin) {
    switch (origin) {
    case Origin::Environment:
        return QStringLiteral("environment");
    case Origin::File:
        return QStringLiteral("file");
    case Origin::Machine:
        return QStringLiteral("machine");
    case Origin::CommandLine:
        break;
    }
    return QStringLiteral("command line");
}

// Returns the COM number that already stands for the device, or adds the device at the lowest free
// number not in skip. A tty is checked by notAPort before the lock is taken. Entries in skip are
// never matched or used. A non-path text matches by text. A path matches by exact text, by the
// recorded identity, or by resolving to the same canonical node.
Outcome<int> portFor(const QString &device, const QSet<int> &skip) {
    const DeviceAddress address = DeviceAddress::fromMapText(device, 0);
    if (address.kind == DeviceAddress::Kind::Tty) {
        if (const QString no = notAPort(device); !no.isEmpty())
            return makeError(SerialErrorKind::NotATty, device, no);
    }
    QMutexLocker lock(&mapMutex());
    makeOnce();
    const QString root = storedDevRoot();
    const DeviceIdentity id = identityFor(address, root);
    // canonicalFilePath is empty for a missing device. The match below skips an empty node, so two
    // missing paths do not match through it.
    const QString node = QFileInfo(device).canonicalFilePath();
    const QMap<int, Entry> &entries = storedEntries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (skip.contains(it.key()))
            continue;
        const QString &mapped = it.value().device;
        // Non-path mapped texts compare without regard to case, so "LOOPBACK" finds a "loopback"
        // entry.
        if (mapped.compare(device, Qt::CaseInsensitive) == 0 && !mapped.startsWith(u'/'))
            return it.key(); // loopback, network: their canonical texts
        // A tty never matches a loopback or network entry. A device that is not a tty goes no
        // further than the text match above.
        if (address.kind != DeviceAddress::Kind::Tty || !mapped.startsWith(u'/'))
            continue;
        if (mapped == device || storedIdentities().value(it.key()) == id ||
            (!node.isEmpty() && QFileInfo(mapped).canonicalFilePath() == node))
            return it.key();
    }
    // The lowest free number wins: with COM1 and COM3 mapped and skip {2}, the device becomes
    // COM4.
    for (int port = 1; port <= kMaxPort; ++port) {
        if (entries.contains(port) || skip.contains(port))
            continue;
        // The others keep the identities recorded when the map was made.
        storedEntries().insert(port, Entry{device, Origin::CommandLine, {}, {}});
        storedMap()->insert(port, device);
        storedIdentities().insert(port,
                                  identityFor(DeviceAddress::fromMapText(device, port), root));
        return port;
    }
    return makeError(SerialErrorKind::NoSuchPort, device,
                     QStringLiteral("all of COM1 to COM32 are taken"));
}

void setDevRoot(const QString &devRoot) {
    QMutexLocker lock(&mapMutex());
    // Only maps made or numbers added after this use the new root. Identities already recorded
    // keep the old one.
    storedDevRoot() = devRoot;
}

QString devRoot() {
    QMutexLocker lock(&mapMutex());
    return storedDevRoot();
}

QString stableName(const QString &device, const QString &devRoot) {
    const DeviceIdentity id = identityOf(device, devRoot);
    // Only a by-id identity replaces the name. A by-path or plain path identity gives the device
    // back unchanged.
    return id.kind == DeviceIdentity::Kind::ById ? id.path : device;
}

DeviceIdentity identityFor(const DeviceAddress &address, const QString &devRoot) {
    if (address.kind == DeviceAddress::Kind::Tty)
        return identityOf(address.path, devRoot);
    // Loopback, network and None addresses are their own identity, of kind Path with their text;
    // None gives an empty path.
    return {DeviceIdentity::Kind::Path, address.text()};
}

DeviceIdentity identityFor(int port) {
    // current() makes the map if needed. It takes and releases the mutex itself, so it has to run
    // before the lock below; QMutex is not recursive.
    current();
    QMutexLocker lock(&mapMutex());
    return storedIdentities().value(port);
}

QString deviceFor(int port) {
    return current().value(port);
}

DeviceAddress addressFor(int port) {
    // An unmapped port gives empty text, and so a None address.
    return DeviceAddress::fromMapText(deviceFor(port), port);
}

} // namespace PortMap

/*
 * Builds the text shown when a port will not open: the port, the device and the error's message,
 * then advice picked by the error kind. Permission failures compare the device's group, read from
 * a group file or the system database, with the user's listed membership and this process's
 * groups. Busy ports are checked for ModemManager, this very process or another named holder.
 * Missing devices get brltty advice only when they were seen moments ago and brltty runs. Every
 * lookup goes through DiagnosisSources, and deviceGroup shares the same group lookup.
 */
#include "app/opendiagnosis.h"

#include "serial/base/printable.h"
#include "serial/ownership/portholder.h"
#include "serial/ports/portprobe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct GroupEntry {
    QString name;
    QStringList members;
};

// Copies the name and members out at once, because the struct that getgrgid and fgetgrent return
// may be overwritten by the next call.
GroupEntry fromGroup(const struct group *g) {
    GroupEntry e;
    e.name = QString::fromLocal8Bit(g->gr_name);
    // gr_mem is a null-terminated array; a null gr_mem gives an empty member list.
    for (char **m = g->gr_mem; m && *m; ++m)
        e.members << QString::fromLocal8Bit(*m);
    return e;
}

// The group with this gid, from a group file or from the system's database.
std::optional<GroupEntry> findGroup(gid_t gid, const QString &groupFile) {
    if (groupFile.isEmpty()) {
        if (const struct group *g = ::getgrgid(gid))
            return fromGroup(g);
        return std::nullopt;
    }
    // The "e" mode asks glibc for close-on-exec. An unreadable file, like a gid with no entry,
    // gives nullopt.
    FILE *f = std::fopen(QFile::encodeName(groupFile).constData(), "re");
    if (!f)
        return std::nullopt;
    std::optional<GroupEntry> found;
    // The first entry with a matching gid wins; later duplicates are ignored.
    while (const struct group *g = ::fgetgrent(f)) {
        if (g->gr_gid == gid) {
            found = fromGroup(g);
            break;
        }
    }
    std::fclose(f);
    return found;
}

QString effectiveUser() {
    if (const struct passwd *pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return {};
}

QList<gid_t> ownGroups() {
    // The effective gid comes first. getgroups may list it again, which does no harm because
    // callers only use contains().
    QList<gid_t> out{::getegid()};
    // A call with size 0 returns only the count. If the second call returns a different count, the
    // supplementary groups are dropped and only the effective gid is kept.
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        QList<gid_t> more(n);
        if (::getgroups(n, more.data()) == n)
            out += more;
    }
    return out;
}

// The tty's name in sysfs: the device itself, not a by-id link to it.
QString ttyName(const QString &devicePath) {
    // canonicalFilePath is empty for a path that does not resolve; the given path's last component
    // is used then.
    const QString real = QFileInfo(devicePath).canonicalFilePath();
    return QFileInfo(real.isEmpty() ? devicePath : real).fileName();
}

// USB vendor and product id of the adapter behind a tty ("2341", "0043").
bool usbIds(const QString &sysfsRoot, const QString &tty, QString *vendor, QString *product) {
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    QString dir =
        QFileInfo(sysfsRoot + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device"))
            .canonicalFilePath();
    // Walks up from the tty's device directory, stopping before the sysfs root itself or when
    // either path fails to resolve. The first directory with both id files decides the result,
    // even if one of them is empty.
    for (; !dir.isEmpty() && !root.isEmpty() && dir.startsWith(root) && dir != root;
         dir = QFileInfo(dir).path()) {
        QFile v(dir + QStringLiteral("/idVendor")), p(dir + QStringLiteral("/idProduct"));
        if (v.open(QIODevice::ReadOnly) && p.open(QIODevice::ReadOnly)) {
            *vendor = QString::fromLatin1(v.readAll()).trimmed();
            *product = QString::fromLatin1(p.readAll()).trimmed();
            return !vendor->isEmpty() && !product->isEmpty();
        }
    }
    return false;
}

QString permissionAdvice(const SerialError &err, const DiagnosisSources &src) {
    struct stat st {};
    const bool known =
        !err.device.isEmpty() && ::stat(QFile::encodeName(err.device).constData(), &st) == 0;
    const std::optional<GroupEntry> group =
        known ? findGroup(st.st_gid, src.groupFile) : std::nullopt;
    const QString name =
        group ? group->name : (known ? QString::number(st.st_gid) : QStringLiteral("dialout"));
    const QString user = src.userName.isEmpty() ? effectiveUser() : src.userName;
    // Only an explicit member list counts: a user whose primary group this is, but who is not
    // listed, falls through to the "join its group" advice.
    const bool listed = group && !user.isEmpty() && group->members.contains(user);
    const QList<gid_t> have = src.processGroups ? *src.processGroups : ownGroups();
    // The session lacks the gid although the group file lists the user: the membership was added
    // after login.
    if (listed && known && !have.contains(st.st_gid))
        // Group membership is read at login: joining later reaches new sessions only.
        return QStringLiteral("\nYou are in the group '%1', but this session started before "
                              "you joined it: log out and in again (or run `newgrp %1`).")
            .arg(name);
    if (listed && known)
        return QStringLiteral("\nYou are in the device's group '%1' and this session has it, "
                              "yet access is denied: check the device's mode (ls -l %2).")
            .arg(name, err.device);
    return QStringLiteral("\nYou may not use this device. Join its group '%1':\n"
                          "    sudo usermod -aG %1 $USER\n"
                          "then log out and in again.")
        .arg(name);
}

QString modemManagerAdvice(const SerialError &err, const DiagnosisSources &src) {
    QString vendor, product;
    QString match;
    // Matching on USB ids keeps the rule with the adapter whatever tty it gets. Without ids it
    // matches the kernel name, e.g. KERNEL=="ttyACM0".
    if (usbIds(src.sysfsRoot, ttyName(err.device), &vendor, &product))
        match = QStringLiteral("ATTRS{idVendor}==\"%1\", ATTRS{idProduct}==\"%2\"")
                    .arg(vendor, product);
    else
        match = QStringLiteral("KERNEL==\"%1\"").arg(ttyName(err.device));
    return QStringLiteral("\nModemManager has taken the port: it probes new serial devices as "
                          "if they were modems. Tell it to leave this adapter alone with a udev "
                          "rule, e.g. in /etc/udev/rules.d/99-serial-no-modem.rules:\n"
                          "    %1, ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
                          "then run `sudo udevadm control --reload` and plug the adapter in "
                          "again.")
        .arg(match);
}

QString brlttyAdvice() {
    return QStringLiteral("\nThe device disappeared just after it came, and brltty is running: "
                          "the braille display daemon grabs CH340 and CP210x USB-serial "
                          "adapters. If you use no braille display, remove it (sudo apt remove "
                          "brltty) or stop it claiming adapters (sudo systemctl mask "
                          "brltty-udev.service), then plug the adapter in again.");
}

// "name (pid N)" for this very process: a port one of its own windows has.
bool isThisProgram(const QString &holder) {
    // For pid 4242 this matches a holder such as "qarvelo (pid 4242)".
    return holder.endsWith(QStringLiteral("(pid %1)").arg(qint64(::getpid())));
}

// A device that was there a few seconds ago and is gone at open.
constexpr qint64 kJustSeenMs = 30 * 1000;

} // namespace

QString deviceGroup(const QString &devicePath, const QString &groupFile) {
    struct stat st {};
    // An empty path or a failed stat gives an empty name. A gid without a group entry comes back
    // as its number.
    if (devicePath.isEmpty() || ::stat(QFile::encodeName(devicePath).constData(), &st) != 0)
        return {};
    if (const std::optional<GroupEntry> g = findGroup(st.st_gid, groupFile))
        return g->name;
    return QString::number(st.st_gid);
}

QString describeOpenFailure(const QString &portName, const SerialError &err,
                            const DiagnosisSources &src) {
    // Paths and a holder's name are others' text: quoted escaped, and cut.
    const QString device =
        err.device.isEmpty() ? QStringLiteral("(no device)") : Printable::escaped(err.device);
    // e.g. "COM3 (/dev/ttyUSB0) could not be opened: Permission denied", followed by the advice
    // appended below.
    QString text = QStringLiteral("%1 (%2) could not be opened: %3")
                       .arg(portName, device,
                            err.message.isEmpty() ? QStringLiteral("unknown error")
                                                  : Printable::escaped(err.message));
    switch (err.kind) {
    case SerialErrorKind::PermissionDenied:
        text += permissionAdvice(err, src);
        break;
    case SerialErrorKind::Busy: {
        // ModemManager runs as root: its descriptors may not show, its name does.
        const bool modemManager =
            err.holder.startsWith(QLatin1String("ModemManager")) ||
            (err.holder.isEmpty() && findProcess(QStringLiteral("ModemManager"), src.procRoot));
        if (modemManager)
            text += modemManagerAdvice(err, src);
        else if (isThisProgram(err.holder))
            text += QStringLiteral("\nIt is already open in this program: use its window, or "
                                   "close that window first.");
        else if (!err.holder.isEmpty())
            text += QStringLiteral("\nThe port is in use by %1. Close that program, then open "
                                   "the port again.")
                        .arg(err.holder);
        else
            text += QStringLiteral("\nThe port is in use by another program. Close it, then "
                                   "open the port again.");
        break;
    }
    case SerialErrorKind::NotFound:
    case SerialErrorKind::Gone: {
        // A time supplied by the sources is used in place of the probe's record. A negative value
        // never leads to brltty advice.
        const qint64 seen = src.msSinceSeen ? *src.msSinceSeen : PortProbe::msSinceSeen(err.device);
        // e.g. seen 12000 ms ago, which is within 30000, with brltty running: brltty advice; seen
        // 45000 ms ago: the plain "not there" text.
        if (seen >= 0 && seen <= kJustSeenMs && findProcess(QStringLiteral("brltty"), src.procRoot))
            text += brlttyAdvice();
        else
            text += QStringLiteral("\nThe device is not there (any more). Plug it in and use "
                                   "Port/Open again.");
        break;
    }
    case SerialErrorKind::NoSuchPort:
        text += QStringLiteral("\nNo device is mapped to this port. Check QARVELO_PORTS or the "
                               "port map file (qarvelo-ports lists the map).");
        break;
    case SerialErrorKind::Network:
        text += QStringLiteral("\nCheck that the server runs and that its address is right "
                               "(qarvelo-ports lists the map), then use Port/Open again.");
        break;
    // Other kinds get only the first line, with no advice.
    default:
        break;
    }
    return text;
}

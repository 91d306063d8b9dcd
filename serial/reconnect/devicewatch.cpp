#include "serial/reconnect/devicewatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The directory itself when it exists, else its nearest existing ancestor:
// /dev/serial/by-id goes away with the last adapter and comes back with the next.
QString nearestExistingDir(QString dir) {
    while (!dir.isEmpty() && !QFileInfo(dir).isDir()) {
        const QString up = QFileInfo(dir).path();
        if (up == dir)
            return {};
        dir = up;
    }
    return dir;
}

} // namespace

DeviceWatch::DeviceWatch(QObject *parent) : QObject(parent) {}

DeviceWatch::~DeviceWatch() {
    stop();
}

bool DeviceWatch::watch(const QString &path) {
    stop();
    error_.clear();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    path_ = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DeviceWatch::readEvents);
    return arm();
}

void DeviceWatch::stop() {
    delete notifier_;
    notifier_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_); // drops every watch with it
    fd_ = -1;
    wds_.clear();
}

bool DeviceWatch::arm() {
    QStringList wanted{nearestExistingDir(QFileInfo(path_).path())};
    // A link that dangles now (its pty or node is gone) comes back when its
    // target does, as well as when the link itself is made anew.
    const QFileInfo link(path_);
    if (link.isSymLink()) {
        const QString target =
            QDir::cleanPath(QFileInfo(link.path(), link.symLinkTarget()).absoluteFilePath());
        wanted << nearestExistingDir(QFileInfo(target).path());
    }
    wanted.removeAll(QString());
    wanted.removeDuplicates();
    constexpr uint32_t mask =
        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    for (auto it = wds_.begin(); it != wds_.end();) {
        if (wanted.contains(it.key())) {
            ++it;
            continue;
        }
        ::inotify_rm_watch(fd_, it.value());
        it = wds_.erase(it);
    }
    for (const QString &dir : std::as_const(wanted)) {
        if (wds_.contains(dir))
            continue;
        const int wd = ::inotify_add_watch(fd_, QFile::encodeName(dir).constData(), mask);
        if (wd >= 0) {
            wds_.insert(dir, wd);
        } else if (errno == ENOSPC || errno == ENOMEM) {
            // The user's watches are used up: nothing would wake us for this one.
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    return true;
}

void DeviceWatch::readEvents() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EAGAIN: drained
        any = true;
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            if (ev->mask & IN_IGNORED) { // its directory is gone: the watch with it
                for (auto it = wds_.begin(); it != wds_.end(); ++it)
                    if (it.value() == ev->wd) {
                        wds_.erase(it);
                        break;
                    }
            }
            at += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    if (!any)
        return;
    const bool armed = arm(); // a directory on the way may have appeared or gone
    Q_EMIT maybeBack();
    if (!armed)
        Q_EMIT broken();
}

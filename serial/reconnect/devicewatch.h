#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;

// Wakes its owner when a device path may have come back, without polling: an
// inotify watch on the nearest existing directory of the path (and, for a
// symlink, of its target), re-armed as directories come and go. The owner
// decides by trying to open; a wake-up only means "look again".
class DeviceWatch : public QObject {
    Q_OBJECT
public:
    explicit DeviceWatch(QObject *parent = nullptr);
    ~DeviceWatch() override;

    // Starts watching for `path` (replacing any earlier watch). False when the
    // kernel gives no inotify instance or refuses a watch (other programs may
    // have used up the user's instances or watches): the reason is in
    // errorString(), and the owner has to look by itself.
    bool watch(const QString &path);
    void stop();
    bool isWatching() const { return notifier_ != nullptr; }
    // Every directory on the way is watched: wake-ups can be relied on.
    bool isComplete() const { return isWatching() && error_.isEmpty(); }
    // The directories watched now, for tests and diagnostics.
    QStringList watchedDirectories() const { return wds_.keys(); }
    QString errorString() const { return error_; }

Q_SIGNALS:
    void maybeBack();
    // A directory that came into view could not be watched (errorString()).
    void broken();

private:
    bool arm();
    void readEvents();

    int fd_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    QString path_;
    QMap<QString, int> wds_; // directory -> inotify watch descriptor
    QString error_;
};

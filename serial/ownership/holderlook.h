#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// findPortHolder() beside the caller's thread: a walk through every process's
// descriptors takes seconds on a machine with thousands of them, and must not
// stop a window meanwhile. answered() comes once, from the event loop: with
// the holder ("name (pid N)", empty when nobody holds the device), or with
// known false when the walk had not ended after boundMs (it goes on unheard).
class HolderLook : public QObject {
    Q_OBJECT
public:
    HolderLook(const QString &devicePath, int boundMs, QObject *parent,
               const QString &procRoot = QStringLiteral("/proc"));

Q_SIGNALS:
    void answered(bool known, const QString &holder);

private:
    void answer(bool known, const QString &holder);
    QTimer m_bound;
    bool m_done = false;
};

#pragma once

// Barriers for tests: instead of sleeping a while to let something happen, or
// to see that nothing more happens, run until the program's own state says
// that whatever was due has happened.

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

#include <poll.h>
#include <unistd.h>

namespace barrier {

// Runs the event loop until a call posted now to context's thread has run.
// Everything posted to that thread before it (queued signals and calls,
// notices a worker thread sent) has been delivered by then: an event loop
// handles what is posted to it in order. False after timeoutMs.
inline bool roundTrip(QObject *context, int timeoutMs = 5000) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        context, [ran] { ran->store(true); }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return ran->load(); }, timeoutMs);
}

// Runs passes of this thread's event loop (never waiting in one) until a pass
// finds nothing to do: no posted event, no timer due, no descriptor ready.
// What keeps a loop busy (a notifier on a dead descriptor, a timer of 0 ms,
// an event that posts itself again) never lets it come to rest: false after
// maxPasses.
inline bool settles(int maxPasses = 100000) {
    QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance();
    if (!d)
        return false;
    for (int i = 0; i < maxPasses; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!d->processEvents(QEventLoop::AllEvents))
            return true;
    }
    return false;
}

// The timers registered for root or any object under it, as "Class name:
// interval ms": what would wake the event loop for it later.
inline QStringList timersUnder(QObject *root) {
    QStringList found;
    QAbstractEventDispatcher *d = QAbstractEventDispatcher::instance(root->thread());
    QList<QObject *> objects = root->findChildren<QObject *>();
    objects.prepend(root);
    for (QObject *o : objects)
        for (const QAbstractEventDispatcher::TimerInfo &t : d->registeredTimers(o))
            found << QStringLiteral("%1 %2: %3 ms")
                         .arg(QLatin1String(o->metaObject()->className()), o->objectName())
                         .arg(t.interval);
    return found;
}

// The threads of this process, other than the calling one, that are running
// or ready to run (state R in /proc), as "tid name". A thread that waits for
// something (a descriptor, a lock, a signal) is asleep; one that spins on a
// dead descriptor never is, so a check that waits for this list to be empty
// fails on it, while a thread that was only just woken passes on a later look.
inline QStringList busyThreads() {
    QStringList busy;
    const QString self = QString::number(::gettid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (tid == self)
            continue;
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const qsizetype open = text.indexOf('(');
        if (close < 0 || close + 2 >= text.size())
            continue;
        if (text.at(close + 2) == 'R')
            busy << tid + u' ' + QString::fromLocal8Bit(text.mid(open + 1, close - open - 1));
    }
    return busy;
}

// Runs the event loop until fd is ready for `events` (POLLIN or POLLOUT;
// hang-up and error count as ready), woken by the descriptor itself, or until
// the deadline. True when ready.
inline bool untilReady(int fd, short events, QDeadlineTimer deadline) {
    auto ready = [&] {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 0) > 0 && p.revents != 0;
    };
    if (ready())
        return true;
    if (!QCoreApplication::instance() || !QAbstractEventDispatcher::instance()) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, int(qMax<qint64>(0, deadline.remainingTime()))) > 0;
    }
    QEventLoop loop;
    QSocketNotifier n(fd, events == POLLOUT ? QSocketNotifier::Write : QSocketNotifier::Read);
    QObject::connect(&n, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(int(qMax<qint64>(0, deadline.remainingTime())));
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ready();
}

} // namespace barrier

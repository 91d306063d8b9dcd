/*
 * Runs findPortHolder on a worker thread at nice level 10 while a single-shot timer of boundMs
 * runs. Whichever finishes first calls answer(), which emits answered() once and ignores every
 * later call. A timeout reports known false and leaves the worker running. If the worker cannot be
 * started, a zero-delay timer reports unknown from the event loop rather than from inside the
 * constructor.
 */
#include "serial/ownership/holderlook.h"

#include "serial/base/worker.h"
#include "serial/ownership/portholder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>

namespace {
constexpr int kLookNice = 10; // the walk gives way to the GUI, as the probe's does
}

HolderLook::HolderLook(const QString &devicePath, int boundMs, QObject *parent,
                       const QString &procRoot)
    : QObject(parent) {
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, [this] { answer(false, QString()); });
    m_bound.start(boundMs);
    const bool started =
        Worker::run(
            this,
            [devicePath, procRoot] {
                ::setpriority(PRIO_PROCESS, ::gettid(), kLookNice);
                return findPortHolder(devicePath, procRoot);
            },
            std::function<void(QString)>([this](const QString &who) { answer(true, who); }))
            .started();
    if (!started)
        QTimer::singleShot(0, this, [this] { answer(false, QString()); });
}

// Both the timer and the worker's result arrive here. m_done keeps the second arrival from
// emitting again.
void HolderLook::answer(bool known, const QString &holder) {
    if (m_done)
        return;
    m_done = true;
    m_bound.stop();
    Q_EMIT answered(known, holder);
}

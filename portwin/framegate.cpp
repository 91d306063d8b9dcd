/*
 * Limits the show callback to one call per frame: request() either shows at once or arms a single
 * timer for the rest of the frame.
 */
#include "portwin/framegate.h"

#include <QTimerEvent>

#include <utility>

FrameGate::FrameGate(std::function<void()> show, QObject *parent)
    : QObject(parent), m_show(std::move(show)) {}

void FrameGate::request() {
    if (m_timer.isActive())
        return;
    // A gate that has never shown counts as due; one shown 10 ms ago arms a 6 ms timer.
    const qint64 since = m_last.isValid() ? m_last.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        showNow();
    else
        m_timer.start(int(kFrameMs - since), Qt::PreciseTimer, this);
}

void FrameGate::showNow() {
    m_last.start();
    m_show();
}

void FrameGate::timerEvent(QTimerEvent *e) {
    if (e->timerId() != m_timer.timerId())
        return QObject::timerEvent(e);
    m_timer.stop();
    showNow();
}

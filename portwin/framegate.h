#pragma once

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>

#include <functional>

// Shows a changing thing at most once per display frame: a change after a
// quiet spell shows at once, later ones when the frame is due. Idle, no timer
// runs.
class FrameGate : public QObject {
public:
    static constexpr int kFrameMs = 16;
    FrameGate(std::function<void()> show, QObject *parent);
    void request();
    bool pending() const { return m_timer.isActive(); }

protected:
    void timerEvent(QTimerEvent *e) override;

private:
    void showNow();
    std::function<void()> m_show;
    QBasicTimer m_timer;
    QElapsedTimer m_last; // when it was last shown
};

#pragma once

#include <QColor>
#include <QWidget>

// A modem-line indicator: a rectangle with curved corners, opaquely filled.
class Indicator : public QWidget {
    Q_OBJECT
public:
    explicit Indicator(QWidget *parent = nullptr);
    void setFill(const QColor &c);
    // The line's state, as the fill shows it and as assistive technology
    // reads it (the accessible description: "on", "off", or "unknown" before
    // the line was first read).
    void setState(bool on, const QColor &fill);
    // A line whose state is not known (not acknowledged by a network port's
    // server): hatched, described as "unknown".
    void setUnknown(const QColor &hatch);
    bool isUnknown() const { return m_unknown; }
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_fill{255, 0, 0};
    bool m_unknown = false;
};

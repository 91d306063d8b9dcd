/*
 * Paints a modem-line indicator as a rounded rectangle, solid or hatched when unknown, and keeps
 * its accessible description matching the state it shows.
 */
#include "portwin/indicator.h"

#include <QPainter>

Indicator::Indicator(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleDescription(QStringLiteral("unknown")); // until the line is first read
}

void Indicator::setState(bool on, const QColor &fill) {
    // setFill repaints only when the colour changes, so leaving hatched mode must repaint here
    // even if the colour stays the same.
    if (m_unknown) {
        m_unknown = false;
        update();
    }
    setFill(fill);
    setAccessibleDescription(on ? QStringLiteral("on") : QStringLiteral("off"));
}

void Indicator::setUnknown(const QColor &hatch) {
    if (!m_unknown) {
        m_unknown = true;
        update();
    }
    setFill(hatch);
    setAccessibleDescription(QStringLiteral("unknown"));
}

void Indicator::setFill(const QColor &c) {
    if (c == m_fill)
        return;
    m_fill = c;
    update();
}

void Indicator::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    p.setBrush(m_unknown ? QBrush(m_fill, Qt::BDiagPattern) : QBrush(m_fill));
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A third of the shorter side: a 12 by 9 widget gives an 11 by 8 rect and 8/3 px corners.
    const qreal radius = qMin(r.width(), r.height()) / 3.0;
    p.drawRoundedRect(r, radius, radius);
}

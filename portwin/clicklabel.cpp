/*
 * A QLabel that never takes focus, reports left-button presses as clicked(), and changes its text
 * or fill colour through its palette only when the colour actually differs.
 */
#include "portwin/clicklabel.h"

#include <QMouseEvent>

ClickLabel::ClickLabel(const QString &text, QWidget *parent) : QLabel(text, parent) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(text);
}

void ClickLabel::setTextColor(const QColor &c) {
    QPalette pal = palette();
    if (pal.color(QPalette::WindowText) == c)
        return;
    pal.setColor(QPalette::WindowText, c);
    setPalette(pal);
}

void ClickLabel::setBackground(const QColor &c) {
    QPalette pal = palette();
    // The Window colour paints only with auto-fill on, so a label already filling in that colour
    // is left untouched.
    if (autoFillBackground() && pal.color(QPalette::Window) == c)
        return;
    setAutoFillBackground(true);
    pal.setColor(QPalette::Window, c);
    setPalette(pal);
}

void ClickLabel::mousePressEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton)
        Q_EMIT clicked();
    // Every button's press is accepted, so none is passed on to the parent widget.
    e->accept();
}

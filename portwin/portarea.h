#pragma once

#include <QMdiArea>

// The frame's MDI area. It keeps the toolkit's Ctrl+Tab window switching off
// the keyboard: in a port window Ctrl+Tab is a character for the line.
class PortArea : public QMdiArea {
    Q_OBJECT
public:
    using QMdiArea::QMdiArea;

protected:
    bool eventFilter(QObject *object, QEvent *event) override;
};

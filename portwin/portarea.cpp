/*
 * Sends Tab and Backtab key events to the scroll-area filter, past QMdiArea's own, which would use
 * Ctrl+Tab to switch subwindows.
 */
#include "portwin/portarea.h"

#include <QKeyEvent>

bool PortArea::eventFilter(QObject *object, QEvent *event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
            return QAbstractScrollArea::eventFilter(object, event);
    }
    return QMdiArea::eventFilter(object, event);
}

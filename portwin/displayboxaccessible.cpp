/*
 * Answers assistive technology's questions about a DisplayBox by asking the box itself. The text
 * interface covers only text(), the part on screen, in text() offsets, so character rects, hit
 * tests and selections all go through the box's own geometry and selection methods. The factory
 * hands one of these to each DisplayBox and leaves every other object alone.
 */
#include "portwin/displayboxaccessible.h"

#include "portwin/displaybox.h"

QString DisplayBoxAccessible::text(QAccessible::Text t) const {
    const auto *box = static_cast<const DisplayBox *>(widget());
    switch (t) {
    case QAccessible::Name:
        return box->accessibleName();
    case QAccessible::Value:
        // The value is the shown text only, not the history.
        return box->text();
    default:
        return QAccessibleWidget::text(t);
    }
}

QAccessible::State DisplayBoxAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    // Read-only, not editable and not focusable, matching the box.
    s.readOnly = true;
    s.multiLine = true;
    s.focusable = false;
    s.editable = false;
    return s;
}

void *DisplayBoxAccessible::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

QString DisplayBoxAccessible::text(int startOffset, int endOffset) const {
    const QString &all = static_cast<const DisplayBox *>(widget())->text();
    // An end below zero or past the text means its end, and start is kept within [0, end]. E.g.
    // (5, -1) on 20 characters gives characters 5 to 19.
    if (endOffset < 0 || endOffset > all.size())
        endOffset = int(all.size());
    startOffset = qBound(0, startOffset, endOffset);
    return all.mid(startOffset, endOffset - startOffset);
}

int DisplayBoxAccessible::characterCount() const {
    return int(static_cast<const DisplayBox *>(widget())->text().size());
}

QRect DisplayBoxAccessible::characterRect(int offset) const {
    const auto *box = static_cast<const DisplayBox *>(widget());
    const QRect r = box->characterRect(offset);
    // An empty rect, for an offset outside text(), is returned as it is.
    return r.isEmpty() ? r : r.translated(box->mapToGlobal(QPoint(0, 0)));
}

int DisplayBoxAccessible::offsetAtPoint(const QPoint &point) const {
    const auto *box = static_cast<const DisplayBox *>(widget());
    // -1 where no character is drawn at the point.
    return int(box->characterAt(box->mapFromGlobal(point)));
}

void DisplayBoxAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const {
    const auto [start, end] = static_cast<const DisplayBox *>(widget())->selectionInText();
    // Only index 0 exists, and only while the selection is non-empty; otherwise both offsets are
    // 0.
    const bool has = selectionIndex == 0 && start < end;
    *startOffset = has ? int(start) : 0;
    *endOffset = has ? int(end) : 0;
}

int DisplayBoxAccessible::selectionCount() const {
    const auto [start, end] = static_cast<const DisplayBox *>(widget())->selectionInText();
    return start < end ? 1 : 0;
}

// One selection at most: adding replaces it.
void DisplayBoxAccessible::addSelection(int startOffset, int endOffset) {
    static_cast<DisplayBox *>(widget())->setSelectionInText(startOffset, endOffset);
}

void DisplayBoxAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0)
        static_cast<DisplayBox *>(widget())->setSelectionInText(0, 0);
}

void DisplayBoxAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex == 0)
        static_cast<DisplayBox *>(widget())->setSelectionInText(startOffset, endOffset);
}

QAccessibleInterface *DisplayBoxAccessible::factory(const QString &, QObject *object) {
    if (auto *box = qobject_cast<DisplayBox *>(object))
        return new DisplayBoxAccessible(box);
    // Other objects get nullptr, so Qt builds their interfaces some other way.
    return nullptr;
}

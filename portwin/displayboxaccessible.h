/*
 * Exposes a DisplayBox to assistive technology as one accessible object that is both the widget
 * and its text interface. Offsets are those of the box's text(), with one selection at most, no
 * caret and no text attributes.
 */
#pragma once

#include <QAccessibleWidget>

// Assistive technology reads a DisplayBox as read-only multi-line text: its
// name, and its whole text through the text interface.
class DisplayBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    // The role is EditableText, while state() marks the box read-only and not editable.
    explicit DisplayBoxAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::EditableText) {}
    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType t) override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    // There is no caret: its position is 0, and setting it does nothing.
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    // Both in screen coordinates, as assistive technology asks.
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int, int) override {}
    // No attributes: an empty range at the offset.
    QString attributes(int offset, int *startOffset, int *endOffset) const override {
        *startOffset = *endOffset = offset;
        return QString();
    }

    static QAccessibleInterface *factory(const QString &className, QObject *object);
};

#pragma once

#include <QStringView>

#include <utility>

// A selection in a text whose front is cut away as new text arrives (a box's
// history). Positions are absolute: counted in the running stream of every
// character the text ever held, so a selection stays on its characters while
// they move towards the front, and is dropped once the first of them has left.
class TextSelection {
public:
    // The text now holds the stream's characters [dropped, dropped + size).
    void setWindow(qint64 dropped, qsizetype size);
    qint64 dropped() const { return dropped_; }
    qsizetype size() const { return size_; }

    // From anchor to cursor in either order, clipped to the window; empty when
    // they meet.
    void select(qint64 anchor, qint64 cursor);
    void clear() { start_ = end_ = 0; }
    bool isEmpty() const { return start_ == end_; }
    qint64 start() const { return start_; }
    qint64 end() const { return end_; } // exclusive
    // The same in offsets of the text (0 = its first character).
    qsizetype startIn() const { return qsizetype(start_ - dropped_); }
    qsizetype endIn() const { return qsizetype(end_ - dropped_); }

    // The word around offset i of a box's display text, [first, last): a run of
    // letters, digits and '_' or '.'; a whole hex group such as "<0D>" when i is
    // inside one (byte groups end words); the single character otherwise.
    static std::pair<qsizetype, qsizetype> wordAt(QStringView text, qsizetype i);

private:
    qint64 dropped_ = 0;
    qsizetype size_ = 0;
    qint64 start_ = 0;
    qint64 end_ = 0;
};

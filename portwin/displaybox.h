#pragma once

#include "portwin/framegate.h"
#include "portwin/textselection.h"

#include <QFrame>
#include <QString>
#include <QTimer>

#include <utility>

// A display-only text box: shows what the program sets, wraps at any
// character, never takes the focus, has no caret or scroll bars, and is drawn
// in the normal (not greyed) text colour. The mouse selects (drag, double-click
// a word); a right-click menu copies the selection or the whole history as
// plain text, or saves the whole history to a .txt file. No key does anything
// here: keys belong to the window.
class DisplayBox : public QFrame {
    Q_OBJECT
public:
    explicit DisplayBox(QWidget *parent = nullptr);
    // The text is the box's at once; the screen follows at most once a frame.
    // Told only this, the box drops a selection when the text changes.
    void setText(QStringView text);
    // The whole history behind the box, how many characters have left its front
    // so far (a running count), and how many of its last characters the box
    // shows (the tail display rule). A selection then stays on its characters
    // while new ones arrive, also once they have scrolled out of sight, and is
    // dropped only when they leave the history.
    void setHistory(QStringView history, qint64 dropped, int visible);
    const QString &text() const { return m_text; } // what the box shows
    // What Copy All and Save As take: the whole history when the box has one
    // (also what has scrolled out of sight), else text().
    QString allText() const;
    int columns() const;   // characters in a drawn line
    int wholeRows() const; // lines drawn without clipping
    // Where character i of text() is drawn, in the box's coordinates (below
    // the box for one that is clipped); empty for an offset outside text().
    QRect characterRect(qsizetype i) const;
    // The character of text() drawn at p (box coordinates), -1 where none is.
    qsizetype characterAt(QPoint p) const;

    QString selectedText() const;
    // Offsets in text(), [start, end); an empty selection is (0, 0).
    std::pair<qsizetype, qsizetype> selectionInText() const;
    void setSelectionInText(qsizetype start, qsizetype end);

Q_SIGNALS:
    void textAnnounced(); // assistive technology was told of the new text
    // A Save As has ended: written when why is empty, else told to the user.
    void saveEnded(const QString &why);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;

private:
    QRect textRect() const;
    qreal charWidth() const; // the font's real (fractional) advance
    int lineHeight() const;
    void announce();
    void showText(QStringView text);
    // Offset in text() of the caret position nearest p, or of the character under p.
    qsizetype offsetAt(QPoint p, bool character) const;
    qint64 shownStart() const; // absolute position of text()[0]
    void selectionChanged();
    void copy(const QString &text) const;
    void saveAll();
    void saveTo(const QString &path, const QByteArray &bytes);
    void saveFailed(const QString &why);
    QString m_text;
    QString m_history; // with setHistory(); else empty and m_text stands for it
    bool m_hasHistory = false;
    TextSelection m_sel; // absolute positions over the history
    bool m_dragging = false;
    qint64 m_anchor = 0;
    FrameGate m_paint;
    QString m_announced; // the text assistive technology was last told of
    QTimer m_announce;
};

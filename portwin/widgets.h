#pragma once

#include "portwin/textselection.h"

#include <QAccessibleWidget>
#include <QBasicTimer>
#include <QColor>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QTimer>

#include <functional>
#include <utility>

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

// A display-only text box: shows what the program sets, wraps at any
// character, never takes the focus, has no caret or scroll bars, and is drawn
// in the normal (not greyed) text colour. The mouse selects (drag, double-click
// a word); a right-click menu copies the selection or everything as plain text,
// or saves everything to a .txt file. No key does anything here: keys belong to
// the window.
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
    // What Copy All and Save As take: the history when the box has one.
    QString allText() const;
    int columns() const;   // characters in a drawn line
    int wholeRows() const; // lines drawn without clipping

    QString selectedText() const;
    // Offsets in text(), [start, end); an empty selection is (0, 0).
    std::pair<qsizetype, qsizetype> selectionInText() const;
    void setSelectionInText(qsizetype start, qsizetype end);
    // Where Save As writes: asks with a file dialog unless a test set a chooser.
    void setSavePathChooser(std::function<QString()> choose) { m_choosePath = std::move(choose); }

    // Writes text to a file as UTF-8 (".txt" added when the name has no
    // suffix), replacing it; refuses anything but a regular file. Errors name
    // the cause.
    static bool saveText(QString path, const QString &text, QString *why);

Q_SIGNALS:
    void textAnnounced(); // assistive technology was told of the new text
    void saveFailed(const QString &why);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;

private:
    QRect textRect() const;
    void announce();
    void showText(QStringView text);
    // Offset in text() of the caret position nearest p, or of the character under p.
    qsizetype offsetAt(QPoint p, bool character) const;
    qint64 shownStart() const; // absolute position of text()[0]
    void selectionChanged();
    void copy(const QString &text) const;
    void saveAll();
    QString m_text;
    QString m_history; // with setHistory(); else empty and m_text stands for it
    bool m_hasHistory = false;
    TextSelection m_sel; // absolute positions over the history
    bool m_dragging = false;
    qint64 m_anchor = 0;
    std::function<QString()> m_choosePath;
    FrameGate m_paint;
    QString m_announced; // the text assistive technology was last told of
    QTimer m_announce;
};

// Assistive technology reads a DisplayBox as read-only multi-line text: its
// name, and its whole text through the text interface.
class DisplayBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit DisplayBoxAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::EditableText) {}
    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType t) override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override {
        *startOffset = *endOffset = offset;
        return QString();
    }

    static QAccessibleInterface *factory(const QString &className, QObject *object);
};

// A label that reports clicks (the DTR/RTS labels and the activity cells).
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString &text, QWidget *parent = nullptr);
    void setTextColor(const QColor &c);
    void setBackground(const QColor &c);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *e) override;
};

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

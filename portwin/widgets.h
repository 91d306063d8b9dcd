#pragma once

#include <QAccessibleWidget>
#include <QBasicTimer>
#include <QColor>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QTimer>

#include <functional>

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
// character, never takes the focus, has no caret, selection or scroll bars,
// and is drawn in the normal (not greyed) text colour.
class DisplayBox : public QFrame {
    Q_OBJECT
public:
    explicit DisplayBox(QWidget *parent = nullptr);
    // The text is the box's at once; the screen follows at most once a frame.
    void setText(QStringView text);
    const QString &text() const { return m_text; }
    int columns() const;   // characters in a drawn line
    int wholeRows() const; // lines drawn without clipping

Q_SIGNALS:
    void textAnnounced(); // assistive technology was told of the new text

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QRect textRect() const;
    void announce();
    QString m_text;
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

    void selection(int, int *startOffset, int *endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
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

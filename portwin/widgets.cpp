/*
 * Supplies small port-window widgets. DisplayBox copies text into its buffer, then paints it as
 * fixed-width rows cut at the font's advance. Its repaints are limited by a FrameGate, and its
 * change notices to assistive technology by a single-shot timer. DisplayBoxAccessible, created
 * through a factory installed by the first box, exposes that text as read-only, multi-line text.
 * ClickLabel turns left presses into clicked(), and Indicator paints a rounded lamp that is solid
 * when its state is known and hatched when unknown, with a matching accessible description.
 */
#include "portwin/widgets.h"

#include <QAccessible>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>

DisplayBox::DisplayBox(QWidget *parent) : QFrame(parent), m_paint([this] { update(); }, this) {
    // The factory is installed once per process, by the first box made, through a function-local
    // static initializer.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&DisplayBoxAccessible::factory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Assistive technology hears of new text at most this often, however
    // fast the line runs: like the repaint, one notice for many changes.
    m_announce.setSingleShot(true);
    m_announce.setInterval(100);
    connect(&m_announce, &QTimer::timeout, this, &DisplayBox::announce);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    // Opaque painting is possible because paintEvent fills the whole contents itself, so Qt skips
    // clearing behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DisplayBox::setText(QStringView text) {
    // Equal text does nothing: no repaint and no notice.
    if (text == m_text)
        return;
    // Into the existing buffer: no allocation per chunk once it has room
    // (it detaches once after assistive technology took a copy).
    m_text.resize(text.size());
    if (!text.isEmpty())
        std::copy(text.begin(), text.end(), m_text.data());
    // One paint per frame however often the text changes.
    m_paint.request();
    // The timer starts on the first change and later changes do not restart it, so a steady stream
    // still gets a notice every 100 ms instead of waiting for a pause.
    if (!m_announce.isActive())
        m_announce.start();
}

FrameGate::FrameGate(std::function<void()> show, QObject *parent)
    : QObject(parent), m_show(std::move(show)) {}

void FrameGate::request() {
    if (m_timer.isActive())
        return;
    // With no earlier frame, enough time counts as passed. Once kFrameMs has passed, the show runs
    // now; otherwise one timer covers the rest of the frame, and requests in between return at the
    // active-timer check.
    const qint64 since = m_last.isValid() ? m_last.elapsed() : kFrameMs;
    if (since >= kFrameMs)
        showNow();
    else
        m_timer.start(int(kFrameMs - since), Qt::PreciseTimer, this);
}

void FrameGate::showNow() {
    // The time is taken before showing, so the frame interval counts from its start.
    m_last.start();
    m_show();
}

void FrameGate::timerEvent(QTimerEvent *e) {
    // Timers other than the gate's own go to the base class.
    if (e->timerId() != m_timer.timerId())
        return QObject::timerEvent(e);
    m_timer.stop();
    showNow();
}

void DisplayBox::announce() {
    // The old and new text go out in one update event. Nothing is sent when the text is the same
    // as at the last notice.
    if (m_announced == m_text)
        return;
    QAccessibleTextUpdateEvent ev(this, 0, m_announced, m_text);
    m_announced = m_text;
    QAccessible::updateAccessibility(&ev);
    Q_EMIT textAnnounced();
}

QRect DisplayBox::textRect() const {
    // One pixel inside the frame's contents on each side.
    return contentsRect().adjusted(1, 1, -1, -1);
}

int DisplayBox::columns() const {
    // Wrap where the layout's capacity assumes: at the font's real (fractional)
    // advance. A rounded-up advance wraps early and pushes the newest text
    // into a line below the box.
    const qreal cw = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('W'));
    // For example, 300 px at 7.5 px a character gives 40 columns; a zero advance gives 0.
    return cw > 0 ? qMax(0, int(textRect().width() / cw)) : 0;
}

int DisplayBox::wholeRows() const {
    // Rows are whole lines of the integer font height; a partial row at the bottom is not counted.
    const int lh = QFontMetrics(font()).height();
    return lh > 0 ? qMax(0, textRect().height() / lh) : 0;
}

void DisplayBox::paintEvent(QPaintEvent *e) {
    QFrame::paintEvent(e);
    QPainter p(this);
    const QRect r = textRect();
    // The whole contents, margin included, is filled, since the widget paints opaquely.
    p.fillRect(contentsRect(), palette().color(QPalette::Base));
    if (m_text.isEmpty())
        return;
    const QFontMetrics fm(font());
    const int columns = this->columns();
    // A box narrower than one character draws nothing.
    if (columns <= 0)
        return;
    p.setPen(palette().color(QPalette::Active, QPalette::Text));
    p.setFont(font());
    int y = r.top() + fm.ascent();
    // Text is cut into rows of exactly `columns` characters, with no word wrap, until a row would
    // start at or below the bottom: 100 characters at 40 columns give rows of 0–39, 40–79 and
    // 80–99.
    for (qsizetype i = 0; i < m_text.size() && y - fm.ascent() < r.bottom(); i += columns) {
        p.drawText(r.left(), y, m_text.mid(i, columns));
        y += fm.height();
    }
}

QString DisplayBoxAccessible::text(QAccessible::Text t) const {
    const auto *box = static_cast<const DisplayBox *>(widget());
    switch (t) {
    case QAccessible::Name:
        return box->accessibleName();
    case QAccessible::Value:
        return box->text();
    default:
        return QAccessibleWidget::text(t);
    }
}

QAccessible::State DisplayBoxAccessible::state() const {
    QAccessible::State s = QAccessibleWidget::state();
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
    // A negative or past-the-end end means the end of the text. The start is clamped between 0 and
    // that end, so a reversed range gives an empty string.
    if (endOffset < 0 || endOffset > all.size())
        endOffset = int(all.size());
    startOffset = qBound(0, startOffset, endOffset);
    return all.mid(startOffset, endOffset - startOffset);
}

int DisplayBoxAccessible::characterCount() const {
    return int(static_cast<const DisplayBox *>(widget())->text().size());
}

QAccessibleInterface *DisplayBoxAccessible::factory(const QString &, QObject *object) {
    // Only DisplayBox objects get this interface; for others nullptr is returned.
    if (auto *box = qobject_cast<DisplayBox *>(object))
        return new DisplayBoxAccessible(box);
    return nullptr;
}

ClickLabel::ClickLabel(const QString &text, QWidget *parent) : QLabel(text, parent) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(text);
}

void ClickLabel::setTextColor(const QColor &c) {
    QPalette pal = palette();
    // An unchanged colour sets no palette.
    if (pal.color(QPalette::WindowText) == c)
        return;
    pal.setColor(QPalette::WindowText, c);
    setPalette(pal);
}

void ClickLabel::setBackground(const QColor &c) {
    QPalette pal = palette();
    // Auto-fill is checked too, so the first call turns background filling on even when the
    // palette already holds that colour.
    if (autoFillBackground() && pal.color(QPalette::Window) == c)
        return;
    setAutoFillBackground(true);
    pal.setColor(QPalette::Window, c);
    setPalette(pal);
}

void ClickLabel::mousePressEvent(QMouseEvent *e) {
    // Every press is accepted so it does not reach the parent; only the left button emits.
    if (e->button() == Qt::LeftButton)
        Q_EMIT clicked();
    e->accept();
}

Indicator::Indicator(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAccessibleDescription(QStringLiteral("unknown")); // until the line is first read
}

void Indicator::setState(bool on, const QColor &fill) {
    // Leaving the unknown state repaints even when the fill is unchanged, so the hatch goes.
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
    // Unknown is drawn as diagonal hatching in the fill colour; known is solid.
    p.setBrush(m_unknown ? QBrush(m_fill, Qt::BDiagPattern) : QBrush(m_fill));
    // The half-pixel inset keeps the 1-px antialiased outline inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The corner radius is a third of the shorter side.
    const qreal radius = qMin(r.width(), r.height()) / 3.0;
    p.drawRoundedRect(r, radius, radius);
}

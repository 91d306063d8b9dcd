/*
 * Draws a read-only text that wraps at a fixed column count, keeps a mouse selection in absolute
 * positions over a history so that it stays on its characters while new text scrolls in, and
 * copies or saves that text. setText or setHistory store the text; showText then gathers repaints
 * through m_paint and accessibility notices through the 100 ms timer, and announce later tells
 * assistive technology what changed. textRect, charWidth, columns and lineHeight are the geometry
 * that painting, hit testing and DisplayBoxAccessible all share. Saving runs a file dialog, then a
 * worker that looks at the name, an optional replace question, and then a worker that writes.
 */
#include "portwin/displaybox.h"

#include "files/wholefile.h"
#include "layout/messagebox.h"
#include "layout/modal.h"
#include "portwin/display.h"
#include "portwin/displayboxaccessible.h"
#include "serial/base/worker.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>

DisplayBox::DisplayBox(QWidget *parent) : QFrame(parent), m_paint([this] { update(); }, this) {
    // The factory is installed once per process, by the first box built: a function-local static
    // runs its initialiser only once.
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
    // paintEvent fills the whole contents with the base colour itself, so Qt need not erase the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DisplayBox::setText(QStringView text) {
    if (m_hasHistory) {
        m_hasHistory = false;
        m_history.clear();
    }
    // Without the history's running count a changed text may have moved under
    // the selection: it goes.
    if (text != m_text && !m_sel.isEmpty()) {
        m_sel.clear();
        selectionChanged();
    }
    // Without a history the window is the text itself, starting at absolute position 0, so
    // absolute and text offsets coincide.
    m_sel.setWindow(0, text.size());
    showText(text);
}

void DisplayBox::setHistory(QStringView history, qint64 dropped, int visible) {
    m_hasHistory = true;
    if (history != m_history) {
        // Resizing the existing buffer and copying into it reuses its storage instead of assigning
        // a new string per chunk.
        m_history.resize(history.size());
        if (!history.isEmpty())
            std::copy(history.begin(), history.end(), m_history.data());
    }
    // had and oldStart are read before setWindow, because setWindow with an advanced dropped count
    // may drop the selection or change its start.
    const bool had = !m_sel.isEmpty();
    const qint64 oldStart = m_sel.start();
    m_sel.setWindow(dropped, m_history.size());
    const QStringView shown = DisplayText::boxTailView(m_history, visible);
    // The selection moves on the screen when the text does.
    const bool moved = had && (m_sel.isEmpty() || shown != m_text);
    showText(shown);
    // A repaint and a selection event follow only when the selection vanished, when the text under
    // it shifted, or when its start changed. An unchanged screen with an unchanged selection costs
    // nothing here.
    if (moved || (had && m_sel.start() != oldStart)) {
        update();
        selectionChanged();
    }
}

void DisplayBox::showText(QStringView text) {
    if (text == m_text)
        return;
    // Into the existing buffer: no allocation per chunk once it has room
    // (it detaches once after assistive technology took a copy).
    m_text.resize(text.size());
    if (!text.isEmpty())
        std::copy(text.begin(), text.end(), m_text.data());
    // One paint per frame however often the text changes.
    m_paint.request();
    // Only the first change after a quiet spell starts the timer; changes during its 100 ms are
    // covered by that same announce.
    if (!m_announce.isActive())
        m_announce.start();
}

QString DisplayBox::allText() const {
    return m_hasHistory ? m_history : m_text;
}

qint64 DisplayBox::shownStart() const {
    // History characters sit at absolute positions from dropped onward, and text() is their tail,
    // so its first character is at dropped + history size - text size: e.g. 100 + 2048 - 500 =
    // 1648. Without a history it is 0.
    return m_hasHistory ? m_sel.dropped() + m_history.size() - m_text.size() : 0;
}

std::pair<qsizetype, qsizetype> DisplayBox::selectionInText() const {
    if (m_sel.isEmpty())
        return {0, 0};
    const qint64 first = shownStart();
    // Clamped to text(), so a selection partly scrolled out shows only its visible part. E.g. a
    // selection [1600, 1700) with first at 1648 gives (0, 52); one lying wholly above the screen
    // clamps to an empty range and is reported as (0, 0).
    const qsizetype start = qsizetype(qBound<qint64>(0, m_sel.start() - first, m_text.size()));
    const qsizetype end = qsizetype(qBound<qint64>(0, m_sel.end() - first, m_text.size()));
    return start < end ? std::pair{start, end} : std::pair<qsizetype, qsizetype>{0, 0};
}

void DisplayBox::setSelectionInText(qsizetype start, qsizetype end) {
    const qint64 first = shownStart();
    // Offsets outside text() are clamped before they become absolute; removeSelection passes (0,
    // 0).
    m_sel.select(first + qBound<qsizetype>(0, start, m_text.size()),
                 first + qBound<qsizetype>(0, end, m_text.size()));
    update();
    selectionChanged();
}

QString DisplayBox::selectedText() const {
    if (m_sel.isEmpty())
        return QString();
    const QString &all = m_hasHistory ? m_history : m_text;
    // startIn and endIn index the string the window was set over: the history, or text() when
    // there is none.
    return all.mid(m_sel.startIn(), m_sel.endIn() - m_sel.startIn());
}

void DisplayBox::selectionChanged() {
    // The event is neither built nor sent while no assistive technology listens.
    if (!QAccessible::isActive())
        return;
    const auto [start, end] = selectionInText();
    // The offsets are text() offsets, the same ones DisplayBoxAccessible reports for the
    // selection.
    QAccessibleTextSelectionEvent ev(this, int(start), int(end));
    QAccessible::updateAccessibility(&ev);
}

qsizetype DisplayBox::offsetAt(QPoint p, bool character) const {
    const QRect r = textRect();
    const int cols = columns();
    const int lh = lineHeight();
    // Points above the text, or a box too small for one column or line, map to offset 0.
    if (cols <= 0 || lh <= 0 || m_text.isEmpty() || p.y() < r.top())
        return 0;
    const qsizetype rows = (m_text.size() + cols - 1) / cols;
    // Points below the last row are clamped to it, so a drag under the text reaches that row.
    const qsizetype row = qBound(qsizetype(0), qsizetype((p.y() - r.top()) / lh), rows - 1);
    const qreal x = qMax<qreal>(0, (p.x() - r.left()) / charWidth());
    // A character rounds down to the cell under p and stays within the line; a caret rounds to the
    // nearest boundary and may sit after the last cell. E.g. with cw 8 and x at 13 px, x is 1.625
    // cells: character gives column 1, caret gives column 2.
    const qsizetype col = qMin(character ? qsizetype(x) : qsizetype(qRound(x)),
                               qsizetype(character ? cols - 1 : cols));
    // The last row may be partial, so the offset is capped at the text's size.
    return qMin(row * cols + col, m_text.size());
}

qsizetype DisplayBox::characterAt(QPoint p) const {
    const QRect r = textRect();
    const int cols = columns();
    const int px = p.x() - r.left();
    if (cols <= 0 || p.y() < r.top() || px < 0)
        return -1;
    // The pixel's cell as characterRect() rounds the edges, ties included.
    const qreal cw = charWidth();
    // E.g. cw 7.5 and px 15: the estimate is 2; round(15) = 15 is not past px, and round(22.5) =
    // 23 is, so column 2 stays, whose rect starts at 15.
    qsizetype col = qsizetype((px + 0.5) / cw);
    if (qRound(qreal(col) * cw) > px)
        --col;
    else if (qRound(qreal(col + 1) * cw) <= px)
        ++col;
    if (col >= cols)
        return -1;
    // A row past the text gives an offset at or beyond its size, hence -1 with no separate row
    // check.
    const qsizetype i = qsizetype((p.y() - r.top()) / lineHeight()) * cols + col;
    return i < m_text.size() ? i : -1;
}

QRect DisplayBox::characterRect(qsizetype i) const {
    const int cols = columns();
    if (cols <= 0 || i < 0 || i >= m_text.size())
        return QRect();
    const QRect r = textRect();
    const qreal cw = charWidth();
    // Rounded edges, so that neighbours touch without overlapping.
    const int left = r.left() + qRound(qreal(i % cols) * cw);
    const int right = r.left() + qRound(qreal(i % cols + 1) * cw);
    // The row is i / cols without regard to the box's height, so a clipped character gets a rect
    // below the box.
    return QRect(left, r.top() + int(i / cols) * lineHeight(), right - left, lineHeight());
}

void DisplayBox::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton)
        return QFrame::mousePressEvent(e);
    // The anchor is absolute, so text arriving during the drag does not move the drag's start off
    // its character.
    m_dragging = true;
    m_anchor = shownStart() + offsetAt(e->position().toPoint(), false);
    if (!m_sel.isEmpty()) {
        m_sel.clear();
        update();
        selectionChanged();
    }
    e->accept();
}

void DisplayBox::mouseMoveEvent(QMouseEvent *e) {
    if (!m_dragging || !(e->buttons() & Qt::LeftButton))
        return QFrame::mouseMoveEvent(e);
    // Each move reselects from the anchor, in either direction; shownStart() is read again so the
    // end follows the text as it lies now.
    m_sel.select(m_anchor, shownStart() + offsetAt(e->position().toPoint(), false));
    update();
    selectionChanged();
    e->accept();
}

void DisplayBox::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton)
        return QFrame::mouseReleaseEvent(e);
    m_dragging = false;
    // The X11 habit: what is selected can be pasted with the middle button.
    QClipboard *cb = QGuiApplication::clipboard();
    // Only a clipboard with a selection mode takes it, and it owns the data handed to it.
    if (!m_sel.isEmpty() && cb->supportsSelection()) {
        auto *mime = new QMimeData;
        mime->setText(selectedText());
        cb->setMimeData(mime, QClipboard::Selection);
    }
    e->accept();
}

void DisplayBox::mouseDoubleClickEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton)
        return QFrame::mouseDoubleClickEvent(e);
    const auto [first, last] =
        TextSelection::wordAt(m_text, offsetAt(e->position().toPoint(), true));
    const qint64 at = shownStart();
    m_sel.select(at + first, at + last);
    // Moves before the release then no longer replace the word with a drag selection.
    m_dragging = false;
    update();
    selectionChanged();
    e->accept();
}

void DisplayBox::copy(const QString &text) const {
    // Plain text only: never rich text.
    auto *mime = new QMimeData;
    mime->setText(text);
    // The clipboard takes ownership of the mime data.
    QGuiApplication::clipboard()->setMimeData(mime);
}

void DisplayBox::contextMenuEvent(QContextMenuEvent *e) {
    QMenu menu(this);
    QAction *copyAction = menu.addAction(QStringLiteral("Copy"));
    copyAction->setStatusTip(QStringLiteral("Copy the selected characters as plain text"));
    copyAction->setEnabled(!m_sel.isEmpty());
    connect(copyAction, &QAction::triggered, this, [this] { copy(selectedText()); });
    const QString whole = QStringLiteral("the box's whole history: its last %1 characters as the "
                                         "box shows them, also those scrolled out of sight")
                              .arg(DisplayText::kHistoryLimit);
    QAction *copyAll = menu.addAction(QStringLiteral("Copy All"));
    copyAll->setStatusTip(QStringLiteral("Copy %1, as plain text").arg(whole));
    copyAll->setEnabled(!allText().isEmpty());
    connect(copyAll, &QAction::triggered, this, [this] { copy(allText()); });
    QAction *save = menu.addAction(QStringLiteral("Save As\u2026"));
    save->setStatusTip(QStringLiteral("Save %1, to a text file").arg(whole));
    // Save As has no enabled check: an empty text can still be saved.
    connect(save, &QAction::triggered, this, &DisplayBox::saveAll);
    menu.exec(e->globalPos());
    e->accept();
}

namespace {

// A message box over the box, answered like every dialog of the program; it
// survives the box going away while it is up.
int ask(QWidget *parent, QMessageBox::Icon icon, const QString &text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
    // The QPointer becomes null if the message box is destroyed while it is up; deleting a null
    // pointer then does nothing.
    const QPointer<MessageBox> box = new MessageBox(icon, QStringLiteral("Save As"), text, parent);
    box->setStandardButtons(buttons);
    // Where No is offered it is the default, so a stray Enter never replaces a file.
    if (buttons & QMessageBox::No)
        box->setDefaultButton(QMessageBox::No);
    const int answer = Modal::exec(box);
    delete box.data();
    return answer;
}

const QString kNoThread = QStringLiteral("no thread could be started to write it");

} // namespace

// The dialogs run here; every look at the chosen name and the write itself
// run on threads of their own, so that a hung disk never stops the window.
void DisplayBox::saveAll() {
    const QByteArray bytes = allText().toUtf8(); // as it was when the user asked
    QString chosen;
    {
        const QPointer<QFileDialog> dlg = new QFileDialog(this, QStringLiteral("Save As"));
        dlg->setOption(QFileDialog::DontUseNativeDialog);
        dlg->setOption(QFileDialog::DontConfirmOverwrite); // asked once the name is looked at
        dlg->setAcceptMode(QFileDialog::AcceptSave);
        dlg->setNameFilter(QStringLiteral("Text files (*.txt)"));
        // dlg is checked again after exec, since the dialog may have been destroyed while it ran.
        if (Modal::exec(dlg) == QDialog::Accepted && dlg && !dlg->selectedFiles().isEmpty())
            chosen = dlg->selectedFiles().constFirst();
        delete dlg.data();
    }
    if (chosen.isEmpty())
        return;
    // Runs with the worker's answer. bytes is captured by value, so the text saved is the one
    // taken when the user asked, even if more arrived since.
    const auto looked = [this, bytes](const Outcome<UserFile::SaveTarget> &target) {
        if (!target) {
            saveFailed(target.error().message);
            return;
        }
        const UserFile::SaveTarget &t = target.value();
        // alive is taken before ask(), because the box may be destroyed while the question is up
        // and must not be used after that.
        const QPointer<DisplayBox> alive(this);
        if (t.exists && ask(this, QMessageBox::Question,
                            QStringLiteral("%1 already exists.\nDo you want to replace it?")
                                .arg(QDir::toNativeSeparators(t.path)),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            if (alive)
                Q_EMIT saveEnded(QStringLiteral("not replaced"));
            return;
        }
        if (alive)
            saveTo(t.path, bytes);
    };
    // If no thread starts, the user is told at once instead of waiting for an answer that would
    // never come.
    if (!Worker::run(
             this, [chosen] { return UserFile::saveTarget(chosen, QStringLiteral(".txt")); },
             std::function<void(Outcome<UserFile::SaveTarget>)>(looked))
             .started())
        saveFailed(kNoThread);
}

void DisplayBox::saveTo(const QString &path, const QByteArray &bytes) {
    const auto written = [this](const Outcome<void> &done) {
        if (done)
            Q_EMIT saveEnded(QString());
        else
            saveFailed(done.error().message);
    };
    // path and bytes are captured by value, so the task needs nothing from the box while it
    // writes.
    if (!Worker::run(
             this, [path, bytes] { return UserFile::replaceContent(path, bytes); },
             std::function<void(Outcome<void>)>(written))
             .started())
        saveFailed(kNoThread);
}

void DisplayBox::saveFailed(const QString &why) {
    // The warning is modal and the box may go while it is up, hence the check before emitting.
    const QPointer<DisplayBox> alive(this);
    ask(this, QMessageBox::Warning, QStringLiteral("The text was not saved: %1.").arg(why));
    if (alive)
        Q_EMIT saveEnded(why);
}

void DisplayBox::announce() {
    if (m_announced == m_text)
        return;
    // The event reports the change from offset 0: the last announced text replaced by the current
    // one.
    QAccessibleTextUpdateEvent ev(this, 0, m_announced, m_text);
    m_announced = m_text;
    QAccessible::updateAccessibility(&ev);
    Q_EMIT textAnnounced();
}

QRect DisplayBox::textRect() const {
    // A one-pixel margin inside the frame's contents on every side.
    return contentsRect().adjusted(1, 1, -1, -1);
}

// Wrap where the layout's capacity assumes: at the font's real (fractional)
// advance. A rounded-up advance wraps early and pushes the newest text into a
// line below the box.
qreal DisplayBox::charWidth() const {
    return QFontMetricsF(font()).horizontalAdvance(QLatin1Char('W'));
}

int DisplayBox::lineHeight() const {
    return QFontMetrics(font()).height();
}

int DisplayBox::columns() const {
    const qreal cw = charWidth();
    // Whole characters only: e.g. 300 px at 7.2 px per character gives 41 columns.
    return cw > 0 ? qMax(0, int(textRect().width() / cw)) : 0;
}

int DisplayBox::wholeRows() const {
    const int lh = lineHeight();
    return lh > 0 ? qMax(0, textRect().height() / lh) : 0;
}

void DisplayBox::paintEvent(QPaintEvent *e) {
    QFrame::paintEvent(e);
    QPainter p(this);
    const QRect r = textRect();
    p.fillRect(contentsRect(), palette().color(QPalette::Base));
    if (m_text.isEmpty())
        return;
    const QFontMetrics fm(font());
    const int columns = this->columns();
    if (columns <= 0)
        return;
    p.setPen(palette().color(QPalette::Active, QPalette::Text));
    p.setFont(font());
    const auto [selStart, selEnd] = selectionInText();
    const qreal cw = charWidth();
    int y = r.top() + fm.ascent();
    // Lines are drawn while their top is above the text area's bottom, so the last one may be cut
    // off and none past it is drawn.
    for (qsizetype i = 0; i < m_text.size() && y - fm.ascent() < r.bottom(); i += columns) {
        const QString line = m_text.mid(i, columns);
        p.drawText(r.left(), y, line);
        // a and b are the selection's part within this line, as offsets into it; a >= b means none
        // of it is here.
        const qsizetype a = qMax(selStart, i) - i;
        const qsizetype b = qMin(selEnd, i + line.size()) - i;
        if (a < b) { // the selected part again, in the highlight colours
            const QRectF band(r.left() + a * cw, y - fm.ascent(), (b - a) * cw, fm.height());
            p.fillRect(band, palette().color(QPalette::Active, QPalette::Highlight));
            p.setPen(palette().color(QPalette::Active, QPalette::HighlightedText));
            p.drawText(QPointF(r.left() + a * cw, y), line.mid(a, b - a));
            p.setPen(palette().color(QPalette::Active, QPalette::Text));
        }
        y += fm.height();
    }
}

/*
 * Shows a MonitorSession as a window: a label of modem-line lamps per side, byte counters, a list
 * view over a MonitorRowModel and a notice once old rows are let go. Row and count signals only
 * mark the window dirty and start a 16 ms single-shot timer; frame() then syncs the model and
 * refreshes the labels, so a rapid stream of bursts costs one update per frame. The window takes
 * the session as a child and owns a MonitorCapture whose opened, refused and failed signals drive
 * the checkable capture item. The Port, Window and Help items are passed on to the PortWindowHost.
 */
#include "monitor/monitorwindow.h"

#include "capture/captureformat.h"
#include "layout/modal.h"
#include "monitor/monitorcapture.h"
#include "monitor/monitorrowmodel.h"
#include "portwin/portwindowhost.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

const QList<CaptureFormat::Choice> &formats() {
    // Built once and shared by the save dialog, the name-based filter matching and decide().
    static const QList<CaptureFormat::Choice> c = CaptureFormat::choices(
        QStringLiteral("Raw bytes, one file a side (*.bin)"), CaptureWriter::Format::BurstLog);
    return c;
}

// Gives words such as "DCD on" for the accessible text of a line label.
QString onOff(const char *name, bool on) {
    return QStringLiteral("%1 %2").arg(QLatin1String(name),
                                       on ? QStringLiteral("on") : QStringLiteral("off"));
}

} // namespace

MonitorWindow::MonitorWindow(MonitorSession *session, PortWindowHost *host, QWidget *parent)
    : QWidget(parent), session_(session), host_(host), capture_(new MonitorCapture(session, this)),
      model_(new MonitorRowModel(&session->rows(), this)), view_(new QListView(this)),
      counts_(new QLabel(this)), dropped_(new QLabel(this)) {
    // As a child, the session lives and is deleted with this window.
    session_->setParent(this);
    setObjectName(QStringLiteral("MonitorWindow"));
    setWindowTitle(QStringLiteral("Monitor - %1 / %2")
                       .arg(session_->portName(SideA), session_->portName(SideB)));
    view_->setObjectName(QStringLiteral("rows"));
    view_->setModel(model_);
    view_->setUniformItemSizes(true); // 100,000 rows lay out at once
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setAccessibleName(QStringLiteral("Conversation"));
    QFont mono(QStringLiteral("Liberation Mono"));
    mono.setPointSizeF(9.75);
    view_->setFont(mono);
    // ActionsContextMenu shows the view's own actions, so the Copy action added to the view also
    // appears on its right-click menu.
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);

    auto *top = new QVBoxLayout(this);
    for (int side : {SideA, SideB}) {
        lines_[side] = new QLabel(this);
        lines_[side]->setObjectName(side == SideA ? QStringLiteral("linesA")
                                                  : QStringLiteral("linesB"));
        lines_[side]->setTextFormat(Qt::RichText);
        top->addWidget(lines_[side]);
        // Each label exists before showLines() fills it; linesChanged is connected only after both
        // are made.
        showLines(side);
    }
    counts_->setObjectName(QStringLiteral("counts"));
    dropped_->setObjectName(QStringLiteral("dropped"));
    top->addWidget(counts_);
    top->addWidget(view_, 1);
    top->addWidget(dropped_);
    // Hidden until frame() first finds rows that were let go.
    dropped_->hide();
    showCounts();
    buildMenus();

    // A running timer is not restarted, so a steady stream still updates every 16 ms instead of
    // being put off.
    connect(session_, &MonitorSession::rowsAdded, this, [this] {
        dirty_ = true;
        if (!frameTimer_.isActive())
            frameTimer_.start();
    });
    connect(session_, &MonitorSession::countsChanged, this, [this] {
        dirty_ = true;
        if (!frameTimer_.isActive())
            frameTimer_.start();
    });
    // Line changes update the lamps at once, outside the frame throttle.
    connect(session_, &MonitorSession::linesChanged, this, &MonitorWindow::showLines);
    frameTimer_.setInterval(16); // about once a frame
    frameTimer_.setSingleShot(true);
    connect(&frameTimer_, &QTimer::timeout, this, &MonitorWindow::frame);
    connect(capture_, &MonitorCapture::opened, this, &MonitorWindow::captureOpened);
    connect(capture_, &MonitorCapture::refused, this, &MonitorWindow::captureRefused);
    connect(capture_, &MonitorCapture::failed, this, &MonitorWindow::captureFailed);
    frame();
}

MonitorWindow::~MonitorWindow() {
    delete capture_; // its files finish before the session goes
    capture_ = nullptr;
    // close() flushes the open burst and releases both ports before the session, a child, is
    // deleted.
    session_->close();
}

void MonitorWindow::buildMenus() {
    // Each action gets an object name so it can be found by name; the slot may be a lambda or a
    // member function pointer.
    auto item = [this](QMenu *menu, const char *name, const QString &caption, auto slot) {
        QAction *a = menu->addAction(caption);
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    auto *port = new QMenu(QStringLiteral("&Port"), this);
    port->setObjectName(QStringLiteral("mnuFile"));
    item(port, "mnuFileOpen", QStringLiteral("&Open"), [this] { host_->mnuFileOpen_Click(); });
    port->addSeparator();
    item(port, "mnuPortMonitor", QStringLiteral("&Monitor…"),
         [this] { host_->mnuPortMonitor_Click(); });
    port->addSeparator();
    item(port, "mnuFileExit", QStringLiteral("E&xit"), [this] { host_->mnuFileExit_Click(); });

    auto *window = new QMenu(QStringLiteral("&Window"), this);
    window->setObjectName(QStringLiteral("mnuWindow"));
    item(window, "mnuWindowCascade", QStringLiteral("Cascade"), [this] { host_->arrange(0); });
    item(window, "mnuWindowTileHorizontal", QStringLiteral("Tile Horizontal"),
         [this] { host_->arrange(1); });
    item(window, "mnuWindowTileVertical", QStringLiteral("Tile Vertical"),
         [this] { host_->arrange(2); });

    auto *options = new QMenu(QStringLiteral("&Options"), this);
    options->setObjectName(QStringLiteral("mnuOptions"));
    captureAction_ = item(options, "mnuOptionsCapture", QStringLiteral("Capture to File…"),
                          &MonitorWindow::chooseCapture);
    // Checkable, but its check state is set from the capture's signals rather than by the click
    // itself.
    captureAction_->setCheckable(true);
    QAction *copy =
        item(options, "mnuMonitorCopy", QStringLiteral("&Copy"), &MonitorWindow::copyRows);
    view_->addAction(copy);

    auto *help = new QMenu(QStringLiteral("&Help"), this);
    help->setObjectName(QStringLiteral("mnuHelp"));
    item(help, "mnuHelpAbout", QStringLiteral("&About"), [this] { host_->mnuHelpAbout_Click(); });
    menus_ = {port, window, options, help};
}

void MonitorWindow::frame() {
    // Runs only when a signal marked something changed since the last frame.
    if (!dirty_)
        return;
    dirty_ = false;
    QScrollBar *bar = view_->verticalScrollBar();
    // Read before sync: a view at the bottom follows new rows, otherwise the reader's place is
    // kept.
    const bool atBottom = bar->value() >= bar->maximum();
    model_->sync();
    if (atBottom)
        view_->scrollToBottom();
    // dropped() only grows, so once shown the notice stays.
    const qint64 dropped = session_->rows().dropped();
    if (dropped > 0) {
        dropped_->setText(QStringLiteral("%1 older rows were let go (the newest %2 are kept).")
                              .arg(dropped)
                              .arg(MonitorRows::kLimit));
        dropped_->show();
    }
    showCounts();
}

// The plain-text form of showLines(), set as the label's accessible name; DTR and RTS appear only
// in Bridge, where the session drives them.
QString MonitorWindow::linesText(int side) const {
    const ModemLines l = session_->lines(side);
    QStringList parts{onOff("DCD", l.cd), onOff("CTS", l.cts), onOff("DSR", l.dsr)};
    if (session_->config().mode == MonitorConfig::Mode::Bridge)
        parts << onOff("DTR", l.dtr) << onOff("RTS", l.rts);
    const QString state = session_->sideState(side) == MonitorSession::SideState::Lost
                              ? QStringLiteral(" (gone, waiting for it)")
                              : QString();
    return QStringLiteral("%1 %2%3: %4")
        .arg(MonitorRows::sideText(side), session_->portName(side), state, parts.join(u", "));
}

void MonitorWindow::showLines(int side) {
    // Colour for the eye, words for everyone (and for screen readers).
    const ModemLines l = session_->lines(side);
    // Each lamp carries its name, green when on and grey when off, so the state does not rest on
    // colour alone.
    const auto lamp = [](const char *name, bool on) {
        return QStringLiteral("<span style=\"background:%1;color:%2\">&nbsp;%3&nbsp;</span> ")
            .arg(on ? QStringLiteral("#00ff00") : QStringLiteral("#808080"),
                 on ? QStringLiteral("#000000") : QStringLiteral("#ffffff"), QLatin1String(name));
    };
    QString html = QStringLiteral("<b style=\"color:%1\">%2</b> %3: ")
                       .arg(side == SideA ? QStringLiteral("#000080") : QStringLiteral("#800000"),
                            MonitorRows::sideText(side), session_->portName(side));
    html += lamp("DCD", l.cd) + lamp("CTS", l.cts) + lamp("DSR", l.dsr);
    if (session_->config().mode == MonitorConfig::Mode::Bridge)
        html += lamp("DTR", l.dtr) + lamp("RTS", l.rts);
    // Matches linesText(), which reports the same lost state in words.
    if (session_->sideState(side) == MonitorSession::SideState::Lost)
        html += QStringLiteral(" gone, waiting for it");
    lines_[side]->setText(html);
    lines_[side]->setAccessibleName(linesText(side));
}

void MonitorWindow::showCounts() {
    QString text = QStringLiteral("A: %1 bytes   B: %2 bytes")
                       .arg(session_->bytesRead(SideA))
                       .arg(session_->bytesRead(SideB));
    if (session_->config().mode == MonitorConfig::Mode::Bridge) {
        const qint64 lost = session_->notForwarded(SideA) + session_->notForwarded(SideB);
        // The not-forwarded part appears only in Bridge and only once some byte was not taken.
        if (lost > 0)
            text += QStringLiteral("   not forwarded: A %1, B %2")
                        .arg(session_->notForwarded(SideA))
                        .arg(session_->notForwarded(SideB));
    }
    counts_->setText(text);
}

void MonitorWindow::copyRows() {
    QModelIndexList picked = view_->selectionModel()->selectedRows();
    // Sorted so the rows are copied in view order, whatever order they were selected in.
    std::sort(picked.begin(), picked.end());
    QString text;
    if (picked.isEmpty()) {
        // With nothing selected everything shown is copied; an empty model gives an empty string.
        text = model_->text(0, model_->rowCount() - 1);
    } else {
        for (const QModelIndex &i : picked)
            text += model_->rowText(i.row()) + QLatin1Char('\n');
    }
    QApplication::clipboard()->setText(text);
}

void MonitorWindow::startCapture(const QString &path) {
    // Starts a capture without the dialog, with no chosen filter, so decide() works from the path
    // alone.
    const CaptureFormat::Decision d = CaptureFormat::decide(formats(), path, QString());
    // The item stays disabled until the capture reports opened, refused or failed.
    captureAction_->setEnabled(false);
    capture_->start(d.path, d.format);
}

void MonitorWindow::chooseCapture() {
    // A click while capturing stops the capture; otherwise the item stays unchecked until the
    // capture actually opens.
    if (capture_->capturing()) {
        capture_->stop();
        captureAction_->setChecked(false);
        return;
    }
    captureAction_->setChecked(false);
    QFileDialog dlg(this, QStringLiteral("Capture to File"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setOption(QFileDialog::DontConfirmOverwrite); // nothing is overwritten
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setNameFilters(CaptureFormat::filters(formats()));
    dlg.setLabelText(QFileDialog::FileName,
                     QStringLiteral("File name (an existing file is appended to):"));
    // The non-native dialog's name field is found by object name; typing a name that matches a
    // format switches the filter to it.
    if (auto *name = dlg.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        connect(name, &QLineEdit::textChanged, &dlg, [&dlg](const QString &text) {
            const auto c = CaptureFormat::byName(formats(), text);
            if (c && dlg.selectedNameFilter() != c->filter)
                dlg.selectNameFilter(c->filter);
        });
    host_->placeDialog(&dlg);
    // A cancelled dialog or an empty selection leaves the item unchecked and starts nothing.
    if (Modal::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    const CaptureFormat::Decision d = CaptureFormat::decide(
        formats(), dlg.selectedFiles().constFirst(), dlg.selectedNameFilter());
    captureAction_->setEnabled(false);
    capture_->start(d.path, d.format);
}

void MonitorWindow::captureOpened() {
    captureAction_->setEnabled(true);
    captureAction_->setChecked(true);
}

void MonitorWindow::captureRefused(const QString &path, const QString &why) {
    captureAction_->setEnabled(true);
    captureAction_->setChecked(false);
    // Each failure path re-enables and unchecks the item before warning, so a new capture can be
    // started.
    warn(QStringLiteral("Cannot capture to %1: %2.").arg(QDir::toNativeSeparators(path), why));
}

void MonitorWindow::captureFailed(const QString &why, qint64 bytesNotWritten) {
    captureAction_->setEnabled(true);
    captureAction_->setChecked(false);
    warn(QStringLiteral("The capture stopped: %1. %2 bytes were not written.")
             .arg(why, QString::number(bytesNotWritten)));
}

void MonitorWindow::warn(const QString &text) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Capture to File"), text, QMessageBox::Ok,
                    this);
    // Warnings are placed by the host like the window's other dialogs and shown modally.
    host_->placeDialog(&box);
    Modal::exec(&box);
}

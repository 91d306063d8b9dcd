// The form's controls at their designed places, and the layout that moves
// them on every resize.
#include "layout/layout.h"
#include "layout/messagebox.h"
#include "layout/modal.h"
#include "layout/twips.h"
#include "portwin/clicklabel.h"
#include "portwin/displaybox.h"
#include "portwin/filesender.h"
#include "portwin/framegate.h"
#include "portwin/indicator.h"
#include "portwin/portwindow.h"
#include "portwin/portwindowhost.h"
#include "portwin/scriptsource.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {

const QColor kLit(0, 128, 0); // activity cell lit
const QColor kWindowBackground(192, 192, 192);
const QColor kReceiveBackground(255, 255, 255);

const char *const kCellCaptions[8] = {"A", "C", "T", "I", "V", "I", "T", "Y"};

QRect px(const QRectF &twips) {
    return Twips::rect(twips.x(), twips.y(), twips.width(), twips.height());
}

} // namespace

QSize MDIChild1::sizeHint() const {
    return QSize(Twips::toPxX(6480), Twips::toPxY(4890));
}

void MDIChild1::buildControls() {
    QFont f(QStringLiteral("Courier New"));
    f.setPointSizeF(9.75);
    f.setStyleHint(QFont::Monospace);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kWindowBackground);
    setPalette(pal);
    setAutoFillBackground(true);

    Transmit = new DisplayBox(this);
    Transmit->setObjectName(QStringLiteral("Transmit"));
    Transmit->setAccessibleName(QStringLiteral("Transmit"));
    Receive = new DisplayBox(this);
    Receive->setObjectName(QStringLiteral("Receive"));
    Receive->setAccessibleName(QStringLiteral("Receive"));
    QPalette rp = Receive->palette();
    rp.setColor(QPalette::Base, kReceiveBackground);
    Receive->setPalette(rp);
    Transmit->setGeometry(Twips::rect(0, 600, 4935, 1575));
    Receive->setGeometry(Twips::rect(0, 2760, 4935, 1455));

    TransmitLabel = new ClickLabel(QStringLiteral("Transmitted Chars:"), this);
    TransmitLabel->setObjectName(QStringLiteral("TransmitLabel"));
    TransmitLabel->setGeometry(Twips::rect(0, 360, 2295, 255));
    ReceivedLabel = new ClickLabel(QStringLiteral("Received Chars:"), this);
    ReceivedLabel->setObjectName(QStringLiteral("ReceivedLabel"));
    ReceivedLabel->setGeometry(Twips::rect(0, 2520, 1935, 255));

    for (int k = 0; k < 8; ++k) {
        const QString cap = QLatin1String(kCellCaptions[k]);
        TX[k] = new ClickLabel(cap, this);
        TX[k]->setObjectName(QStringLiteral("TX%1").arg(k + 1));
        TX[k]->setAccessibleName(QStringLiteral("Transmit activity %1").arg(k + 1));
        TX[k]->setGeometry(Twips::rect(2880 + 120 * k, 360, 135, 255));
        RX[k] = new ClickLabel(cap, this);
        RX[k]->setObjectName(QStringLiteral("RX%1").arg(k + 1));
        RX[k]->setAccessibleName(QStringLiteral("Receive activity %1").arg(k + 1));
        RX[k]->setGeometry(Twips::rect(2880 + 120 * k, 2520, 135, 255));
    }
    m_rows = new FrameGate(
        [this] {
            showRow(TX, state().txLight);
            showRow(RX, state().rxLight);
        },
        this);
    TX[0]->setBackground(kWindowBackground);
    TX[7]->setBackground(kWindowBackground);
    // The cells overlap the boxes' top edge; the boxes lie above them.
    Transmit->raise();
    Receive->raise();
    connect(TX[0], &ClickLabel::clicked, this, [this] {
        m_session->restartLight(true);
        showRow(TX, state().txLight);
    });
    connect(RX[0], &ClickLabel::clicked, this, [this] {
        m_session->restartLight(false);
        showRow(RX, state().rxLight);
    });

    struct LineDef {
        ModemLine line;
        const char *name;
        const char *caption;
        const char *indicatorName;
        int labelWidth, indicatorWidth;
    };
    const LineDef defs[] = {
        {ModemLine::DCD, "CD", "DCD", "DCDIndicator", 375, 345},
        {ModemLine::CTS, "CTS", "CTS", "CTSIndicator", 495, 345},
        {ModemLine::DSR, "DSR", "DSR", "DSRIndicator", 495, 345},
        {ModemLine::RTS, "cRTS", "RTS", "RTSIndicator", 495, 350},
        {ModemLine::DTR, "cDTR", "DTR", "DTRIndicator", 495, 345},
    };
    for (const LineDef &d : defs) {
        auto *lbl = new ClickLabel(QLatin1String(d.caption), this);
        lbl->setObjectName(QLatin1String(d.name));
        lbl->resize(Twips::toPxX(d.labelWidth), Twips::toPxY(255));
        auto *ind = new Indicator(this);
        ind->setObjectName(QLatin1String(d.indicatorName));
        ind->setAccessibleName(QLatin1String(d.caption) + QStringLiteral(" indicator"));
        ind->resize(Twips::toPxX(d.indicatorWidth), Twips::toPxY(135));
        m_labels[int(d.line)] = lbl;
        m_indicators[int(d.line)] = ind;
    }
    // A label click is exactly the menu item's toggle, check mark included.
    connect(m_labels[int(ModemLine::DTR)], &ClickLabel::clicked, this,
            [this] { action("DTR")->trigger(); });
    connect(m_labels[int(ModemLine::RTS)], &ClickLabel::clicked, this,
            [this] { action("RTS")->trigger(); });

    DivideLine = new QFrame(this);
    DivideLine->setObjectName(QStringLiteral("DivideLine"));
    DivideLine->setFrameShape(QFrame::VLine);
    DivideLine->setFrameShadow(QFrame::Plain);
}

void MDIChild1::showRow(const std::array<ClickLabel *, 8> &cells, const ActivityRow &row) {
    const QColor unlit = palette().color(QPalette::Window);
    for (int k = 1; k <= 8; ++k)
        if (row.isLit(k) || cells[k - 1]->autoFillBackground())
            cells[k - 1]->setBackground(row.isLit(k) ? kLit : unlit);
}

void MDIChild1::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    Form_Resize();
}

void MDIChild1::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    Form_Resize();
}

void MDIChild1::Form_Resize() {
    QWidget *frame = parentWidget() ? parentWidget() : this; // the MDI subwindow
    if (frame->isMinimized())
        return;
    const double tx = Twips::perPixelX(), ty = Twips::perPixelY();
    const int minW = Twips::toPxX(400 * tx), minH = Twips::toPxY(165 * ty);
    if (!frame->isMaximized() && (frame->width() < minW || frame->height() < minH)) {
        frame->resize(qMax(frame->width(), minW), qMax(frame->height(), minH)); // lays out again
        return;
    }
    LayoutInput in;
    // The layout takes the outer size and subtracts a frame of 27 by 8 pixels;
    // hand it the client area this window really has (a maximised sub-window
    // has no frame at all) plus that frame.
    in.W = width() * tx + std::nearbyint(8 * tx);
    in.H = height() * ty + std::nearbyint(27 * ty);
    in.px = tx;
    in.py = ty;
    // One line height for the layout and the boxes: the whole pixels the
    // boxes draw their lines apart, not the font's fractional height.
    in.TW = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('W')) * tx;
    in.TH = QFontMetrics(font()).height() * ty;
    const PortWindowLayout L = computePortWindowLayout(in);
    Transmit->setGeometry(px(L.Transmit));
    Receive->setGeometry(px(L.Receive));
    TransmitLabel->move(px(L.TransmitLabel).topLeft());
    ReceivedLabel->move(px(L.ReceivedLabel).topLeft());
    for (int k = 0; k < 8; ++k) {
        TX[k]->move(px(L.TX[k]).topLeft());
        RX[k]->move(px(L.RX[k]).topLeft());
    }
    const std::pair<ModemLine, std::pair<QRectF, QRectF>> group[] = {
        {ModemLine::DTR, {L.cDTR, L.DTRIndicator}},
        {ModemLine::RTS, {L.cRTS, L.RTSIndicator}},
        {ModemLine::DSR, {L.DSR, L.DSRIndicator}},
        {ModemLine::CTS, {L.CTS, L.CTSIndicator}},
        {ModemLine::DCD, {L.CD, L.DCDIndicator}}};
    for (const auto &[line, rects] : group) {
        m_labels[int(line)]->move(px(rects.first).topLeft());
        m_indicators[int(line)]->move(px(rects.second).topLeft());
    }
    const QPoint top(Twips::toPxX(L.DivideLine.x1()), Twips::toPxY(L.DivideLine.y1()));
    const int bottom = Twips::toPxY(L.DivideLine.y2());
    DivideLine->setGeometry(top.x() - 1, top.y(), 3, std::max(1, bottom - top.y()));

    if (m_session->setRxVisible(L.nRxVisible))
        showRx();
    if (m_session->setTxVisible(L.nTxVisible))
        showTx();
}

void MDIChild1::syncPortItems() {
    const auto sync = [this](const char *name, const QString &why) {
        QAction *a = action(name);
        a->setEnabled(why.isEmpty());
        a->setStatusTip(why);
        a->setToolTip(why); // the frame has no status bar: the reason shows on hover
    };
    sync("mnuOptionsBreak", m_session->breakUnavailable());
    const QString noSend = m_session->sendUnavailable();
    sync("mnuOptionsSendFile", noSend);
    sync("mnuOptionsSendBytes", noSend);
}

void MDIChild1::mnuOptionsBreak_Click() {
    SerialError err;
    if (!m_session->sendBreak(&err))
        warn(QStringLiteral("Send Break"),
             QStringLiteral("No break was sent: %1.").arg(err.message));
    syncPortItems();
}

void MDIChild1::mnuOptionsCapture_Click() {
    QAction *a = action("mnuOptionsCapture");
    if (m_capture->capturing()) { // the checked item again: stop
        m_capture->stop();
        a->setChecked(false);
        return;
    }
    a->setChecked(false); // until a file is open
    const QString logFilter = QStringLiteral("Text log (*.log)");
    const QString rawFilter = QStringLiteral("Raw received bytes (*.bin)");
    // A name ending in .log or .bin says which, whatever filter is selected;
    // the filter follows such a name as it is typed.
    const auto rawByName = [](const QString &name) -> std::optional<bool> {
        if (name.endsWith(QLatin1String(".bin")))
            return true;
        if (name.endsWith(QLatin1String(".log")))
            return false;
        return std::nullopt;
    };
    QFileDialog dlg(dialogParent(), QStringLiteral("Capture to File"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);  // the label below must show
    dlg.setOption(QFileDialog::DontConfirmOverwrite); // nothing is overwritten
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setNameFilters({logFilter, rawFilter});
    dlg.setLabelText(QFileDialog::FileName,
                     QStringLiteral("File name (an existing file is appended to):"));
    if (auto *name = dlg.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        connect(name, &QLineEdit::textChanged, &dlg, [&](const QString &text) {
            const std::optional<bool> raw = rawByName(text);
            const QString filter = raw && *raw ? rawFilter : logFilter;
            if (raw && dlg.selectedNameFilter() != filter)
                dlg.selectNameFilter(filter);
        });
    if (execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    QString path = dlg.selectedFiles().constFirst();
    const bool raw = rawByName(path).value_or(dlg.selectedNameFilter() == rawFilter);
    if (QFileInfo(path).suffix().isEmpty())
        path += raw ? QStringLiteral(".bin") : QStringLiteral(".log");
    // Opened beside the window (a hung disk must not freeze it): greyed until
    // the file is open or refused.
    a->setEnabled(false);
    m_capture->start(path, raw ? CaptureWriter::Format::Raw : CaptureWriter::Format::Log);
}

void MDIChild1::captureOpened() {
    QAction *a = action("mnuOptionsCapture");
    a->setEnabled(true);
    a->setChecked(true);
}

void MDIChild1::captureRefused(const QString &path, const QString &why) {
    QAction *a = action("mnuOptionsCapture");
    a->setEnabled(true);
    a->setChecked(false);
    warn(QStringLiteral("Capture to File"),
         QStringLiteral("Cannot capture to %1: %2.").arg(QDir::toNativeSeparators(path), why));
}

void MDIChild1::captureFailed(const QString &why, qint64 bytesNotWritten) {
    QAction *a = action("mnuOptionsCapture");
    a->setEnabled(true);
    a->setChecked(false);
    m_capture->stop();
    warn(QStringLiteral("Capture to File"),
         QStringLiteral("The capture stopped: %1. %2 bytes were not written.")
             .arg(why, QString::number(bytesNotWritten)));
}

void MDIChild1::mnuOptionsSendFile_Click() {
    if (m_session->keyHolder()) { // a file is being sent already
        beep();
        return;
    }
    if (m_script && m_script->running()) { // a script and a file send exclude each other
        beep();
        warn(QStringLiteral("Send File"),
             QStringLiteral("Cannot send a file: %1.").arg(m_script->activity()));
        return;
    }
    QFileDialog dlg(dialogParent(), QStringLiteral("Send File"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    if (execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    const QString path = dlg.selectedFiles().constFirst();
    auto *sender = new FileSender(m_session, m_session);
    QString why;
    if (!sender->start(path, &why)) {
        delete sender;
        warn(QStringLiteral("Send File"),
             QStringLiteral("Cannot send %1: %2.").arg(QDir::toNativeSeparators(path), why));
        return;
    }
    m_fileSender = sender;
    connect(sender, &FileSender::ended, this, &MDIChild1::fileEnded);
    // Non-modal: the window goes on showing what comes back.
    m_fileProgress = new QProgressDialog(
        QStringLiteral("opening %1").arg(QFileInfo(path).fileName()), QStringLiteral("Cancel"), 0,
        1000, this);
    // Named after its port, as the Script and Send Bytes windows are: two
    // sends in two windows are told apart.
    m_fileProgress->setWindowTitle(QStringLiteral("Send File - ") + portName());
    m_fileProgress->setObjectName(QStringLiteral("sendFileProgress"));
    m_fileProgress->setWindowModality(Qt::NonModal);
    m_fileProgress->setAutoClose(false);
    m_fileProgress->setAutoReset(false);
    m_fileProgress->setMinimumDuration(0);
    // The keys stay with the port window, where they beep during the send: a
    // key typed on must not press Cancel. Only a click there, or a choice made
    // in it once the user went there, cancels.
    m_fileProgress->setAttribute(Qt::WA_ShowWithoutActivating);
    // Its own button kept: a replaced one would leave two Esc shortcuts, and
    // an ambiguous shortcut fires neither.
    if (auto *cancel = m_fileProgress->findChild<QPushButton *>()) {
        cancel->setAutoDefault(false);
        cancel->setDefault(false);
    }
    connect(m_fileProgress, &QProgressDialog::canceled, sender, &FileSender::cancel);
    connect(sender, &FileSender::progress, m_fileProgress, [this](qint64 sent, qint64 total) {
        // In thousandths: the bar's int range holds any file size.
        m_fileProgress->setValue(int(total > 0 ? sent * 1000 / total : 1000));
        m_fileProgress->setLabelText(QStringLiteral("%1 of %2 bytes sent").arg(sent).arg(total));
    });
    connect(sender, &FileSender::opened, m_fileProgress, [this](qint64 total) {
        m_fileProgress->setLabelText(QStringLiteral("0 of %1 bytes sent").arg(total));
    });
    // Whether the keys are in the progress window. Its Cancel hides it before
    // the send ends, which takes the keys away from it: that loss still counts
    // as having them; the user going to another application does not.
    m_progressHasKeys = false;
    connect(qApp, &QApplication::focusChanged, m_fileProgress, [this](QWidget *, QWidget *now) {
        if (now)
            m_progressHasKeys = now->window() == m_fileProgress;
        else if (m_fileProgress && !m_fileProgress->isHidden())
            m_progressHasKeys = false;
    });
    m_fileProgress->adjustSize();
    host->placeDialog(m_fileProgress);
    m_fileProgress->setValue(0);
    m_fileProgress->show();
}

void MDIChild1::fileEnded(qint64 sent, qint64 total, const QString &why, bool opened) {
    const QString path = m_fileSender ? m_fileSender->path() : QString();
    if (m_fileSender) {
        m_fileSender->disconnect(this);
        std::exchange(m_fileSender, nullptr)->deleteLater();
    }
    if (m_fileProgress) {
        // Gone now, not once a message box below is dismissed.
        m_fileProgress->hide();
        m_fileProgress->deleteLater();
        m_fileProgress = nullptr;
        // It had the keys (Cancel was clicked there): without a window manager
        // nobody hands them back to the frame, and typed keys would go nowhere.
        if (std::exchange(m_progressHasKeys, false))
            window()->activateWindow();
    }
    if (why.isEmpty())
        return;
    const QString text =
        opened ? QStringLiteral("The file send stopped: %1. %2 of %3 bytes were sent.")
                     .arg(why, QString::number(sent), QString::number(total))
               : QStringLiteral("Cannot send %1: %2.").arg(QDir::toNativeSeparators(path), why);
    // Told from the event loop: this may run inside the send path or the
    // handling of a lost port, which must finish (and log) before a box waits.
    QTimer::singleShot(0, this, [this, text] { warn(QStringLiteral("Send File"), text); });
}

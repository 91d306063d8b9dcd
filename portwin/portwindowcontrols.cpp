// The form's controls at their designed places, and the layout that moves
// them on every resize.
#include "layout/layout.h"
#include "layout/twips.h"
#include "portwin/clicklabel.h"
#include "portwin/displaybox.h"
#include "portwin/framegate.h"
#include "portwin/indicator.h"
#include "portwin/portwindow.h"

#include <QFrame>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Fill colour of a lit activity cell; an unlit cell takes the window colour from the current
// palette instead (see showRow).
const QColor kLit(0, 128, 0); // activity cell lit
const QColor kWindowBackground(192, 192, 192);
const QColor kReceiveBackground(255, 255, 255);

const char *const kCellCaptions[8] = {"A", "C", "T", "I", "V", "I", "T", "Y"};

// The layout works in twips; this turns one of its rectangles into a pixel rectangle for
// setGeometry or move.
QRect px(const QRectF &twips) {
    return Twips::rect(twips.x(), twips.y(), twips.width(), twips.height());
}

} // namespace

// Fixed design size in twips, converted per axis, so the pixel hint follows the screen's
// twips-per-pixel.
QSize MDIChild1::sizeHint() const {
    return QSize(Twips::toPxX(6480), Twips::toPxY(4890));
}

// The geometry set here is only the starting place: Form_Resize runs on show and on every resize
// and moves everything again. The font set first matters, because Form_Resize derives the layout's
// character width and line height from it.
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

    // Cells sit 120 twips apart but are 135 wide, so neighbours overlap by 15 twips; TX[k] and
    // RX[k] share caption k and differ only in their row.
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
    // Paints both activity rows from the session's state through the gate, rather than on every
    // state change.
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
    // A click on the first cell restarts that direction's light (true for transmit, false for
    // receive) and repaints the row at once instead of waiting for the gate.
    connect(TX[0], &ClickLabel::clicked, this, [this] {
        m_session->restartLight(true);
        showRow(TX, state().txLight);
    });
    connect(RX[0], &ClickLabel::clicked, this, [this] {
        m_session->restartLight(false);
        showRow(RX, state().rxLight);
    });

    // Only the sizes of the line labels and indicators are fixed here; their positions come from
    // Form_Resize.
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
        // Both arrays are indexed by int(ModemLine), which is how indicator(line) and the resize
        // group find a line's pair.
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

// Cells are numbered 1 to 8, as isLit expects. A cell is touched only when it is lit or already
// fills its own background, so a cell that never lit keeps its plain look.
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
    // Without a parent widget the window measures itself; a minimised frame is not laid out at
    // all.
    QWidget *frame = parentWidget() ? parentWidget() : this; // the MDI subwindow
    if (frame->isMinimized())
        return;
    const double tx = Twips::perPixelX(), ty = Twips::perPixelY();
    // About 400 by 165 pixels, converted through twips; with 15 twips a pixel, 400 × 15 = 6000
    // twips and back to 400 px.
    const int minW = Twips::toPxX(400 * tx), minH = Twips::toPxY(165 * ty);
    // Growing the frame sends a new resize event that re-enters this method, so this pass stops
    // here.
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
    // Each modem line's label rectangle paired with its indicator rectangle, in the layout's own
    // field names.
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
    // A three-pixel strip centred on the layout's x, at least one pixel tall even when the line's
    // ends coincide or cross.
    DivideLine->setGeometry(top.x() - 1, top.y(), 3, std::max(1, bottom - top.y()));

    // The setters report whether the visible row count changed; only then are the boxes filled
    // again from the histories.
    if (m_session->setRxVisible(L.nRxVisible))
        showRx();
    if (m_session->setTxVisible(L.nTxVisible))
        showTx();
}

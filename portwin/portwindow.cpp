#include "portwin/portwindow.h"

#include "layout/layout.h"
#include "layout/messagebox.h"
#include "layout/modal.h"
#include "layout/twips.h"
#include "portconfig/configmap.h"
#include "portconfig/configuredialog.h"
#include "portwin/keybytes.h"
#include "portwin/portwindowhost.h"
#include "portwin/widgets.h"
#include "teststrings/definestrings.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QMessageBox>

#include <algorithm>
#include <cmath>

namespace {

const QColor kLit(0, 128, 0);          // activity cell lit
const QColor kActiveFill(255, 0, 0);   // indicator, line on
const QColor kActiveText(0, 0, 0);     // label, line on
const QColor kInactive(128, 128, 128); // label and indicator, line off
const QColor kWindowBackground(192, 192, 192);
const QColor kReceiveBackground(255, 255, 255);

const char *const kCellCaptions[8] = {"A", "C", "T", "I", "V", "I", "T", "Y"};

QRect px(const QRectF &twips) {
    return Twips::rect(twips.x(), twips.y(), twips.width(), twips.height());
}

} // namespace

MDIChild1::MDIChild1(PortWindowHost *h, QWidget *parent)
    : QWidget(parent), host(h), MSComm1(new SerialComm(this)),
      m_reopen(new AutoReopen(MSComm1, this)) {
    setObjectName(QStringLiteral("MDIChild1"));
    setWindowTitle(QStringLiteral("Serial Port Window"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    QFont f(QStringLiteral("Courier New"));
    f.setPointSizeF(9.75);
    f.setStyleHint(QFont::Monospace);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kWindowBackground);
    setPalette(pal);
    setAutoFillBackground(true);

    buildControls();
    buildMenus();

    connect(MSComm1, &SerialComm::OnComm, this, &MDIChild1::MSComm1_OnComm);
    connect(MSComm1, &SerialComm::outputDrained, this, &MDIChild1::onOutputDrained);
    // The far end changed the line by itself (a network server said so).
    connect(MSComm1, &SerialComm::settingsChanged, this, [this] {
        LineSettings now;
        if (!portGone() && MSComm1->readLineSettings(now))
            setWindowTitle(ConfigMap::caption(portName(), now));
        m_pace = {}; // the baud rate may have changed
    });
    connect(m_reopen, &AutoReopen::phaseChanged, this, &MDIChild1::showWaiting);
    connect(m_reopen, &AutoReopen::reopened, this, &MDIChild1::portBack);
    m_repeatWake.setSingleShot(true);
    connect(&m_repeatWake, &QTimer::timeout, this, [this] {
        m_repeatHeld = false;
        armTimer();
    });
    Timer1.setInterval(1);
    Timer1.setTimerType(Qt::PreciseTimer);
    connect(&Timer1, &QTimer::timeout, this, &MDIChild1::Timer1_Timer);

    // Load step: the timer runs from here to the unload step.
    timerEnabled = true;
    armTimer();
}

MDIChild1::~MDIChild1() {
    timerEnabled = false;
    Timer1.stop();
    qDeleteAll(m_menus); // not QObject children of this window: the frame's bar shows them
}

QSize MDIChild1::sizeHint() const {
    return QSize(Twips::toPxX(6480), Twips::toPxY(4890));
}

void MDIChild1::buildControls() {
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
            showRow(TX, s.txLight);
            showRow(RX, s.rxLight);
        },
        this);
    TX[0]->setBackground(kWindowBackground);
    TX[7]->setBackground(kWindowBackground);
    // The cells overlap the boxes' top edge; the boxes lie above them.
    Transmit->raise();
    Receive->raise();
    connect(TX[0], &ClickLabel::clicked, this, [this] {
        s.txLight.restart();
        showRow(TX, s.txLight);
    });
    connect(RX[0], &ClickLabel::clicked, this, [this] {
        s.rxLight.restart();
        showRow(RX, s.rxLight);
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

void MDIChild1::buildMenus() {
    auto item = [this](QMenu *menu, const char *name, const QString &caption, auto slot) {
        QAction *a = menu->addAction(caption);
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    auto separator = [](QMenu *menu, const char *name) {
        menu->addSeparator()->setObjectName(QLatin1String(name));
    };

    auto *mnuFile = new QMenu(QStringLiteral("&Port"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    item(mnuFile, "mnuFileOpen", QStringLiteral("&Open"), [this] { host->mnuFileOpen_Click(); });
    item(mnuFile, "mnuFileConfigure", QStringLiteral("Configure"),
         &MDIChild1::mnuFileConfigure_Click);
    separator(mnuFile, "mnuFileSeparator1");
    item(mnuFile, "mnuFileExit", QStringLiteral("E&xit"), [this] { host->mnuFileExit_Click(); });

    auto *mnuWindow = new QMenu(QStringLiteral("&Window"));
    mnuWindow->setObjectName(QStringLiteral("mnuWindow"));
    item(mnuWindow, "mnuWindowClear", QStringLiteral("Clear"), &MDIChild1::mnuWindowClear_Click);
    separator(mnuWindow, "mnuFileSeparator2");
    item(mnuWindow, "mnuWindowCascade", QStringLiteral("Cascade"), [this] { host->arrange(0); });
    item(mnuWindow, "mnuWindowTileHorizontal", QStringLiteral("Tile Horizontal"),
         [this] { host->arrange(1); });
    item(mnuWindow, "mnuWindowTileVertical", QStringLiteral("Tile Vertical"),
         [this] { host->arrange(2); });

    auto *mnuOptions = new QMenu(QStringLiteral("&Options"));
    mnuOptions->setObjectName(QStringLiteral("mnuOptions"));
    item(mnuOptions, "mnuOptionsStrings", QStringLiteral("Strings"),
         &MDIChild1::mnuOptionsStrings_Click);
    QAction *repeat =
        item(mnuOptions, "Repeat", QStringLiteral("&Repeat"), &MDIChild1::Repeat_Click);
    separator(mnuOptions, "mnuWindowSeparator1");
    QAction *dtr =
        item(mnuOptions, "DTR", QStringLiteral("DTR"), [this] { toggleLine(ModemLine::DTR); });
    QAction *rts =
        item(mnuOptions, "RTS", QStringLiteral("RTS"), [this] { toggleLine(ModemLine::RTS); });
    // Checkable: triggering flips the mark, the handler flips the state.
    for (QAction *a : {repeat, dtr, rts})
        a->setCheckable(true);
    repeat->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    dtr->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    rts->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));

    auto *mnuHelp = new QMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    item(mnuHelp, "mnuHelpAbout", QStringLiteral("&About"), [this] { host->mnuHelpAbout_Click(); });

    m_menus = {mnuFile, mnuWindow, mnuOptions, mnuHelp};
}

QAction *MDIChild1::action(const char *name) const {
    for (QMenu *m : m_menus)
        if (auto *a = m->findChild<QAction *>(QLatin1String(name)))
            return a;
    return nullptr;
}

ClickLabel *MDIChild1::label(const char *name) const {
    return findChild<ClickLabel *>(QLatin1String(name));
}

QWidget *MDIChild1::dialogParent() const {
    return window();
}

bool MDIChild1::OpenPort(const qint16 &nPortNum) {
    m_openError = {};
    m_portNumber = nPortNum;
    SerialError err;
    if (!MSComm1->setCommPort(nPortNum, &err) ||
        !MSComm1->setSettings(QStringLiteral("9600,N,8,1"), &err)) {
        m_openError = err;
        return false;
    }
    MSComm1->setInputLen(0);
    MSComm1->setRThreshold(1);
    MSComm1->setSThreshold(0);
    MSComm1->setHandshaking(0);
    if (!MSComm1->setPortOpen(true, &err))
        m_openError = err;
    else if (waitForAnswer() && !MSComm1->PortOpen())
        m_openError = MSComm1->lastError();
    pollPending = true;
    armTimer();
    return MSComm1->PortOpen();
}

// A network port answers open and settings requests later. The window waits for
// that answer with the event loop running (painting, sockets, timers), but takes
// no user input meanwhile: the device bounds the wait (connect and reply timeouts).
bool MDIChild1::waitForAnswer() {
    if (!MSComm1->answerPending())
        return false;
    QEventLoop loop;
    connect(MSComm1, &SerialComm::answered, &loop, &QEventLoop::quit);
    QTimer cap; // a safety net only: the device always answers first
    cap.setSingleShot(true);
    connect(&cap, &QTimer::timeout, &loop, &QEventLoop::quit);
    cap.start(30000);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    QApplication::restoreOverrideCursor();
    return true;
}

void MDIChild1::syncLineChecks() {
    action("DTR")->setChecked(MSComm1->DTREnable());
    action("RTS")->setChecked(MSComm1->RTSEnable());
}

// ---- serial events -------------------------------------------------------

void MDIChild1::MSComm1_OnComm() {
    const int ev = MSComm1->CommEvent();
    ModemLine line;
    if (ev == SerialComm::comEvReceive) {
        s.received(MSComm1->Input());
        Receive->setText(s.rxBoxView());
        m_rows->request();
    } else if (lineForEvent(ev, &line)) {
        const bool on = line == ModemLine::DCD   ? MSComm1->CDHolding()
                        : line == ModemLine::CTS ? MSComm1->CTSHolding()
                                                 : MSComm1->DSRHolding();
        m_labels[int(line)]->setTextColor(on ? kActiveText : kInactive);
        pollPending = true; // the indicator follows on the next tick
        armTimer();
    } else if (ev == SerialComm::comEvPortGone && portGone()) {
        showPortGone();
    }
}

void MDIChild1::showPortGone() {
    m_backlog.clear(); // nowhere to go now
    m_backlogDone = 0;
    // Repeat does not start sending by itself when the device is back.
    s.bRepeat = false;
    action("Repeat")->setChecked(false);
    m_repeatHeld = false;
    m_repeatWake.stop();
    m_unknownLines = 0;
    paintChanged(lines.showClosed() | (1u << int(ModemLine::RTS)) | (1u << int(ModemLine::DTR)));
    // The DTR/RTS marks stay: they are what the device gets when it is back.
    showWaiting();
    armTimer();
}

void MDIChild1::showWaiting() {
    if (!portGone())
        return;
    if (m_captionBeforeLoss.isEmpty())
        m_captionBeforeLoss = windowTitle();
    QString text = QStringLiteral("   port gone");
    const AutoReopen::Phase phase = m_reopen->phase();
    if (phase != AutoReopen::Phase::Idle)
        text += QStringLiteral(", ") + reopenText(phase, m_reopen->waitingFor(), m_reopen->cause(),
                                                  m_reopen->watchError());
    else if (const QString why = MSComm1->lastError().message; !why.isEmpty())
        text += QStringLiteral(": ") + why;
    // The text names paths, programs and errors of others: a "[*]" in them is
    // shown, not taken for the modified-mark placeholder.
    setWindowTitle(portName() + text.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

void MDIChild1::portBack() {
    LineSettings now;
    if (m_captionBeforeLoss != portName() && MSComm1->readLineSettings(now))
        setWindowTitle(ConfigMap::caption(portName(), now));
    else
        setWindowTitle(m_captionBeforeLoss);
    m_captionBeforeLoss.clear();
    m_pace = {}; // the device back may run another rate
    syncLineChecks();
    pollPending = true; // the indicators follow the lines again
    armTimer();
}

// ---- timer -----------------------------------------------------------------

bool MDIChild1::tickNeeded() const {
    if (!timerEnabled)
        return false;
    if (pollPending || m_polledLast)
        return true;
    // Repeat only sends on an open port; a closed or vanished one must not keep
    // a 1 ms timer spinning for nothing, nor one whose line has no room.
    if (s.bRepeat && MSComm1->PortOpen() && !m_repeatHeld)
        return true;
    // A device that cannot report line changes must be polled.
    return MSComm1->PortOpen() && !MSComm1->modemChangesNotified();
}

void MDIChild1::armTimer() {
    // The tick stays 1 ms while anything can change; an idle window sleeps.
    if (tickNeeded()) {
        if (!Timer1.isActive())
            Timer1.start();
    } else {
        Timer1.stop();
    }
}

void MDIChild1::Timer1_Timer() {
    pollModemLines();
    repeatStep();
    armTimer();
}

// One look at the lines per tick; the indicators that changed are repainted.
// Lines that report their changes are read only after one was reported (or
// DTR/RTS were switched): a Repeat tick then costs no modem-line reads.
void MDIChild1::pollModemLines() {
    const bool mustPoll = MSComm1->PortOpen() && !MSComm1->modemChangesNotified();
    const bool poll = pollPending || mustPoll || m_polledLast;
    pollPending = false;
    m_polledLast = mustPoll; // one more look after polling ends shows how it ended
    if (!poll)
        return;
    if (MSComm1->PortOpen()) {
        const ModemLines read = MSComm1->modemLines();
        ModemState now;
        now[ModemLine::DCD] = read.cd;
        now[ModemLine::CTS] = read.cts;
        now[ModemLine::DSR] = read.dsr;
        now[ModemLine::RTS] = read.rts;
        now[ModemLine::DTR] = read.dtr;
        // A line the far end has not acknowledged is shown as unknown, not as asked.
        const unsigned unknown = (read.rtsKnown ? 0u : 1u << int(ModemLine::RTS)) |
                                 (read.dtrKnown ? 0u : 1u << int(ModemLine::DTR));
        const unsigned known = lines.tick(now) | firstShowing() | (m_unknownLines & ~unknown);
        m_unknownLines = unknown;
        paintChanged(known & ~unknown);
        for (ModemLine l : {ModemLine::RTS, ModemLine::DTR})
            if (unknown & (1u << int(l)))
                paintUnknown(l);
    } else if (!portGone()) {
        // Never opened: nothing to ask; show the lines as off.
        paintChanged(lines.showClosed() | firstShowing());
    }
    s.bLastCD = lines.last[ModemLine::DCD];
    s.bLastCTS = lines.last[ModemLine::CTS];
    s.bLastDSR = lines.last[ModemLine::DSR];
    s.bLastRTS = lines.last[ModemLine::RTS];
    s.bLastDTR = lines.last[ModemLine::DTR];
}

// Send again only when the previous send has left and the line has room for
// the text; otherwise sleep until it has.
void MDIChild1::repeatStep() {
    if (!s.bRepeat || !MSComm1->PortOpen())
        return;
    if (!m_pace.isKnown()) { // read once per Repeat or configuration, not per tick
        LineSettings ls;
        m_pace = RepeatPace(MSComm1->readLineSettings(ls) ? ls.baud : 0);
    }
    const qsizetype held = SerialComm::kOutputQueueLimit - MSComm1->outputRoom();
    const RepeatPace::Step step =
        m_pace.next(m_backlog.empty(), MSComm1->outputQueued(), held, s.sLastSent.size());
    if (step.action == RepeatPace::Action::Send) {
        SendString(s.sLastSent);
        return;
    }
    m_repeatHeld = true; // outputDrained or the wake timer lets it go on
    if (step.action == RepeatPace::Action::WakeAfter)
        m_repeatWake.start(step.wakeMs);
}

void MDIChild1::onOutputDrained() {
    feedOutput();
    if (m_repeatHeld && m_backlog.empty()) {
        m_repeatWake.stop();
        m_repeatHeld = false;
        armTimer();
    }
}

unsigned MDIChild1::firstShowing() {
    // The indicators start painted as on; the first tick paints every line as
    // read, so that what assistive technology is told matches from then on.
    if (m_linesShown)
        return 0;
    m_linesShown = true;
    unsigned all = 0;
    for (ModemLine l : kTickOrder)
        all |= 1u << int(l);
    return all;
}

// Repaints the lines whose bit is set in mask (bit i = ModemLine i) as lines.last has them.
void MDIChild1::paintChanged(unsigned mask) {
    for (ModemLine l : kTickOrder)
        if (mask & (1u << int(l)))
            paintLine(l, lines.last[l]);
}

void MDIChild1::paintUnknown(ModemLine line) {
    m_labels[int(line)]->setTextColor(kInactive);
    m_indicators[int(line)]->setUnknown(kInactive);
}

void MDIChild1::paintLine(ModemLine line, bool on) {
    m_labels[int(line)]->setTextColor(on ? kActiveText : kInactive);
    m_indicators[int(line)]->setState(on, on ? kActiveFill : kInactive);
}

// ---- transmit ----------------------------------------------------------------

void MDIChild1::SendString(const QByteArray &text) {
    if (portGone()) { // nothing can go out: say so, and echo nothing as sent
        QApplication::beep();
        return;
    }
    if (!MSComm1->PortOpen()) {
        Transmit->setText(s.recordSend(text));
        m_rows->request();
        return;
    }
    s.sLastSent = text;
    if (!text.isEmpty())
        m_backlog.push_back(text);
    feedOutput();
}

// Hands waiting texts to the output queue as far as it has room, in order; the
// echo, history and TX light follow each piece as it enters.
void MDIChild1::feedOutput() {
    bool echoed = false;
    while (!m_backlog.empty() && MSComm1->PortOpen()) {
        const QByteArray &head = m_backlog.front();
        const qsizetype n = std::min(MSComm1->outputRoom(), head.size() - m_backlogDone);
        if (n <= 0)
            break;
        const QByteArray piece = n == head.size() ? head : head.mid(m_backlogDone, n);
        const qsizetype taken = MSComm1->Output(piece);
        if (taken <= 0)
            break;
        s.queued(QByteArrayView(piece).first(taken));
        echoed = true;
        m_backlogDone += taken;
        if (m_backlogDone == head.size()) {
            m_backlog.pop_front();
            m_backlogDone = 0;
        }
    }
    if (echoed) {
        Transmit->setText(s.txBoxView());
        m_rows->request();
    }
}

qsizetype MDIChild1::sendBacklog() const {
    qsizetype n = -m_backlogDone;
    for (const QByteArray &b : m_backlog)
        n += b.size();
    return n;
}

// Only the window's own menu shortcuts may take a key; every other key that
// produces a character (or is a function key) belongs to the line, whatever
// the toolkit binds to it (the sub-window's Ctrl+W and Ctrl+F4, for one).
bool MDIChild1::keyBelongsToLine(const QKeyEvent *k) const {
    if (TestStrings::functionKeyIndex(k->key()))
        return true;
    if (k->modifiers() & (Qt::AltModifier | Qt::MetaModifier))
        return false;
    const QKeySequence pressed(k->keyCombination());
    for (QMenu *m : m_menus)
        for (QAction *a : m->actions())
            if (!a->shortcut().isEmpty() && a->shortcut() == pressed)
                return false;
    return keyBytes(k->key(), k->modifiers(), k->text()).consumed;
}

bool MDIChild1::event(QEvent *e) {
    if (e->type() == QEvent::ShortcutOverride) {
        if (keyBelongsToLine(static_cast<QKeyEvent *>(e))) {
            e->accept();
            return true;
        }
    }
    // Tab is a character to send here, not focus navigation.
    if (e->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(e);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            keyPressEvent(k);
            return true;
        }
    }
    return QWidget::event(e);
}

void MDIChild1::keyPressEvent(QKeyEvent *e) {
    if (const int n = TestStrings::functionKeyIndex(e->key())) {
        functionKey(n);
        return;
    }
    const KeyBytes kb = keyBytes(e->key(), e->modifiers(), e->text());
    if (!kb.consumed) {
        e->ignore();
        return;
    }
    for (const char byte : kb.bytes)
        SendString(QByteArray(1, byte));
    for (int i = 0; i < kb.unsendable; ++i)
        QApplication::beep(); // no single-byte form: not sent
}

void MDIChild1::functionKey(int n) {
    const QString &entry = host->keyStrings()(n);
    if (entry.isEmpty())
        return;
    int dropped = 0;
    const QByteArray bytes = TestStrings::toBytes(entry, &dropped);
    if (dropped)
        QApplication::beep();
    if (!bytes.isEmpty())
        SendString(bytes);
}

// ---- menus ---------------------------------------------------------------------

void MDIChild1::mnuWindowClear_Click() {
    s.clear();
    Receive->setText(QString());
    Transmit->setText(QString());
}

void MDIChild1::Repeat_Click() {
    s.bRepeat = !s.bRepeat; // the item's check mark was flipped by the trigger
    m_repeatHeld = false;
    m_pace = {};
    m_repeatWake.stop();
    armTimer();
}

void MDIChild1::toggleLine(ModemLine line) {
    const bool dtr = line == ModemLine::DTR;
    QAction *mark = action(dtr ? "DTR" : "RTS");
    if (portGone()) { // the trigger flipped the mark: what the device gets when it is back
        if (dtr)
            MSComm1->setDTREnable(mark->isChecked());
        else
            MSComm1->setRTSEnable(mark->isChecked());
        return;
    }
    if (!MSComm1->PortOpen()) { // nothing to switch; keep the mark truthful
        mark->setChecked(!mark->isChecked());
        return;
    }
    if (dtr)
        MSComm1->setDTREnable(!MSComm1->DTREnable());
    else
        MSComm1->setRTSEnable(!MSComm1->RTSEnable());
    pollPending = true;
    armTimer();
}

void MDIChild1::mnuOptionsStrings_Click() {
    KeyStringTable &edit = host->editStrings();
    edit = host->keyStrings();
    auto *dlg = new DefineStrings(edit, dialogParent());
    dlg->setGeometry(Twips::rect(2895, 4650, 6510, 3510)); // its designed place
    Modal::exec(dlg);
    if (dlg->nStatus() != -1)
        host->keyStrings() = edit;
    delete dlg;
}

void MDIChild1::mnuFileConfigure_Click() {
    const QString name = portName();
    LineSettings block;
    SerialError err;
    if (!MSComm1->PortOpen() || !MSComm1->readLineSettings(block, &err)) {
        auto *box = new MessageBox(QMessageBox::Warning, QStringLiteral("Configure ") + name,
                                   ConfigMap::notConfigurable(name, portGone(), err.message),
                                   dialogParent());
        Modal::exec(box);
        delete box;
        return;
    }

    auto *dlg = new Configure(dialogParent());
    host->placeDialog(dlg);
    dlg->setSelection(ConfigMap::presetFrom(block));
    dlg->setWindowTitle(QStringLiteral("Configure ") + windowTitle());
    Modal::exec(dlg);
    const ConfigMap::Selection sel = dlg->selection();
    delete dlg;
    m_pace = {}; // the baud rate may change
    if (sel.baud < 0)
        return;

    const LineSettings wanted = ConfigMap::applyTo(block, sel);
    bool ok = MSComm1->writeLineSettings(wanted, &err);
    if (ok && waitForAnswer()) {
        // The answer came from the far end: the caption shows what it confirmed.
        LineSettings confirmed;
        err = MSComm1->lastError();
        ok = !err && MSComm1->readLineSettings(confirmed) && confirmed == wanted;
        if (!err && !ok && MSComm1->PortOpen())
            err.message = QStringLiteral("the server set %1").arg(settingsText(confirmed));
    }
    if (ok) {
        setWindowTitle(ConfigMap::caption(name, wanted));
        return;
    }
    // The port kept other settings: the caption shows what it really runs.
    LineSettings actual = block;
    const bool stillOpen = MSComm1->PortOpen() && MSComm1->readLineSettings(actual);
    if (stillOpen)
        setWindowTitle(ConfigMap::caption(name, actual));
    const QString msg = ConfigMap::refused(name, wanted, stillOpen, err.message, actual);
    qWarning().noquote() << msg;
    auto *box = new MessageBox(QMessageBox::Warning, QStringLiteral("Configure ") + name, msg,
                               dialogParent());
    Modal::exec(box);
    delete box;
}

// ---- lights and layout ---------------------------------------------------------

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

    // A box's text is refreshed only when its capacity changed.
    if (L.nRxVisible != s.nRxVisible) {
        s.nRxVisible = L.nRxVisible;
        Receive->setText(s.rxBoxText());
    }
    if (L.nTxVisible != s.nTxVisible) {
        s.nTxVisible = L.nTxVisible;
        Transmit->setText(s.txBoxText());
    }
}

void MDIChild1::closeEvent(QCloseEvent *e) {
    // Unload step: the timer stops; the port goes with the component.
    timerEnabled = false;
    Timer1.stop();
    m_reopen->stop(); // no watch outlives the window
    QWidget::closeEvent(e);
}

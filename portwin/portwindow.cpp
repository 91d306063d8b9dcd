#include "portwin/portwindow.h"

#include "layout/messagebox.h"
#include "layout/modal.h"
#include "layout/twips.h"
#include "portconfig/configmap.h"
#include "portconfig/configuredialog.h"
#include "portwin/breakcontrol.h"
#include "portwin/capturecontrol.h"
#include "portwin/clicklabel.h"
#include "portwin/displaybox.h"
#include "portwin/framegate.h"
#include "portwin/indicator.h"
#include "portwin/keybytes.h"
#include "portwin/portwindowhost.h"
#include "portwin/scriptcontrol.h"
#include "portwin/sendbytescontrol.h"
#include "portwin/sendfilecontrol.h"
#include "portwin/transfercontrol.h"
#include "teststrings/definestrings.h"

#include <QActionGroup>
#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

namespace {

// Moves a dialog to its place as it shows, after its own show handling: a
// message box sizes itself to its text only then. Before it is mapped, so it
// never shows anywhere else. Its frame is the window manager's guess until
// the manager has framed it (a fixed-size box may get a thinner one than the
// main window's): placed again as the manager reports it, until it is active.
class PlaceOnShow : public QObject {
public:
    PlaceOnShow(QWidget *dialog, PortWindowHost *host) : QObject(dialog), m_host(host) {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *e) override {
        auto *dialog = static_cast<QWidget *>(watched);
        switch (e->type()) {
        case QEvent::Show:
            if (e->spontaneous())
                return false;
            watched->event(e); // its own show handling first
            m_host->placeDialog(dialog);
            m_shown = true;
            return true;
        case QEvent::Move:
        case QEvent::Resize:
            if (m_shown && e->spontaneous())
                m_host->placeDialog(dialog);
            return false;
        case QEvent::WindowActivate:
            if (m_shown) {
                m_host->placeDialog(dialog);
                dialog->removeEventFilter(this); // from now on the user may move it
            }
            return false;
        default:
            return false;
        }
    }

private:
    PortWindowHost *m_host;
    bool m_shown = false;
};

const QColor kActiveFill(255, 0, 0);   // indicator, line on
const QColor kActiveText(0, 0, 0);     // label, line on
const QColor kInactive(128, 128, 128); // label and indicator, line off

// By name among a menu's items and those of its submenus. The features'
// items are their controllers' children, not the menu's.
QAction *findItem(const QList<QAction *> &items, QLatin1String name) {
    for (QAction *a : items) {
        if (a->objectName() == name)
            return a;
        if (QMenu *sub = a->menu())
            if (QAction *found = findItem(sub->actions(), name))
                return found;
    }
    return nullptr;
}

} // namespace

MDIChild1::MDIChild1(PortWindowHost *h, QWidget *parent)
    : QWidget(parent), host(h), m_session(new PortSession(this)),
      m_capture(new CaptureControl(m_session, this, this)),
      m_sendFile(new SendFileControl(
          m_session, this, [this] { return m_script->excludes(); }, this)),
      m_script(new ScriptControl(m_session, this, this)),
      m_break(new BreakControl(m_session, this, this)),
      m_sendBytes(new SendBytesControl(m_session, this, this)),
      m_transfer(new TransferControl(
          m_session, this, [this] { return m_script->excludes(); }, this)) {
    m_sendFile->setTransfer(
        [this](Transfer::Protocol p, const QString &path) { m_transfer->send(p, path); });
    setObjectName(QStringLiteral("MDIChild1"));
    setWindowTitle(QStringLiteral("Serial Port Window"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    buildControls();
    buildMenus();
    connectSession();
}

MDIChild1::~MDIChild1() {
    // Nothing of the window is painted any more.
    disconnect(m_session, nullptr, this, nullptr);
    delete m_capture; // the file closes cleanly with the window
    // Before the session that owns their sender and script.
    delete m_sendFile;
    delete m_script;
    delete m_break;
    delete m_sendBytes;
    delete m_transfer;   // its program ends with the window
    delete m_session;    // before the controls it paints
    qDeleteAll(m_menus); // not QObject children of this window: the frame's bar shows them
}

void MDIChild1::connectSession() {
    PortSession *p = m_session;
    connect(p, &PortSession::rxChanged, this, [this] {
        showRx();
        m_rows->request();
    });
    connect(p, &PortSession::txChanged, this, [this] {
        showTx();
        m_rows->request();
    });
    connect(p, &PortSession::labelChanged, this, [this](ModemLine line, bool on) {
        m_labels[int(line)]->setTextColor(on ? kActiveText : kInactive);
    });
    connect(p, &PortSession::linePainted, this, &MDIChild1::paintLine);
    connect(p, &PortSession::lineUnknown, this, &MDIChild1::paintUnknown);
    connect(p, &PortSession::repeatChanged, this,
            [this](bool on) { action("Repeat")->setChecked(on); });
    connect(p, &PortSession::portLost, this, &MDIChild1::showWaiting);
    connect(p, &PortSession::waitingChanged, this, &MDIChild1::showWaiting);
    connect(p, &PortSession::portBack, this, &MDIChild1::portBack);
    connect(p, &PortSession::settingsChanged, this, [this] {
        if (portGone())
            return;
        if (const Outcome<LineSettings> now = comm()->readLineSettings())
            setWindowTitle(ConfigMap::caption(portName(), now.value()));
    });
    connect(m_script, &ScriptControl::settingsApplied, this, [this](const LineSettings &runs) {
        setWindowTitle(ConfigMap::caption(portName(), runs));
    });
    connect(p, &PortSession::sendRefused, this, &MDIChild1::beep);
    connect(p, &PortSession::lineSwitched, this, [this](ModemLine line, bool on) {
        action(line == ModemLine::DTR ? "DTR" : "RTS")->setChecked(on);
    });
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
    separator(mnuFile, "mnuPortSeparatorMonitor");
    item(mnuFile, "mnuPortMonitor", QStringLiteral("&Monitor…"),
         [this] { host->mnuPortMonitor_Click(); });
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
    // Menu and mouse only: every key belongs to the line.
    separator(mnuOptions, "mnuOptionsSeparator2");
    for (QAction *feature : {m_capture->action(), m_sendFile->action(), m_transfer->receiveAction(),
                             m_script->action(), m_break->action(), m_sendBytes->action()})
        mnuOptions->addAction(feature);
    QMenu *enterSends = mnuOptions->addMenu(QStringLiteral("Enter Sends"));
    enterSends->setObjectName(QStringLiteral("mnuOptionsEnterSends"));
    enterSends->menuAction()->setObjectName(QStringLiteral("mnuOptionsEnterSends"));
    auto *ends = new QActionGroup(enterSends); // exclusive: one line end at a time
    const struct {
        const char *name, *caption;
        LineEnd end;
    } endItems[] = {{"mnuEnterSendsCR", "CR", LineEnd::CR},
                    {"mnuEnterSendsLF", "LF", LineEnd::LF},
                    {"mnuEnterSendsCRLF", "CR LF", LineEnd::CRLF}};
    for (const auto &e : endItems) {
        QAction *a = item(enterSends, e.name, QLatin1String(e.caption),
                          [this, end = e.end] { m_enter = end; });
        a->setCheckable(true);
        a->setChecked(e.end == m_enter);
        ends->addAction(a);
    }
    connect(mnuOptions, &QMenu::aboutToShow, this, &MDIChild1::syncPortItems);
    mnuOptions->setToolTipsVisible(true);

    auto *mnuHelp = new QMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    item(mnuHelp, "mnuHelpAbout", QStringLiteral("&About"), [this] { host->mnuHelpAbout_Click(); });

    m_menus = {mnuFile, mnuWindow, mnuOptions, mnuHelp};
}

void MDIChild1::showRx() {
    const PortWindowState &st = state();
    Receive->setHistory(st.sRxHistory, st.rxDropped, st.nRxVisible);
}

void MDIChild1::showTx() {
    const PortWindowState &st = state();
    Transmit->setHistory(st.sTxHistory, st.txDropped, st.nTxVisible);
}

QAction *MDIChild1::action(const char *name) const {
    for (QMenu *m : m_menus)
        if (QAction *a = findItem(m->actions(), QLatin1String(name)))
            return a;
    return nullptr;
}

PortCapture *MDIChild1::capture() const {
    return m_capture->capture();
}

void MDIChild1::startCapture(const QString &path) {
    m_capture->startFile(path);
}

FileSender *MDIChild1::fileSender() const {
    return m_sendFile->sender();
}

QProgressDialog *MDIChild1::fileProgress() const {
    return m_sendFile->progress();
}

void MDIChild1::startScript(const QString &path) {
    m_script->start(path);
}

bool MDIChild1::runScript(const QString &path, QString *whyNot) {
    return m_script->run(path, whyNot);
}

ScriptSource *MDIChild1::scriptSource() const {
    return m_script->source();
}

ScriptWindow *MDIChild1::scriptWindow() const {
    return m_script->window();
}

SendBytesWindow *MDIChild1::sendBytesWindow() const {
    return m_sendBytes->window();
}

ClickLabel *MDIChild1::label(const char *name) const {
    return findChild<ClickLabel *>(QLatin1String(name));
}

QWidget *MDIChild1::dialogParent() const {
    return window();
}

bool MDIChild1::OpenPort(const qint16 &nPortNum, const LineSettings &settings) {
    m_session->OpenPort(nPortNum, settings);
    waitForAnswer();
    return comm()->PortOpen();
}

// A network port answers open and settings requests later. The window waits for
// that answer with the event loop running (painting, sockets, timers), but takes
// no user input meanwhile: the device bounds the wait (connect and reply timeouts).
bool MDIChild1::waitForAnswer() {
    if (!m_session->answerPending())
        return false;
    QEventLoop loop;
    connect(m_session, &PortSession::answered, &loop, &QEventLoop::quit);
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
    action("DTR")->setChecked(comm()->DTREnable());
    action("RTS")->setChecked(comm()->RTSEnable());
    syncPortItems();
}

void MDIChild1::showWaiting() {
    syncPortItems();
    if (!portGone())
        return;
    if (m_captionBeforeLoss.isEmpty())
        m_captionBeforeLoss = windowTitle();
    // The text names paths, programs and errors of others: a "[*]" in them is
    // shown, not taken for the modified-mark placeholder.
    setWindowTitle(portName() +
                   m_session->lossText().replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

void MDIChild1::portBack() {
    const Outcome<LineSettings> now = m_captionBeforeLoss != portName()
                                          ? comm()->readLineSettings()
                                          : Outcome<LineSettings>(SerialError{});
    if (now)
        setWindowTitle(ConfigMap::caption(portName(), now.value()));
    else
        setWindowTitle(m_captionBeforeLoss);
    m_captionBeforeLoss.clear();
    syncLineChecks();
}

void MDIChild1::paintUnknown(ModemLine line) {
    m_labels[int(line)]->setTextColor(kInactive);
    m_indicators[int(line)]->setUnknown(kInactive);
}

void MDIChild1::paintLine(ModemLine line, bool on) {
    m_labels[int(line)]->setTextColor(on ? kActiveText : kInactive);
    m_indicators[int(line)]->setState(on, on ? kActiveFill : kInactive);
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
    const KeyBytes kb = keyBytes(e->key(), e->modifiers(), e->text(), m_enter);
    if (!kb.consumed) {
        e->ignore();
        return;
    }
    if (kb.whole)
        SendString(kb.bytes);
    else
        for (const char byte : kb.bytes)
            SendString(QByteArray(1, byte));
    for (int i = 0; i < kb.unsendable; ++i)
        beep(); // no single-byte form: not sent
}

void MDIChild1::functionKey(int n) {
    const QString &entry = host->keyStrings()(n);
    if (entry.isEmpty())
        return;
    int dropped = 0;
    const QByteArray bytes = TestStrings::toBytes(entry, &dropped);
    if (dropped)
        beep();
    if (!bytes.isEmpty())
        SendString(bytes);
}

// ---- menus ---------------------------------------------------------------------

void MDIChild1::mnuWindowClear_Click() {
    m_session->clear();
    showRx();
    showTx();
}

void MDIChild1::Repeat_Click() {
    m_session->toggleRepeat(); // the item's check mark was flipped by the trigger
}

void MDIChild1::toggleLine(ModemLine line) {
    QAction *mark = action(line == ModemLine::DTR ? "DTR" : "RTS");
    if (!m_session->toggleLine(line, mark->isChecked()))
        mark->setChecked(!mark->isChecked()); // nothing to switch; keep the mark truthful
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
    const QString title = QStringLiteral("Configure ") + name;
    const Outcome<LineSettings> read = m_session->readSettings();
    if (!read) {
        warn(title, ConfigMap::notConfigurable(name, portGone(), read.error().message));
        return;
    }
    const LineSettings &block = read.value();

    auto *dlg = new Configure(dialogParent());
    host->placeDialog(dlg);
    dlg->setSelection(ConfigMap::presetFrom(block));
    dlg->setWindowTitle(QStringLiteral("Configure ") + windowTitle());
    Modal::exec(dlg);
    const ConfigMap::Selection sel = dlg->selection();
    delete dlg;
    if (sel.baud < 0)
        return;

    applySettings(ConfigMap::applyTo(block, sel));
}

bool MDIChild1::applySettings(const LineSettings &wanted) {
    const QString name = portName();
    const Outcome<LineSettings> read = m_session->readSettings();
    if (!read) {
        warn(QStringLiteral("Configure ") + name,
             ConfigMap::notConfigurable(name, portGone(), read.error().message));
        return false;
    }
    const LineSettings &block = read.value();
    const Outcome<void> written = m_session->writeSettings(wanted);
    const bool answered = written && waitForAnswer();
    const PortSession::Applied r = m_session->settingsOutcome(wanted, block, written, answered);
    if (r.ok) {
        setWindowTitle(ConfigMap::caption(name, wanted));
        m_session->noteSettings();
        return true;
    }
    if (r.stillOpen) {
        setWindowTitle(ConfigMap::caption(name, r.actual));
        m_session->noteSettings();
    }
    const QString msg = ConfigMap::refused(name, wanted, r.stillOpen, r.err.message, r.actual);
    qWarning().noquote() << msg;
    warn(QStringLiteral("Configure ") + name, msg);
    return false;
}

void MDIChild1::beep() {
    QApplication::beep();
    Q_EMIT beeped();
}

void MDIChild1::warn(const QString &title, const QString &text) {
    auto *box = new MessageBox(QMessageBox::Warning, title, text, dialogParent());
    execPlaced(box);
    delete box;
}

int MDIChild1::execPlaced(QDialog *dialog) {
    new PlaceOnShow(dialog, host);
    return Modal::exec(dialog);
}

void MDIChild1::placeDialog(QWidget *window) {
    host->placeDialog(window);
}

void MDIChild1::giveKeysBack() {
    window()->activateWindow();
}

void MDIChild1::syncPortItems() {
    m_break->sync();
    m_sendFile->sync();
    m_transfer->sync();
    m_sendBytes->sync();
}

void MDIChild1::closeEvent(QCloseEvent *e) {
    // Unload step: the timer stops; the port goes with the component.
    m_script->stop(); // ends within milliseconds; deleting the window waits for it
    m_session->unload();
    QWidget::closeEvent(e);
}

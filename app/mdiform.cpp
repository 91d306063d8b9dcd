#include "app/mdiform.h"

#include "app/aboutbox.h"
#include "app/appstate.h"
#include "app/opendiagnosis.h"
#include "app/selectport.h"
#include "layout/geometry.h"
#include "layout/messagebox.h"
#include "layout/modal.h"
#include "layout/twips.h"
#include "monitor/monitordialog.h"
#include "monitor/monitorwindow.h"
#include "portwin/portarea.h"
#include "portwin/portwindow.h"
#include "serial/base/printable.h"

#include <QCloseEvent>
#include <QListView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

// A message box placed by the dialog rule once it knows its size: a message
// box sizes itself to its text only as it is shown.
class PlacedMessageBox : public MessageBox {
public:
    PlacedMessageBox(MDIForm1 *frame, const QString &title, const QString &text)
        : MessageBox(QMessageBox::Warning, title, text, frame), m_frame(frame) {}

protected:
    void showEvent(QShowEvent *e) override {
        MessageBox::showEvent(e);
        m_frame->placeDialog(this); // before the window is mapped
    }

private:
    MDIForm1 *m_frame;
};

} // namespace

MDIForm1::MDIForm1(QWidget *parent) : QMainWindow(parent), m_area(new PortArea(this)) {
    setObjectName(QStringLiteral("MDIForm1"));
    setWindowTitle(QStringLiteral("Kelvo Qarvelo"));
    setCentralWidget(m_area);
    m_area->setBackground(palette().brush(QPalette::Dark));

    auto *mnuFile = new QMenu(QStringLiteral("&Port"), this);
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    QAction *open = mnuFile->addAction(QStringLiteral("&Open"));
    open->setObjectName(QStringLiteral("mnuFileOpen"));
    connect(open, &QAction::triggered, this, &MDIForm1::mnuFileOpen_Click);
    mnuFile->addSeparator()->setObjectName(QStringLiteral("mnuPortSeparatorMonitor"));
    QAction *monitor = mnuFile->addAction(QStringLiteral("&Monitor…"));
    monitor->setObjectName(QStringLiteral("mnuPortMonitor"));
    connect(monitor, &QAction::triggered, this, &MDIForm1::mnuPortMonitor_Click);
    mnuFile->addSeparator()->setObjectName(QStringLiteral("mnuFileSeparator1"));
    QAction *exit = mnuFile->addAction(QStringLiteral("E&xit"));
    exit->setObjectName(QStringLiteral("mnuFileExit"));
    connect(exit, &QAction::triggered, this, &MDIForm1::mnuFileExit_Click);
    auto *mnuHelp = new QMenu(QStringLiteral("&Help"), this);
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    QAction *about = mnuHelp->addAction(QStringLiteral("&About"));
    about->setObjectName(QStringLiteral("mnuHelpAbout"));
    connect(about, &QAction::triggered, this, &MDIForm1::mnuHelpAbout_Click);
    m_ownMenus = {mnuFile, mnuHelp};
    showMenusOf(nullptr);

    // The active port window's menus replace the frame's.
    connect(m_area, &QMdiArea::subWindowActivated, this, &MDIForm1::showMenusOf);
    m_fitPoll.setInterval(20);
    connect(&m_fitPoll, &QTimer::timeout, this, &MDIForm1::fitToFrame);
    Form_Load();
}

MDIForm1::~MDIForm1() {
    // The area outlives this part of the object while it tears down its windows.
    disconnect(m_area, nullptr, this, nullptr);
}

void MDIForm1::Form_Load() {
    const QScreen *screen = this->screen();
    const QSize size = screen ? screen->size() : QSize(800, 600);
    m_outer = Geometry::frameRect(size, Twips::perPixelX(), Twips::perPixelY(), App::dGoldenRatio);
    setGeometry(m_outer);
    bFirstActivate = true;
}

void MDIForm1::showEvent(QShowEvent *e) {
    QMainWindow::showEvent(e);
    if (m_fitClock.isValid())
        return;
    // A window manager frames the window only after it is mapped and says how
    // thick its frame is later still: look for that a while, without blocking.
    m_fitClock.start();
    m_fitPoll.start();
}

void MDIForm1::fitToFrame() {
    if (!m_fitPoll.isActive())
        return;
    const QMargins m = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    if (m.isNull()) {
        if (m_fitClock.hasExpired(kFrameWaitMs))
            m_fitPoll.stop(); // no window manager, or one that draws no frame
        return;
    }
    m_fitPoll.stop();
    // The load step's rectangle is the outer one: the client area gives up
    // what the frame takes.
    resize(m_outer.size() - QSize(m.left() + m.right(), m.top() + m.bottom()));
    move(m_outer.topLeft()); // a window's position is its frame's
}

void MDIForm1::showMenusOf(QMdiSubWindow *sub) {
    QList<QMenu *> menus = m_ownMenus;
    if (sub) {
        if (auto *w = qobject_cast<MDIChild1 *>(sub->widget()))
            menus = w->menus();
        else if (auto *m = qobject_cast<MonitorWindow *>(sub->widget()))
            menus = m->menus();
    }
    QMenuBar *bar = menuBar();
    bar->clear();
    for (QMenu *m : menus)
        bar->addMenu(m);
}

bool MDIForm1::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate:
        fitToFrame(); // what the window manager does comes with these
        break;
    default:
        break;
    }
    if (e->type() == QEvent::WindowActivate && bFirstActivate)
        QTimer::singleShot(0, this, &MDIForm1::Form_Activate);
    return QMainWindow::event(e);
}

void MDIForm1::Form_Activate() {
    if (!bFirstActivate)
        return;
    bFirstActivate = false;
    fitToFrame(); // the dialog is placed on the frame where it will stay
    if (m_firstActivation)
        m_firstActivation();
    else
        mnuFileOpen_Click();
}

void MDIForm1::placeDialog(QWidget *dialog) {
    // A dialog placed as it shows takes its final size from a layout request
    // still queued (a message box fits itself to its text); a later resize
    // would move it under a window manager.
    const bool made = dialog->testAttribute(Qt::WA_WState_Created);
    if (made)
        QCoreApplication::sendPostedEvents(dialog, QEvent::LayoutRequest);
    // Until a window manager has framed the dialog, assume the frame's own
    // decoration.
    const bool framed = dialog->isVisible() && dialog->frameGeometry() != dialog->geometry();
    const QSize decoration = framed ? dialog->frameGeometry().size() - dialog->size()
                                    : frameGeometry().size() - geometry().size();
    const QRect r = Geometry::placeDialog(frameGeometry(), dialog->size() + decoration,
                                          Twips::perPixelX(), Twips::perPixelY());
    if (!made || framed) {
        dialog->move(r.topLeft()); // the frame's place
        return;
    }
    // Its window made but not framed yet (placed as it shows): a move places
    // the client area, which a window manager keeps where it is and frames
    // around. Aim it where the client of a frame like ours would be.
    dialog->move(r.topLeft() + (geometry().topLeft() - frameGeometry().topLeft()));
}

void MDIForm1::keepKeysWith(QMdiSubWindow *sub) {
    if (sub && m_area->subWindowList().contains(sub))
        m_area->setActiveSubWindow(sub);
    activateWindow();
}

void MDIForm1::mnuFileOpen_Click() {
    // Removing the window of a port that did not open activates the next one
    // in creation order: a Port/Open that opens nothing gives the keys back to
    // the window that had them, so that no byte goes out on another port.
    const QPointer<QMdiSubWindow> before = m_area->currentSubWindow();
    auto *dlg = new SelectPort(this); // its load step probes the ports
    placeDialog(dlg);
    // Only OK chooses: a dialog that was not accepted opens nothing, whatever
    // its list shows.
    const bool accepted = Modal::exec(dlg) == QDialog::Accepted;
    const int index = accepted ? dlg->selectedIndex() : -1;
    const QString entry = index >= 0 ? dlg->entryText(index) : QString();
    const qint16 portNum = index >= 0 ? qint16(dlg->portNumber(index)) : 0;
    delete dlg; // the next Port/Open probes afresh
    if (index == -1) {
        keepKeysWith(before);
        return;
    }
    MDIChild1 *w = openPortWindow(portNum, entry);
    if (!w)
        return;
    const QPointer<MDIChild1> guard(w);
    w->mnuFileConfigure_Click();
    if (guard)
        guard->setFocus();
}

MDIChild1 *MDIForm1::openPortWindow(qint16 portNum, const QString &entry,
                                    const LineSettings &settings) {
    const QPointer<QMdiSubWindow> before = m_area->currentSubWindow();
    App::PortWindows.resize(App::lPortWindowCount + 1);
    auto *w = new MDIChild1(this);
    QMdiSubWindow *sub = m_area->addSubWindow(w);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowIcon(windowIcon());
    App::PortWindows[App::lPortWindowCount] = w;
    w->setWindowTitle(entry);

    // The window shows only once its port is open: a port that fails never
    // flashes a window on screen.
    if (!w->OpenPort(portNum, settings)) {
        const QString why = describeOpenFailure(entry, w->openError());
        std::fprintf(stderr, "qarvelo: %s\n", Printable::forTerminal(why).constData());
        delete sub; // never shown: nothing to unload, and nothing left behind
        ++App::lPortWindowCount;
        keepKeysWith(before);
        warn(QStringLiteral("Port/Open"), why);
        keepKeysWith(before);
        return nullptr;
    }
    sub->show();
    w->syncLineChecks();
    ++App::lPortWindowCount;
    return w;
}

void MDIForm1::mnuPortMonitor_Click() {
    const QPointer<QMdiSubWindow> before = m_area->currentSubWindow();
    auto *dlg = new MonitorDialog(this);
    placeDialog(dlg);
    const bool accepted = Modal::exec(dlg) == QDialog::Accepted && dlg->problem().isEmpty();
    const MonitorConfig config = dlg->config();
    delete dlg;
    if (!accepted || !openMonitor(config))
        keepKeysWith(before);
}

MonitorWindow *MDIForm1::openMonitor(const MonitorConfig &config) {
    const QPointer<QMdiSubWindow> before = m_area->currentSubWindow();
    auto *session = new MonitorSession;
    SerialError err;
    int side = -1;
    if (!session->open(config, &err, &side)) {
        const QString why = side < 0
                                ? QStringLiteral("The monitor cannot open: %1.").arg(err.message)
                                : describeOpenFailure(session->portName(side), err);
        delete session;
        std::fprintf(stderr, "qarvelo: %s\n", Printable::forTerminal(why).constData());
        warn(QStringLiteral("Port/Monitor"), why);
        keepKeysWith(before);
        return nullptr;
    }
    auto *w = new MonitorWindow(session, this);
    QMdiSubWindow *sub = m_area->addSubWindow(w);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowIcon(windowIcon());
    sub->resize(m_area->viewport()->size() * 0.6);
    sub->show();
    w->view()->setFocus();
    return w;
}

QList<MonitorWindow *> MDIForm1::monitorWindows() const {
    QList<MonitorWindow *> list;
    for (QMdiSubWindow *sub : m_area->subWindowList(QMdiArea::CreationOrder))
        if (auto *w = qobject_cast<MonitorWindow *>(sub->widget()))
            list << w;
    return list;
}

void MDIForm1::warn(const QString &title, const QString &text) {
    auto *box = new PlacedMessageBox(this, title, text);
    Modal::exec(box);
    delete box;
}

void MDIForm1::mnuFileExit_Click() {
    close();
}

void MDIForm1::closeEvent(QCloseEvent *e) {
    // Every port window runs its unload step and releases its port.
    m_area->closeAllSubWindows();
    e->accept();
}

QList<MDIChild1 *> MDIForm1::portWindows() const {
    QList<MDIChild1 *> list;
    for (QMdiSubWindow *sub : m_area->subWindowList(QMdiArea::CreationOrder))
        if (auto *w = qobject_cast<MDIChild1 *>(sub->widget()))
            list << w;
    return list;
}

MDIChild1 *MDIForm1::activePortWindow() const {
    QMdiSubWindow *sub = m_area->activeSubWindow();
    return sub ? qobject_cast<MDIChild1 *>(sub->widget()) : nullptr;
}

void MDIForm1::arrange(int mode) {
    if (mode == 0) {
        m_area->cascadeSubWindows();
        return;
    }
    QList<QMdiSubWindow *> subs;
    for (QMdiSubWindow *sub : m_area->subWindowList(QMdiArea::CreationOrder))
        if (sub->isVisible() && !sub->isMinimized())
            subs << sub;
    const QRect area = m_area->viewport()->rect();
    // A port window never gets smaller than 400 x 165 pixels (its layout
    // grows it back): tile with that minimum so every title bar stays inside.
    const QSize minimum(Twips::toPxX(400 * Twips::perPixelX()),
                        Twips::toPxY(165 * Twips::perPixelY()));
    const QVector<QRect> rects = mode == 1
                                     ? Geometry::tileHorizontal(area, int(subs.size()), minimum)
                                     : Geometry::tileVertical(area, int(subs.size()), minimum);
    for (int i = 0; i < subs.size(); ++i) {
        if (subs[i]->isMaximized())
            subs[i]->showNormal();
        subs[i]->setGeometry(rects[i]);
    }
}

void MDIForm1::mnuHelpAbout_Click() {
    auto *box = new AboutBox(this);
    placeDialog(box);
    Modal::exec(box);
    delete box;
}

KeyStringTable &MDIForm1::keyStrings() {
    return App::sKeyStrings;
}
KeyStringTable &MDIForm1::editStrings() {
    return App::sEditStrings;
}

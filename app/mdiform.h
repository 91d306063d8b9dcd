#pragma once

#include "portwin/portwindowhost.h"
#include "serial/base/linesettings.h"

#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QTimer>

#include <functional>

class QMdiArea;
class QMdiSubWindow;
class QMenu;
class MDIChild1;
class MonitorWindow;
struct MonitorConfig;

// The main frame: holds the port windows, opens ports, places dialogs and
// shows the active port window's menus in place of its own.
class MDIForm1 : public QMainWindow, public PortWindowHost {
    Q_OBJECT
public:
    explicit MDIForm1(QWidget *parent = nullptr);
    ~MDIForm1() override;

    // PortWindowHost
    void mnuFileOpen_Click() override;
    void mnuFileExit_Click() override;
    void mnuPortMonitor_Click() override;
    void arrange(int mode) override;
    void mnuHelpAbout_Click() override;
    void placeDialog(QWidget *dialog) override;
    KeyStringTable &keyStrings() override;
    KeyStringTable &editStrings() override;

    // The frame's first activation runs Port/Open once, or what is set here
    // instead (the start-up, when ports were named on the command line).
    void Form_Activate();
    bool firstActivatePending() const { return bFirstActivate; }
    void setFirstActivation(std::function<void()> action) { m_firstActivation = std::move(action); }

    // Port/Open without its dialogs: a new window named `entry` for COMportNum,
    // opened with `settings`, or a message saying why it did not open (also on
    // standard error). The new window, or nullptr.
    MDIChild1 *openPortWindow(qint16 portNum, const QString &entry,
                              const LineSettings &settings = {});
    // A monitor window over an open session, or a message saying why it did
    // not open (also on standard error). The new window, or nullptr.
    MonitorWindow *openMonitor(const MonitorConfig &config);
    QList<MonitorWindow *> monitorWindows() const;
    // A warning placed over the frame.
    void warn(const QString &title, const QString &text);

    QMdiArea *area() const { return m_area; }
    QList<MDIChild1 *> portWindows() const;
    MDIChild1 *activePortWindow() const;

protected:
    bool event(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    void Form_Load();
    void showMenusOf(QMdiSubWindow *sub);
    void keepKeysWith(QMdiSubWindow *sub);

    QMdiArea *m_area;
    QList<QMenu *> m_ownMenus;
    bool bFirstActivate = true;
    std::function<void()> m_firstActivation;
    // The frame's outer rectangle, as the load step placed it; fitted once a
    // window manager has said how thick its frame is.
    void fitToFrame();
    static constexpr qint64 kFrameWaitMs = 3000;
    QRect m_outer;
    QTimer m_fitPoll;
    QElapsedTimer m_fitClock;
};

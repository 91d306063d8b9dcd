#pragma once

#include "monitor/monitorsession.h"

#include <QList>
#include <QTimer>
#include <QWidget>

class MonitorCapture;
class MonitorRowModel;
class PortWindowHost;
class QAction;
class QLabel;
class QListView;
class QMenu;

// The monitor's window in the frame, "Monitor - COM1 / COM2": one list of
// rows, newest at the bottom; both sides' lines and byte counts above it.
// It owns the session; the list follows the row store once a frame.
class MonitorWindow : public QWidget {
    Q_OBJECT
public:
    // Takes an open session.
    MonitorWindow(MonitorSession *session, PortWindowHost *host, QWidget *parent = nullptr);
    ~MonitorWindow() override;

    MonitorSession *session() const { return session_; }
    MonitorCapture *capture() const { return capture_; }
    MonitorRowModel *model() const { return model_; }
    QListView *view() const { return view_; }
    QList<QMenu *> menus() const { return menus_; }
    // Starts a capture without the file dialog (the command line's --log).
    void startCapture(const QString &path);
    // Copy: the selected rows (all of them when none is selected) as text.
    void copyRows();
    QString linesText(int side) const;

private:
    void buildMenus();
    void frame();
    void showLines(int side);
    void showCounts();
    void chooseCapture();
    void captureOpened();
    void captureRefused(const QString &path, const QString &why);
    void captureFailed(const QString &why, qint64 bytesNotWritten);
    void warn(const QString &text);

    MonitorSession *session_;
    PortWindowHost *host_;
    MonitorCapture *capture_;
    MonitorRowModel *model_;
    QListView *view_;
    QLabel *lines_[2];
    QLabel *counts_;
    QLabel *dropped_;
    QAction *captureAction_ = nullptr;
    QList<QMenu *> menus_;
    QTimer frameTimer_;
    bool dirty_ = false;
};

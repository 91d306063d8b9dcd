#pragma once

#include <QObject>

class FeatureHost;
class PortSession;
class QAction;
class SendBytesWindow;

// Options/Send Bytes…: its item and the "Send Bytes - COMn" window, made on
// first use and kept for its list of sent lines; its line goes through the
// keyboard's send path.
class SendBytesControl : public QObject {
    Q_OBJECT
public:
    SendBytesControl(PortSession *session, FeatureHost *host, QObject *parent = nullptr);

    QAction *action() const { return m_action; }
    SendBytesWindow *window() const { return m_window; }
    // Greyed while nothing can be sent, with why.
    void sync();

private:
    void open();
    // The window's line through the keyboard's path; false when it was refused.
    bool send(const QByteArray &bytes);

    PortSession *m_session;
    FeatureHost *m_host;
    QAction *m_action;
    SendBytesWindow *m_window = nullptr; // a child of the port window
};

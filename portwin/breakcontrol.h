#pragma once

#include <QObject>

class FeatureHost;
class PortSession;
class QAction;

// Options/Send Break: holds the line in break for 250 ms. Its item is greyed
// where the device cannot, the reason as tip; a break the device refuses is
// said in a message.
class BreakControl : public QObject {
    Q_OBJECT
public:
    BreakControl(PortSession *session, FeatureHost *host, QObject *parent = nullptr);

    QAction *action() const { return m_action; }
    void sync();

private:
    void send();

    PortSession *m_session;
    FeatureHost *m_host;
    QAction *m_action;
};

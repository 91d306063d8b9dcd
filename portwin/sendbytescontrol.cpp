/*
 * Builds the Send Bytes menu item and opens one Send Bytes window, made on first use and then
 * kept. The window's bytes go to the session's SendString, and send() reports a refusal by
 * watching the session's sendRefused signal during that call.
 */
#include "portwin/sendbytescontrol.h"

#include "portwin/featurehost.h"
#include "portwin/portsession.h"
#include "portwin/sendbyteswindow.h"

#include <QComboBox>

SendBytesControl::SendBytesControl(PortSession *session, FeatureHost *host, QObject *parent)
    : QObject(parent), m_session(session), m_host(host),
      m_action(new QAction(QStringLiteral("Send Bytes…"), this)) {
    m_action->setObjectName(QStringLiteral("mnuOptionsSendBytes"));
    connect(m_action, &QAction::triggered, this, &SendBytesControl::open);
}

void SendBytesControl::sync() {
    showAvailability(m_action, m_session->sendUnavailable());
}

void SendBytesControl::open() {
    if (!m_window)
        m_window = new SendBytesWindow(
            m_session->portName(), [this](const QByteArray &bytes) { return send(bytes); },
            m_host->portWindow());
    // Placed only when hidden, so a window already showing keeps where the user put it.
    if (!m_window->isVisible()) {
        m_host->placeDialog(m_window);
        m_window->show();
    }
    m_window->raise();
    m_window->activateWindow();
    m_window->line()->setFocus();
}

bool SendBytesControl::send(const QByteArray &bytes) {
    bool refused = false;
    // Connected just around the call: only a sendRefused emitted inside SendString counts as a
    // refusal of these bytes.
    const QMetaObject::Connection c =
        connect(m_session, &PortSession::sendRefused, this, [&refused] { refused = true; });
    m_session->SendString(bytes);
    disconnect(c);
    return !refused;
}

/*
 * Ties the Send Break menu item to the port session. sync greys the item from breakUnavailable(),
 * and triggering it asks the session for a break, warning with the session's error text when that
 * fails.
 */
#include "portwin/breakcontrol.h"

#include "portwin/featurehost.h"
#include "portwin/portsession.h"

BreakControl::BreakControl(PortSession *session, FeatureHost *host, QObject *parent)
    : QObject(parent), m_session(session), m_host(host),
      m_action(new QAction(QStringLiteral("Send Break"), this)) {
    m_action->setObjectName(QStringLiteral("mnuOptionsBreak"));
    connect(m_action, &QAction::triggered, this, &BreakControl::send);
}

void BreakControl::sync() {
    showAvailability(m_action, m_session->breakUnavailable());
}

void BreakControl::send() {
    if (const Outcome<void> sent = m_session->sendBreak(); !sent)
        m_host->warn(QStringLiteral("Send Break"),
                     QStringLiteral("No break was sent: %1.").arg(sent.error().message));
    // Runs after success as well as failure, so the port items always reflect the session after
    // the attempt.
    m_host->syncPortItems(); // a failed break may have found the port gone
}

/*
 * Owns the checkable Run Script… action and, from the first run on, one ScriptSource parented to
 * the session. choose toggles: while a script runs it stops it; otherwise it refuses when another
 * send source holds the keys, asks for a file, and hands it to start, which beeps and warns on
 * failure. run starts the script and replaces the script window. excludes gives the running
 * script's activity, or an empty string when none runs.
 */
#include "portwin/scriptcontrol.h"

#include "portwin/featurehost.h"
#include "portwin/portsession.h"
#include "portwin/scriptsource.h"
#include "script/scriptwindow.h"

#include <QDir>
#include <QFileDialog>

ScriptControl::ScriptControl(PortSession *session, FeatureHost *host, QObject *parent)
    : QObject(parent), m_session(session), m_host(host),
      m_action(new QAction(QStringLiteral("Run Script…"), this)) {
    m_action->setObjectName(QStringLiteral("mnuOptionsScript"));
    m_action->setCheckable(true);
    connect(m_action, &QAction::triggered, this, &ScriptControl::choose);
}

ScriptSource *ScriptControl::source() const {
    return m_script;
}

ScriptWindow *ScriptControl::window() const {
    return m_window;
}

void ScriptControl::choose() {
    if (m_script && m_script->running()) { // chosen again: stop
        m_script->stop();
        m_action->setChecked(false);
        return;
    }
    // Triggering a checkable action has already flipped its mark, so it is cleared here and set
    // again only when a run succeeds; a cancel or refusal leaves it unchecked.
    m_action->setChecked(false); // until one runs
    if (const SendSource *other = m_session->keyHolder()) {
        m_host->beep();
        m_host->warn(QStringLiteral("Run Script"),
                     QStringLiteral("Cannot run a script: %1.").arg(other->activity()));
        return;
    }
    QFileDialog dlg(m_host->dialogParent(), QStringLiteral("Run Script"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setNameFilters({QStringLiteral("Lua script (*.lua)"), QStringLiteral("All files (*)")});
    if (m_host->execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    start(dlg.selectedFiles().constFirst());
}

void ScriptControl::start(const QString &path) {
    QString why;
    if (!run(path, &why)) {
        m_host->beep();
        m_host->warn(QStringLiteral("Run Script"),
                     QStringLiteral("Cannot run %1: %2.").arg(QDir::toNativeSeparators(path), why));
    }
}

bool ScriptControl::run(const QString &path, QString *whyNot) {
    // The source and its two connections are made once, so later runs reuse them without duplicate
    // signals.
    if (!m_script) {
        m_script = new ScriptSource(m_session, m_session);
        connect(m_script, &ScriptSource::finished, this, [this] { m_action->setChecked(false); });
        connect(m_script, &ScriptSource::settingsApplied, this, &ScriptControl::settingsApplied);
    }
    if (!m_script->start(path, whyNot))
        return false;
    // The previous window is replaced only after a start succeeds, so a failed start leaves the
    // last run's window showing.
    delete m_window; // the last run's
    // Non-modal, placed by the dialog rule as Send File's progress window; it
    // goes with the port window.
    m_window = new ScriptWindow(m_script->runner(), m_session->portName(), m_host->portWindow());
    m_window->adjustSize();
    m_host->placeDialog(m_window);
    m_window->show();
    m_action->setChecked(true);
    return true;
}

void ScriptControl::stop() {
    if (m_script)
        m_script->stop();
}

// Empty when no script exists or it has finished, so only a running script blocks other features.
QString ScriptControl::excludes() const {
    return m_script && m_script->running() ? m_script->activity() : QString();
}

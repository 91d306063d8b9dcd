// Options/Run Script…: a Lua script that drives this window's port, with its
// "Script - COMn" window. The script is a source of the send path
// (ScriptSource); keys, F-keys and Repeat go on while it runs.
#include "layout/modal.h"
#include "portconfig/configmap.h"
#include "portwin/portwindow.h"
#include "portwin/portwindowhost.h"
#include "portwin/scriptsource.h"
#include "script/scriptwindow.h"

#include <QDir>
#include <QFileDialog>

void MDIChild1::mnuOptionsScript_Click() {
    QAction *mark = action("mnuOptionsScript");
    if (m_script && m_script->running()) { // chosen again: stop
        m_script->stop();
        mark->setChecked(false);
        return;
    }
    mark->setChecked(false); // until one runs
    if (const SendSource *other = m_session->keyHolder()) {
        beep();
        warn(QStringLiteral("Run Script"),
             QStringLiteral("Cannot run a script: %1.").arg(other->activity()));
        return;
    }
    QFileDialog dlg(dialogParent(), QStringLiteral("Run Script"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setNameFilters({QStringLiteral("Lua script (*.lua)"), QStringLiteral("All files (*)")});
    if (execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    startScript(dlg.selectedFiles().constFirst());
}

void MDIChild1::startScript(const QString &path) {
    QString why;
    if (!runScript(path, &why)) {
        beep();
        warn(QStringLiteral("Run Script"),
             QStringLiteral("Cannot run %1: %2.").arg(QDir::toNativeSeparators(path), why));
    }
}

bool MDIChild1::runScript(const QString &path, QString *whyNot) {
    if (!m_script) {
        m_script = new ScriptSource(m_session, m_session);
        connect(m_script, &ScriptSource::finished, this,
                [this] { action("mnuOptionsScript")->setChecked(false); });
        connect(m_script, &ScriptSource::settingsApplied, this, [this](const LineSettings &runs) {
            setWindowTitle(ConfigMap::caption(portName(), runs));
        });
    }
    if (!m_script->start(path, whyNot))
        return false;
    delete m_scriptWindow; // the last run's
    // Non-modal, placed by the dialog rule as Send File's progress window; it
    // goes with this window.
    m_scriptWindow = new ScriptWindow(m_script->runner(), portName(), this);
    m_scriptWindow->adjustSize();
    host->placeDialog(m_scriptWindow);
    m_scriptWindow->show();
    action("mnuOptionsScript")->setChecked(true);
    return true;
}

ScriptWindow *MDIChild1::scriptWindow() const {
    return m_scriptWindow;
}

#pragma once

#include "serial/base/linesettings.h"

#include <QObject>
#include <QPointer>

class FeatureHost;
class PortSession;
class QAction;
class ScriptSource;
class ScriptWindow;

// Options/Run Script…: its item (checked while a script runs; chosen again it
// stops it), the file dialog, the script (ScriptSource, a source of the
// session's send path and a tap on its traffic) and its "Script - COMn"
// window. Keys, F-keys and Repeat go on while it runs.
class ScriptControl : public QObject {
    Q_OBJECT
public:
    ScriptControl(PortSession *session, FeatureHost *host, QObject *parent = nullptr);

    QAction *action() const { return m_action; }
    // The script goes on after its file dialog (also for the command line):
    // one that cannot start beeps and says why in a message.
    void start(const QString &path);
    // The same without a word: false with why (a file is being sent, no port).
    bool run(const QString &path, QString *whyNot = nullptr);
    void stop(); // ends within milliseconds
    // What a file send must wait for, or empty.
    QString excludes() const;
    ScriptSource *source() const; // once a script ran
    ScriptWindow *window() const; // of the last script

Q_SIGNALS:
    void settingsApplied(const LineSettings &runs); // by the script: the caption follows

private:
    void choose();

    PortSession *m_session;
    FeatureHost *m_host;
    QAction *m_action;
    QPointer<ScriptSource> m_script; // the session's child
    QPointer<ScriptWindow> m_window; // of the last script
};

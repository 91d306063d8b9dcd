#pragma once

#include <QObject>

class FeatureHost;
class PortCapture;
class PortSession;
class QAction;

// Options/Capture to File…: its item (checked while a file is written), the
// file dialog, and what the user is told when the file is refused or the
// capture stops by itself. The capture itself is a tap on the session
// (PortCapture), kept across a loss of the port.
class CaptureControl : public QObject {
    Q_OBJECT
public:
    CaptureControl(PortSession *session, FeatureHost *host, QObject *parent = nullptr);
    ~CaptureControl() override; // the file closes cleanly with the window

    QAction *action() const { return m_action; }
    PortCapture *capture() const { return m_capture; }
    // A capture to `path` without the file dialog (the command line's --log),
    // the format by the name's suffix (a text log without one).
    void startFile(const QString &path);

private:
    void choose();
    void opened();
    void refused(const QString &path, const QString &why);
    void failed(const QString &why, qint64 bytesNotWritten);

    FeatureHost *m_host;
    PortCapture *m_capture;
    QAction *m_action;
};

#pragma once

#include "transfer/protocol.h"

#include <QObject>
#include <QPointer>

#include <functional>

class FeatureHost;
class FileSender;
class PortSession;
class QAction;
class QProgressDialog;

// Options/Send File…: its item, the file dialog, the sender (FileSender, a
// source of the session's send path that holds the keys while it runs) and
// its progress window "Send File - COMn", and what the user is told when the
// file is refused or the send stops.
class SendFileControl : public QObject {
    Q_OBJECT
public:
    // What else runs that a file send must wait for, as the user is told it
    // ("a script is running"); empty when nothing does.
    using Excluder = std::function<QString()>;

    SendFileControl(PortSession *session, FeatureHost *host, Excluder excludedBy,
                    QObject *parent = nullptr);

    // Where a file chosen with a protocol (not Plain) goes.
    using SendWith = std::function<void(Transfer::Protocol, const QString &)>;
    void setTransfer(SendWith sendWith) { m_sendWith = std::move(sendWith); }

    QAction *action() const { return m_action; }
    FileSender *sender() const;                              // while a file is sent
    QProgressDialog *progress() const { return m_progress; } // while a file is sent
    // Greyed while nothing can be sent, with why.
    void sync();

private:
    void choose();
    void showProgress(const QString &path);
    void ended(qint64 sent, qint64 total, const QString &why, bool opened);

    PortSession *m_session;
    FeatureHost *m_host;
    Excluder m_excludedBy;
    SendWith m_sendWith;
    QAction *m_action;
    QPointer<FileSender> m_sender; // the session's child
    QProgressDialog *m_progress = nullptr;
    bool m_progressHasKeys = false; // it was active when it closed, or is
};

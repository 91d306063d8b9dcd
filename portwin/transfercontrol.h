#pragma once

#include "transfer/protocol.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <functional>

class FeatureHost;
class PortSession;
class QAction;
class QProgressDialog;
class TransferSource;

// Send File… with a protocol, and Options/Receive File…: the receive dialog,
// the transfer (TransferSource, a source of the session's send path that
// holds the keys while it runs), its progress window "Send File - COMn" or
// "Receive File - COMn" with Cancel, and what the user is told at its end.
class TransferControl : public QObject {
    Q_OBJECT
public:
    // What else runs that a transfer must wait for ("a script is running").
    using Excluder = std::function<QString()>;

    TransferControl(PortSession *session, FeatureHost *host, Excluder excludedBy,
                    QObject *parent = nullptr);
    ~TransferControl() override; // a running program is ended with the window

    QAction *receiveAction() const { return m_receive; }
    // Send File… with a protocol other than Plain.
    void send(Transfer::Protocol protocol, const QString &path);
    // Starts a receive into `path` (a folder, or a file for XMODEM).
    bool receive(Transfer::Protocol protocol, const QString &path, QString *whyNot);
    TransferSource *transfer() const;
    QProgressDialog *progress() const { return m_progress; }
    void sync(); // greyed while nothing can be sent, with why

private:
    void chooseReceive();
    bool start(Transfer::Direction d, Transfer::Protocol p, const QString &path, QString *whyNot);
    void showProgress();
    void updateProgress();
    void ended();

    PortSession *m_session;
    FeatureHost *m_host;
    Excluder m_excludedBy;
    QAction *m_receive;
    QPointer<TransferSource> m_transfer;
    QProgressDialog *m_progress = nullptr;
    QElapsedTimer m_clock;
    QString m_lastFolder;
};

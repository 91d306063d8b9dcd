#pragma once

#include "portwin/sendsource.h"
#include "portwin/traffictap.h"
#include "script/scriptport.h"
#include "transfer/transferchild.h"

#include <QObject>
#include <QPointer>

#include <deque>

class PortSession;
class ScriptRunner;

// Run Script: a Lua script as a source of the port window's send path and a
// tap on its traffic. The runner (script/) runs the script; this is
// the port it sees: what it writes goes through the session's one send path
// (echo, history, capture TX lines, pacing), no further ahead of the line
// than lead(), so Stop and a loss leave little behind; the lines, the break
// and the settings work as the menu items and Configure do. A script and a
// file send exclude each other; typed keys, F-keys and Repeat go on.
class ScriptSource : public QObject, public SendSource, public ScriptPort, public TrafficTap {
    Q_OBJECT
public:
    explicit ScriptSource(PortSession *session, QObject *parent = nullptr);
    ~ScriptSource() override; // ends the script's process at once

    // Attaches to the session and starts the script; false with why when the
    // session refuses (a file is being sent, the port is not open).
    bool start(const QString &path, QString *whyNot);
    void stop();
    bool running() const;
    ScriptRunner *runner() const { return m_runner; }

    QString activity() const override { return QStringLiteral("a script is running"); }
    // Keys would land inside a protocol's frames: they wait while the
    // script's transfer runs.
    bool holdsKeys() const override { return runningTransfer() != nullptr; }
    QByteArray pull() override;
    qsizetype lead() const override { return m_lead; }
    void sent(qsizetype n) override;
    void dropped(qsizetype n, const QString &why) override;

    QString portName() const override;
    bool portGone() const override;
    bool send(const QByteArray &bytes) override;
    Outcome<void> setLine(ModemLine line, bool on) override;
    bool outputOn(ModemLine line) const override;
    Outcome<ModemState> lines() const override;
    Outcome<void> sendBreak() override;
    Outcome<LineSettings> readSettings() const override;
    void applySettings(const LineSettings &wanted, SettingsDone done) override;
    QList<ScriptDevice> devices() const override;
    void transfer(const QString &path, const QString &protocol, bool receive,
                  TransferDone done) override;
    // The script's transfer, while one runs.
    Transfer::Child *runningTransfer() const;

    // The script's inbox: ahead of the Receive box, so it answers while the box paints.
    void received(const QByteArray &bytes, const TrafficStamp &at) override;
    void portEvent(const PortEvent &event, const TrafficStamp &at) override;
    using TrafficTap::sent; // what the line took is counted by SendSource::sent

Q_SIGNALS:
    void finished();                                // the script ended; it is detached
    void settingsApplied(const LineSettings &runs); // the caption follows

private:
    void transferFinished(const Transfer::Child::Result &result);
    void maybeEndTransfer();
    QString notOpen() const;
    void updateLead();

    void dropQueued();

    QPointer<PortSession> m_session;
    ScriptRunner *m_runner;
    // The script's write pieces, handed to the line a lead's worth at a time
    // as it has room, so typed keys go out between them.
    std::deque<QByteArray> m_pending;
    qsizetype m_pendingFrom = 0; // of m_pending.front(), already pulled
    qsizetype m_lead = 1024;
    // A transfer the script asked for runs in the script's place on the send
    // path: its bytes are pulled when the script has none queued, and what
    // the port receives is its input meanwhile.
    Transfer::Child *m_transfer = nullptr;
    TransferDone m_transferDone;
    Transfer::Child::Result m_transferResult;
    bool m_transferOver = false;    // the program ended; its last bytes may still go
    bool m_pieceIsTransfer = false; // the piece the line takes now
    QByteArray m_abort;             // the protocol's abort after a Stop
    bool m_abortQueued = false;
    qint64 m_transferOut = 0; // pulled for the transfer, not yet taken
};

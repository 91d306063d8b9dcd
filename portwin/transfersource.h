#pragma once

#include "portwin/sendsource.h"
#include "portwin/traffictap.h"
#include "transfer/transferchild.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class PortSession;

// A file transfer (XMODEM, YMODEM, ZMODEM by lrzsz) as a source of the port
// window's send path and a tap on what it receives: what the program says
// goes out through the one send path (echo, history, ACTIVITY, capture), no
// further ahead of the line than lead(); what the port receives is its
// input. While it runs it holds the keys, and it excludes a file send and a
// script.
//
// A Cancel kills the program and sends the protocol's abort in place of what
// it had queued; a lost port ends it and says how far it got.
class TransferSource : public QObject, public SendSource, public TrafficTap {
    Q_OBJECT
public:
    using Job = Transfer::Child::Job;
    using Result = Transfer::Child::Result;

    explicit TransferSource(PortSession *session, QObject *parent = nullptr);
    ~TransferSource() override; // ends the program at once

    // Attaches to the session and starts the program; false with why when
    // the session refuses or lrzsz is missing. ended() follows in any case
    // once it returned true.
    bool start(const Job &job, QString *whyNot);
    void cancel();
    bool running() const { return m_running; }
    const Job &job() const { return m_child->job(); }
    Transfer::Child::Status status() const { return m_child->status(); }
    Transfer::Child *child() const { return m_child; }
    const Result &result() const { return m_result; } // once ended

    QString activity() const override { return QStringLiteral("a file transfer is running"); }
    bool holdsKeys() const override { return true; }
    QByteArray pull() override;
    qsizetype lead() const override { return m_lead; }
    void sent(qsizetype n) override;
    void dropped(qsizetype n, const QString &why) override;
    void received(const QByteArray &bytes, const TrafficStamp &at) override;
    using TrafficTap::sent;

    static constexpr int kAbortMs = 1000; // the abort goes out within this, or the end comes anyway

Q_SIGNALS:
    void progress(); // status() moved on
    void ended(const TransferSource::Result &result);

private:
    void childFinished(const Result &result);
    void sendAbort();
    void maybeEnd();
    void end();

    QPointer<PortSession> m_session;
    Transfer::Child *m_child;
    bool m_running = false;
    bool m_childDone = false;
    bool m_aborting = false;
    bool m_lost = false;
    Result m_result;
    qint64 m_handed = 0; // pulled
    qint64 m_taken = 0;  // of those, the device took
    qsizetype m_lead = 1024;
    QTimer m_abortWait;
};

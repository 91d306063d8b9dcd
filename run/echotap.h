#pragma once

#include "capture/logformat.h"
#include "portwin/traffictap.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdio>

class PortSession;

// --echo: the traffic of an unattended run as the text log writes it
// (stamp, RX/TX, <0D>), on a stream (standard error), a line as soon as it
// ends: at its 0x0A, or after the log's quiet spell, so a prompt shows too.
class EchoTap : public QObject, public TrafficTap {
    Q_OBJECT
public:
    EchoTap(PortSession *session, std::FILE *to, QObject *parent = nullptr);
    ~EchoTap() override; // the open lines go out

    void received(const QByteArray &bytes, const TrafficStamp &at) override;
    void sent(const QByteArray &bytes, const TrafficStamp &at) override;
    void portEvent(const PortEvent &event, const TrafficStamp &at) override;
    // Ends the open lines now.
    void flush();

private:
    void feed(LogFormatter::Direction d, const QByteArray &bytes, const TrafficStamp &at);
    void write();
    void armIdle();
    void onIdle();

    QPointer<PortSession> m_session;
    std::FILE *m_to;
    LogFormatter m_log;
    QByteArray m_out;
    QTimer m_idle;
};

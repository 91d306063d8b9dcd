#pragma once

#include "capture/capturewriter.h"
#include "portwin/traffictap.h"

#include <QObject>
#include <QPointer>

class PortSession;

// Capture to File as a tap on a port's traffic: the received bytes (raw) or a
// text log of both directions and the port's events. The file is opened beside
// the window: opened() or refused() follows, and what comes meanwhile is kept.
// Goes on across a loss of the port; stops with this object or stop()
// (neither waits for the disk), or by itself (failed()).
class PortCapture : public QObject, public TrafficTap {
    Q_OBJECT
public:
    explicit PortCapture(PortSession *session, QObject *parent = nullptr);
    ~PortCapture() override; // the file closes cleanly with the window

    void start(const QString &path, CaptureWriter::Format format);
    void stop();
    bool capturing() const { return m_writer && m_writer->isRunning(); }

    void received(const QByteArray &bytes, const TrafficStamp &at) override;
    void sent(const QByteArray &bytes, const TrafficStamp &at) override;
    void portEvent(const PortEvent &event, const TrafficStamp &at) override;

Q_SIGNALS:
    void opened();
    void refused(const QString &path, const QString &why);
    void failed(const QString &why, qint64 bytesNotWritten); // stopped by itself

private:
    QPointer<PortSession> m_session;
    CaptureWriter *m_writer = nullptr;
};

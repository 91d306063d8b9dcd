#pragma once

#include "capture/capturewriter.h"
#include "monitor/monitorsession.h"

#include <QObject>
#include <QPointer>

// Capture to File for a monitor, as a listener on its conversation:
// - BurstLog (.log): one line per burst, side A/B where a port window's log
//   has RX/TX, and the sides' events ("-- A gone");
// - Raw (.bin): two files, NAME-A.bin and NAME-B.bin, each side's bytes;
// - Pcap (.pcap): one packet per burst, event type 0x01 for A, 0x02 for B.
// The files open beside the window; opened() once all are open, refused() at
// the first that cannot be. A failure stops the whole capture.
class MonitorCapture : public QObject, public MonitorListener {
    Q_OBJECT
public:
    explicit MonitorCapture(MonitorSession *session, QObject *parent = nullptr);
    ~MonitorCapture() override;

    // The files a capture to `path` in `format` writes.
    static QStringList filesFor(const QString &path, CaptureWriter::Format format);

    void start(const QString &path, CaptureWriter::Format format);
    void stop();
    bool capturing() const;

    void burst(const Burst &b) override;
    void sideEvent(int side, const QString &text, const MonitorStamp &at) override;

Q_SIGNALS:
    void opened();
    void refused(const QString &path, const QString &why);
    void failed(const QString &why, qint64 bytesNotWritten);

private:
    QPointer<MonitorSession> m_session;
    QList<CaptureWriter *> m_writers; // one, or A's and B's for raw
    CaptureWriter::Format m_format = CaptureWriter::Format::BurstLog;
    int m_opened = 0;
};

#pragma once

#include "capture/captureencoder.h"

#include <QList>

// A text log of whole records, one line each (a monitor's bursts):
//
//   2026-12-13 10:00:00.123 A <01><03><00><00><00><02><C4><0B>
//   2026-12-13 10:00:00.131 -- B gone
//
// The stamp is the local time of the record's first byte, the label its
// stream's; the bytes in LogFormatter's form, whatever they are (a line
// feed inside a burst does not end the line: the burst does).
class BurstLogEncoder final : public CaptureEncoder {
public:
    explicit BurstLogEncoder(const QList<QByteArray> &labels) : labels_(labels) {}

    void recordBegins(int stream, LogTime at, qsizetype size, quint8 tag, QByteArray &out) override;
    void data(int stream, const char *bytes, qsizetype size, LogTime at, QByteArray &out) override;
    void event(QStringView text, qint64 wallMs, QByteArray &out) override;
    void end(QByteArray &out) override { endLine(out); }
    qint64 takeEncodedBytes() override;

private:
    void endLine(QByteArray &out);

    QList<QByteArray> labels_;
    bool open_ = false;
    qsizetype left_ = 0;
    int stream_ = -1;
    qint64 lineBytes_ = 0;
    qint64 encoded_ = 0;
};

/*
 * Writes a monitor session's bursts and side events to capture files through one or two
 * CaptureWriter objects. start builds the writers and connects their signals, and only then starts
 * them. stop flushes the session's open burst, detaches each writer and queues it for deletion.
 * Raw format gives each side its own writer (A at 0, B at 1); the other formats use one writer
 * that records the side.
 */
#include "monitor/monitorcapture.h"

#include <utility>

namespace {

LogTime logTime(const MonitorStamp &at) {
    // Milliseconds on both clocks, plus the leftover microseconds of the wall time.
    return LogTime{at.wallUs / 1000, at.monoNs / 1'000'000, qint32(at.wallUs % 1000)};
}

} // namespace

MonitorCapture::MonitorCapture(MonitorSession *session, QObject *parent)
    : QObject(parent), m_session(session) {
    session->addListener(this);
}

MonitorCapture::~MonitorCapture() {
    stop();
    // m_session is a QPointer, so it reads null once the session has been destroyed.
    if (m_session)
        m_session->removeListener(this);
}

QStringList MonitorCapture::filesFor(const QString &path, CaptureWriter::Format format) {
    if (format != CaptureWriter::Format::Raw)
        return {path};
    QString stem = path;
    // "cap.bin" and "cap" both give cap-A.bin and cap-B.bin.
    if (stem.endsWith(QLatin1String(".bin")))
        stem.chop(4);
    return {stem + QStringLiteral("-A.bin"), stem + QStringLiteral("-B.bin")};
}

void MonitorCapture::start(const QString &path, CaptureWriter::Format format) {
    // A running capture ends first, so a repeated start replaces the writers.
    stop();
    m_format = format;
    m_opened = 0;
    const QStringList files = filesFor(path, format);
    for (const QString &file : files) {
        auto *w = new CaptureWriter(this);
        if (m_session)
            w->setName(QStringLiteral("Monitor %1 / %2")
                           .arg(m_session->portName(SideA), m_session->portName(SideB)));
        w->setLabels({"A", "B"});
        w->setPcapTypes(0x01, 0x02);
        connect(w, &CaptureWriter::opened, this, [this] {
            // Emitted once, when every writer has reported opened; for raw that means both files.
            if (++m_opened == m_writers.size())
                Q_EMIT opened();
        });
        connect(w, &CaptureWriter::refused, this, [this, file](const SerialError &error) {
            // The message is copied before stop(), which disconnects the writer that emitted it
            // and queues it for deletion.
            const QString why = error.message;
            stop();
            Q_EMIT refused(file, why);
        });
        connect(w, &CaptureWriter::failed, this, [this](const SerialError &error, qint64 lost) {
            const QString why = error.message;
            stop();
            Q_EMIT failed(why, lost);
        });
        m_writers << w;
    }
    // Writers start only once all are in m_writers, so the opened count is compared against the
    // final number.
    for (int i = 0; i < files.size(); ++i)
        m_writers[i]->start(files[i], format);
}

void MonitorCapture::stop() {
    // The burst still open belongs in the file.
    if (m_session && capturing())
        m_session->flush();
    // std::exchange empties m_writers before the loop, so capturing() reads false during it.
    for (CaptureWriter *w : std::exchange(m_writers, {})) {
        w->disconnect(this);
        w->stop(); // the worker finishes the file alone
        w->deleteLater();
    }
}

bool MonitorCapture::capturing() const {
    return !m_writers.isEmpty() && m_writers.constFirst()->isRunning();
}

void MonitorCapture::burst(const Burst &b) {
    if (!capturing())
        return;
    if (m_format == CaptureWriter::Format::Raw)
        m_writers[b.side == SideA ? 0 : 1]->record(0, b.bytes.constData(), b.bytes.size(),
                                                   logTime(b.at));
    else
        m_writers[0]->record(b.side, b.bytes.constData(), b.bytes.size(), logTime(b.at), b.lines);
}

void MonitorCapture::sideEvent(int side, const QString &text, const MonitorStamp &at) {
    Q_UNUSED(side);
    Q_UNUSED(at);
    // Raw files hold only bytes, so events are dropped there.
    if (capturing() && m_format != CaptureWriter::Format::Raw)
        m_writers[0]->portEvent(text); // pcap: not kept
}

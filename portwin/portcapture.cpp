/*
 * Feeds a port's traffic to a CaptureWriter: the session calls the tap methods, and these pass
 * bytes on only while the writer runs. The writer's opened, refused and failed signals are relayed
 * with their message text. start() replaces any earlier writer, and stop() disconnects it and
 * drops it without waiting.
 */
#include "portwin/portcapture.h"

#include "portwin/portsession.h"

PortCapture::PortCapture(PortSession *session, QObject *parent)
    : QObject(parent), m_session(session) {
    session->addTap(this);
}

PortCapture::~PortCapture() {
    stop();
    if (m_session)
        m_session->removeTap(this);
}

void PortCapture::start(const QString &path, CaptureWriter::Format format) {
    stop();
    m_writer = new CaptureWriter(this);
    if (m_session) // named in the refusal of another capture of the file
        m_writer->setName(m_session->portName());
    connect(m_writer, &CaptureWriter::opened, this, &PortCapture::opened);
    // A refusal ends the capture before listeners hear of it, so capturing() is already false when
    // refused() arrives.
    connect(m_writer, &CaptureWriter::refused, this, [this, path](const SerialError &why) {
        stop();
        Q_EMIT refused(path, why.message);
    });
    connect(m_writer, &CaptureWriter::failed, this,
            [this](const SerialError &why, qint64 bytesNotWritten) {
                Q_EMIT failed(why.message, bytesNotWritten);
            });
    m_writer->start(path, format);
}

void PortCapture::stop() {
    if (!m_writer)
        return;
    m_writer->disconnect(this);
    m_writer->stop(); // the worker finishes the file alone
    // Later: this may run inside the writer's own signals.
    std::exchange(m_writer, nullptr)->deleteLater();
}

void PortCapture::received(const QByteArray &bytes, const TrafficStamp &) {
    if (capturing())
        m_writer->received(bytes.data(), bytes.size());
}

void PortCapture::sent(const QByteArray &bytes, const TrafficStamp &) {
    if (capturing())
        m_writer->sent(bytes.data(), bytes.size());
}

void PortCapture::portEvent(const PortEvent &event, const TrafficStamp &) {
    // A raw capture has no place for port events; only the Log format writes them.
    if (capturing() && m_writer->format() == CaptureWriter::Format::Log)
        m_writer->portEvent(event.text);
}

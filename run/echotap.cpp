/*
 * Registers with the session as a traffic tap and turns each received or sent chunk and port event
 * into log text via LogFormatter, collected in m_out. Every call writes and flushes what was
 * produced, then re-arms a single-shot idle timer from the formatter's deadline so an unfinished
 * line goes out after the quiet spell. The destructor flushes and unregisters.
 */
#include "run/echotap.h"

#include "portwin/portsession.h"

#include <algorithm>
#include <ctime>

namespace {

qint64 monoMsNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

EchoTap::EchoTap(PortSession *session, std::FILE *to, QObject *parent)
    : QObject(parent), m_session(session), m_to(to) {
    m_idle.setSingleShot(true);
    m_idle.setTimerType(Qt::PreciseTimer);
    connect(&m_idle, &QTimer::timeout, this, &EchoTap::onIdle);
    session->addTap(this);
}

EchoTap::~EchoTap() {
    flush();
    // A QPointer, so a session destroyed before the tap is not touched.
    if (m_session)
        m_session->removeTap(this);
}

void EchoTap::feed(LogFormatter::Direction d, const QByteArray &bytes, const TrafficStamp &at) {
    m_log.feed(d, bytes.constData(), bytes.size(), {at.wallMs, at.monoNs / 1000000}, m_out);
    write();
    armIdle();
}

void EchoTap::received(const QByteArray &bytes, const TrafficStamp &at) {
    feed(LogFormatter::Direction::Rx, bytes, at);
}

void EchoTap::sent(const QByteArray &bytes, const TrafficStamp &at) {
    feed(LogFormatter::Direction::Tx, bytes, at);
}

void EchoTap::portEvent(const PortEvent &event, const TrafficStamp &at) {
    m_log.event(event.text, at.wallMs, m_out);
    write();
    armIdle();
}

void EchoTap::flush() {
    m_idle.stop();
    m_log.flushAll(m_out);
    write();
}

void EchoTap::write() {
    if (m_out.isEmpty())
        return;
    std::fwrite(m_out.constData(), 1, size_t(m_out.size()), m_to);
    std::fflush(m_to);
    m_out.clear();
}

void EchoTap::armIdle() {
    const qint64 deadline = m_log.idleDeadline();
    // A negative deadline means no open line is waiting, so no timer should run.
    if (deadline < 0) {
        m_idle.stop();
        return;
    }
    // One millisecond past the deadline, so flushIdle sees it reached. Example: deadline 1000, now
    // 990, gives 11 ms. A deadline already past gives 1 ms.
    m_idle.start(int(std::max<qint64>(0, deadline - monoMsNow()) + 1));
}

void EchoTap::onIdle() {
    m_log.flushIdle(monoMsNow(), m_out);
    write();
    armIdle();
}

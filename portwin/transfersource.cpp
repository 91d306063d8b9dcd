/*
 * Drives a Transfer::Child program as both a source on the session's send path and a tap on its
 * input. start() attaches the source and adds the tap. pull() hands out the program's output,
 * received() feeds the port's bytes back to it, and sent() counts what the device took. When the
 * child finishes, the source waits until the device has taken everything handed out; on a cancel,
 * it first sends the abort sequence in place of its queue. end() then detaches and emits ended() a
 * single time.
 */
#include "portwin/transfersource.h"

#include "portwin/portsession.h"

#include <algorithm>

TransferSource::TransferSource(PortSession *session, QObject *parent)
    : QObject(parent), m_session(session), m_child(new Transfer::Child(this)) {
    // Output is announced only while running, so the session is not asked to pull from a finished
    // source.
    connect(m_child, &Transfer::Child::outputReady, this, [this] {
        if (m_session && m_running)
            m_session->sourceReady();
    });
    connect(m_child, &Transfer::Child::statusChanged, this, &TransferSource::progress);
    connect(m_child, &Transfer::Child::finished, this, &TransferSource::childFinished);
    m_abortWait.setSingleShot(true);
    m_abortWait.setInterval(kAbortMs);
    connect(&m_abortWait, &QTimer::timeout, this, &TransferSource::end);
}

TransferSource::~TransferSource() {
    if (m_session) {
        m_session->removeTap(this);
        if (m_session->attached(this))
            m_session->detach(this);
    }
}

bool TransferSource::start(const Job &job, QString *whyNot) {
    // The session must accept the source first. A child that will not start undoes that attach.
    if (m_running || !m_session || !m_session->attach(this, whyNot))
        return false;
    if (!m_child->start(job, whyNot)) {
        m_session->detach(this);
        return false;
    }
    m_running = true;
    m_childDone = m_aborting = m_lost = false;
    m_result = {};
    // Counters restart at zero. The lead below is line rate / 10 bits / 4: 115200 gives 2880
    // bytes, clamped between 256 and kOutBuffer.
    m_handed = m_taken = 0;
    // About a quarter second of the line: a Cancel is heard soon after.
    m_lead = qsizetype(
        std::clamp<qint64>(m_session->lineRate() / 10 / 4, 256, Transfer::Child::kOutBuffer));
    m_session->addTap(this, PortSession::TapPlace::First);
    return true;
}

void TransferSource::cancel() {
    if (m_running && !m_childDone)
        m_child->cancel();
}

QByteArray TransferSource::pull() {
    if (!m_running || m_aborting)
        return {};
    // Up to one buffer of the program's output. m_handed counts it so maybeEnd() can tell when the
    // device has taken all of it.
    QByteArray piece = m_child->take(Transfer::Child::kOutBuffer);
    m_handed += piece.size();
    return piece;
}

void TransferSource::sent(qsizetype n) {
    m_taken += n;
    maybeEnd();
}

void TransferSource::dropped(qsizetype, const QString &why) {
    if (!m_running)
        return;
    // m_lost keeps a later cancel from sending an abort on a port that is gone.
    m_lost = true;
    // If the program already finished, a success or cancel becomes a failure with the port's
    // reason, and the source ends. Otherwise the child is stopped with that reason.
    if (m_childDone) {
        if (m_result.ok || m_result.cancelled) {
            m_result.ok = false;
            m_result.why = why;
        }
        end();
        return;
    }
    m_child->stop(why);
}

void TransferSource::received(const QByteArray &bytes, const TrafficStamp &) {
    if (m_running && !m_childDone)
        m_child->feed(bytes);
}

void TransferSource::childFinished(const Result &result) {
    if (!m_running)
        return;
    m_childDone = true;
    m_result = result;
    // The tap goes at once, so bytes arriving after the program finished are not fed to it.
    if (m_session)
        m_session->removeTap(this);
    // A cancel on a live port sends the abort. A lost or gone port ends at once. Otherwise the
    // last output is offered, and the end waits until it is taken.
    if (result.cancelled && !m_lost) {
        sendAbort();
        return;
    }
    if (m_lost || !m_session || m_session->portGone()) {
        end();
        return;
    }
    m_session->sourceReady(); // its last bytes
    maybeEnd();
}

// What it had queued is dropped, and the abort takes its place.
void TransferSource::sendAbort() {
    m_aborting = true;
    m_session->detach(this);
    QString ignored;
    // If the session will not take the source back, it ends without an abort.
    if (!m_session->attach(this, &ignored)) {
        end();
        return;
    }
    const QByteArray abort = Transfer::Child::abortSequence();
    m_handed = m_taken = 0;
    // The timer ends the source after kAbortMs even if the device never takes the abort.
    m_abortWait.start();
    if (!m_session->send(this, abort)) {
        end();
        return;
    }
    // m_handed is set only once send() accepted the abort, so maybeEnd() waits for exactly its
    // bytes.
    m_handed = abort.size();
    maybeEnd();
}

void TransferSource::maybeEnd() {
    if (!m_running || !m_childDone)
        return;
    // While not aborting, bytes the program still holds keep the source running; during an abort,
    // only the abort's bytes count.
    if (!m_aborting && m_child->waiting() > 0)
        return;
    if (m_taken >= m_handed)
        end();
}

void TransferSource::end() {
    // m_running makes end() run once, since the timer, a drop and maybeEnd() can each reach it.
    if (!m_running)
        return;
    m_running = false;
    m_abortWait.stop();
    if (m_session) {
        m_session->removeTap(this);
        if (m_session->attached(this))
            m_session->detach(this);
    }
    Q_EMIT ended(m_result);
}

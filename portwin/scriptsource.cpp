#include "portwin/scriptsource.h"

#include "portconfig/configmap.h"
#include "portwin/portsession.h"
#include "script/scriptrunner.h"

#include <algorithm>

ScriptSource::ScriptSource(PortSession *session, QObject *parent)
    : QObject(parent), m_session(session), m_runner(new ScriptRunner(this, this)) {
    connect(session, &PortSession::bytesReceived, m_runner, &ScriptRunner::received);
    connect(session, &PortSession::portLost, m_runner, &ScriptRunner::portLost);
    connect(session, &PortSession::portBack, this, [this] {
        updateLead(); // the device back may run another rate
        m_runner->portBack();
    });
    connect(m_runner, &ScriptRunner::finished, this, [this] {
        if (m_session)
            m_session->detach(this);
        Q_EMIT finished();
    });
}

ScriptSource::~ScriptSource() {
    delete std::exchange(m_runner, nullptr); // the script ends before its port goes
    if (m_session && m_session->attached(this))
        m_session->detach(this);
}

bool ScriptSource::start(const QString &path, QString *whyNot) {
    if (running()) {
        if (whyNot)
            *whyNot = activity();
        return false;
    }
    if (!m_session || !m_session->attach(this, whyNot))
        return false;
    updateLead();
    if (!m_runner->start(path, whyNot)) {
        m_session->detach(this);
        return false;
    }
    return true;
}

void ScriptSource::stop() {
    m_runner->stop();
}

bool ScriptSource::running() const {
    return m_runner->isRunning();
}

// About a quarter second of the line, as a file goes: a write returns once
// its bytes are that close to the line.
void ScriptSource::updateLead() {
    const qint64 rate = m_session ? m_session->lineRate() : 0;
    m_lead = qsizetype(std::clamp<qint64>(rate / 10 / 4, 1024, 64 * 1024));
}

void ScriptSource::sent(qsizetype n) {
    if (m_runner)
        m_runner->sent(n);
}

void ScriptSource::dropped(qsizetype n, const QString &why) {
    if (m_runner)
        m_runner->dropped(n, why);
}

// ---- the port the script sees ------------------------------------------------

QString ScriptSource::notOpen() const {
    if (!m_session)
        return QStringLiteral("the port window is closed");
    return m_session->portGone() ? QStringLiteral("%1 is gone").arg(m_session->portName())
                                 : QStringLiteral("%1 is not open").arg(m_session->portName());
}

QString ScriptSource::portName() const {
    return m_session ? m_session->portName() : QString();
}

bool ScriptSource::portGone() const {
    return m_session && m_session->portGone();
}

bool ScriptSource::send(const QByteArray &bytes) {
    return m_session && m_session->send(this, bytes);
}

bool ScriptSource::setLine(ModemLine line, bool on, QString *why) {
    if (m_session && m_session->setLine(line, on))
        return true;
    *why = notOpen();
    return false;
}

bool ScriptSource::outputOn(ModemLine line) const {
    if (!m_session)
        return false;
    return line == ModemLine::DTR ? m_session->comm()->DTREnable() : m_session->comm()->RTSEnable();
}

bool ScriptSource::lines(ModemState *now, QString *why) const {
    if (!m_session || !m_session->comm()->PortOpen()) {
        *why = notOpen();
        return false;
    }
    const ModemLines read = m_session->comm()->modemLines();
    (*now)[ModemLine::DCD] = read.cd;
    (*now)[ModemLine::CTS] = read.cts;
    (*now)[ModemLine::DSR] = read.dsr;
    (*now)[ModemLine::DTR] = read.dtr;
    (*now)[ModemLine::RTS] = read.rts;
    return true;
}

bool ScriptSource::sendBreak(QString *why) {
    SerialError err;
    if (m_session && m_session->sendBreak(&err))
        return true;
    *why = m_session ? err.message : notOpen();
    return false;
}

bool ScriptSource::readSettings(LineSettings *runs, QString *why) const {
    SerialError err;
    if (m_session && m_session->readSettings(*runs, &err))
        return true;
    *why = err.message.isEmpty() ? notOpen() : err.message;
    return false;
}

// As Configure applies them: the settings written, judged after the far end's
// answer where one comes, the capture noted and the caption told.
void ScriptSource::applySettings(const LineSettings &wanted, SettingsDone done) {
    LineSettings before;
    QString why;
    if (!readSettings(&before, &why)) {
        done(false, before, why);
        return;
    }
    SerialError err;
    const bool written = m_session->writeSettings(wanted, &err);
    auto finish = [this, wanted, before, written, err, done](bool answered) {
        if (!m_session) {
            done(false, before, notOpen());
            return;
        }
        const PortSession::Applied r =
            m_session->settingsOutcome(wanted, before, written, err, answered);
        const LineSettings runs = r.ok ? wanted : r.actual;
        if (r.ok || r.stillOpen) {
            m_session->noteSettings();
            updateLead();
            Q_EMIT settingsApplied(runs);
        }
        done(r.ok, runs,
             r.ok ? QString()
                  : ConfigMap::refused(portName(), wanted, r.stillOpen, r.err.message, r.actual)
                        .replace(QLatin1Char('\n'), QLatin1Char(' ')));
    };
    if (written && m_session->answerPending())
        connect(
            m_session, &PortSession::answered, this, [finish] { finish(true); },
            Qt::SingleShotConnection);
    else
        finish(false);
}

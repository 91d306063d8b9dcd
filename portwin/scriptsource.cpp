#include "portwin/scriptsource.h"

#include "portconfig/configmap.h"
#include "portwin/portsession.h"
#include "script/scriptrunner.h"
#include "serial/ports/portmap.h"

#include <QDateTime>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>

ScriptSource::ScriptSource(PortSession *session, QObject *parent)
    : QObject(parent), m_session(session), m_runner(new ScriptRunner(this, this)) {
    session->addTap(this, PortSession::TapPlace::First);
    // Stop drops what the script queued and the line has not taken.
    connect(m_runner, &ScriptRunner::stopRequested, this, &ScriptSource::dropQueued);
    // Stop ends a transfer too, and its abort goes out now: the script's
    // place on the send path does not outlive the script by much.
    connect(m_runner, &ScriptRunner::stopRequested, this, [this] {
        if (!m_transfer || !m_transfer->running())
            return;
        m_transfer->cancel();
        // Detached by now (its queued bytes dropped): the abort is queued
        // directly, and the destructor takes it back if it has not gone.
        if (!std::exchange(m_abortQueued, true) && m_session && !m_session->portGone()) {
            const QByteArray abort = Transfer::Child::abortSequence();
            m_pieceIsTransfer = true;
            m_transferOut += abort.size();
            m_session->send(this, abort);
        }
    });
    connect(m_runner, &ScriptRunner::finished, this, [this] {
        dropQueued();
        Q_EMIT finished();
    });
}

ScriptSource::~ScriptSource() {
    delete std::exchange(m_runner, nullptr); // the script ends before its port goes
    if (!m_session)
        return;
    m_session->removeTap(this);
    m_session->detach(this); // also what it queued after it let go (a transfer's abort)
}

void ScriptSource::received(const QByteArray &bytes, const TrafficStamp &) {
    if (m_transfer && m_transfer->running()) {
        m_transfer->feed(bytes); // the script waits for the transfer meanwhile
        return;
    }
    if (m_runner)
        m_runner->received(bytes);
}

void ScriptSource::portEvent(const PortEvent &event, const TrafficStamp &) {
    if (!m_runner)
        return;
    if (event.kind == PortEvent::Kind::Gone) {
        m_runner->portLost();
    } else if (event.kind == PortEvent::Kind::Back) {
        updateLead(); // the device back may run another rate
        m_runner->portBack();
    }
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
    if (const Outcome<void> started = m_runner->start(path); !started) {
        if (whyNot)
            *whyNot = started.error().message;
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
    if (m_pieceIsTransfer) {
        m_transferOut -= n;
        maybeEndTransfer();
        return;
    }
    if (m_runner)
        m_runner->sent(n);
}

void ScriptSource::dropped(qsizetype n, const QString &why) {
    m_pending.clear(); // nowhere to go now
    m_pendingFrom = 0;
    if (m_transfer && m_transferDone) {
        m_abort.clear();
        m_transferOut = 0;
        if (m_transfer->running())
            m_transfer->stop(why);
        if (m_pieceIsTransfer)
            n = 0;
    }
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
    if (!m_session || m_session->portGone() || !m_session->comm()->PortOpen())
        return false;
    m_pending.push_back(bytes);
    m_session->sourceReady();
    return true;
}

// No more than the lead at a time: a key typed meanwhile waits behind one
// such slice at most, about a quarter second of the line.
QByteArray ScriptSource::pull() {
    m_pieceIsTransfer = false;
    if (m_pending.empty()) {
        if (!m_transfer || !m_transferDone)
            return {};
        QByteArray next =
            !m_abort.isEmpty() ? std::exchange(m_abort, {}) : m_transfer->take(m_lead);
        m_pieceIsTransfer = !next.isEmpty();
        m_transferOut += next.size();
        return next;
    }
    QByteArray &front = m_pending.front();
    if (m_pendingFrom == 0 && front.size() <= m_lead) {
        QByteArray next = std::move(front);
        m_pending.pop_front();
        return next;
    }
    QByteArray next = front.mid(m_pendingFrom, m_lead);
    m_pendingFrom += next.size();
    if (m_pendingFrom == front.size()) {
        m_pending.pop_front();
        m_pendingFrom = 0;
    }
    return next;
}

void ScriptSource::dropQueued() {
    m_pending.clear();
    m_pendingFrom = 0;
    if (m_session && m_session->attached(this))
        m_session->detach(this);
}

Outcome<void> ScriptSource::setLine(ModemLine line, bool on) {
    if (m_session && m_session->setLine(line, on))
        return {};
    return makeError(SerialErrorKind::NotOpen, portName(), notOpen());
}

bool ScriptSource::outputOn(ModemLine line) const {
    if (!m_session)
        return false;
    return line == ModemLine::DTR ? m_session->comm()->DTREnable() : m_session->comm()->RTSEnable();
}

Outcome<ModemState> ScriptSource::lines() const {
    if (!m_session || !m_session->comm()->PortOpen())
        return makeError(SerialErrorKind::NotOpen, portName(), notOpen());
    const ModemLines read = m_session->comm()->modemLines();
    ModemState now;
    now[ModemLine::DCD] = read.cd;
    now[ModemLine::CTS] = read.cts;
    now[ModemLine::DSR] = read.dsr;
    now[ModemLine::DTR] = read.dtr;
    now[ModemLine::RTS] = read.rts;
    return now;
}

Outcome<void> ScriptSource::sendBreak() {
    if (!m_session)
        return makeError(SerialErrorKind::NotOpen, portName(), notOpen());
    return m_session->sendBreak();
}

Outcome<LineSettings> ScriptSource::readSettings() const {
    Outcome<LineSettings> runs =
        m_session ? m_session->readSettings() : Outcome<LineSettings>(SerialError{});
    if (runs || !runs.error().message.isEmpty())
        return runs;
    return makeError(SerialErrorKind::NotOpen, portName(), notOpen());
}

// As Configure applies them: the settings written, judged after the far end's
// answer where one comes, the capture noted and the caption told.
void ScriptSource::applySettings(const LineSettings &wanted, SettingsDone done) {
    const Outcome<LineSettings> read = readSettings();
    if (!read) {
        done(read.error());
        return;
    }
    const LineSettings before = read.value();
    const Outcome<void> written = m_session->writeSettings(wanted);
    auto finish = [this, wanted, before, written, done](bool answered) {
        if (!m_session) {
            done(makeError(SerialErrorKind::NotOpen, QString(), notOpen()));
            return;
        }
        const PortSession::Applied r =
            m_session->settingsOutcome(wanted, before, written, answered);
        const LineSettings runs = r.ok ? wanted : r.actual;
        if (r.ok || r.stillOpen) {
            m_session->noteSettings();
            updateLead();
            Q_EMIT settingsApplied(runs);
        }
        if (r.ok)
            done(runs);
        else
            done(makeError(
                r.err.kind == SerialErrorKind::None ? SerialErrorKind::Unsupported : r.err.kind,
                r.err.device,
                ConfigMap::refused(portName(), wanted, r.stillOpen, r.err.message, r.actual)
                    .replace(QLatin1Char('\n'), QLatin1Char(' '))));
    };
    if (written && m_session->answerPending())
        connect(
            m_session, &PortSession::answered, this, [finish] { finish(true); },
            Qt::SingleShotConnection);
    else
        finish(false);
}

// The port map as this window sees it, in tio's words: the identity a device
// is known by as its tid, the kernel driver behind a tty from sysfs. Only
// names are looked at; nothing is opened.
QList<ScriptDevice> ScriptSource::devices() const {
    QList<ScriptDevice> out;
    const QMap<int, PortMap::Entry> map = PortMap::entries();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        ScriptDevice d;
        d.path = it->device;
        d.description =
            it->description.isEmpty() ? QStringLiteral("COM%1").arg(it.key()) : it->description;
        if (it->device == QLatin1String(PortMap::kLoopback)) {
            d.tid = d.driver = QStringLiteral("loopback");
        } else if (it->device.startsWith(QLatin1String("rfc2217://"))) {
            d.tid = it->device;
            d.driver = QStringLiteral("rfc2217");
        } else if (it->device.startsWith(QLatin1String("/dev/")) &&
                   !it->device.contains(QLatin1String("/.."))) { // /dev never hangs
            d.tid = PortMap::identityFor(it.key()).path;
            struct stat st {};
            if (::stat(QFile::encodeName(it->device).constData(), &st) == 0)
                d.uptime = std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - st.st_ctime);
            const QString node = QFileInfo(QFileInfo(it->device).canonicalFilePath()).fileName();
            d.driver = QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(node))
                           .canonicalFilePath()
                           .section(QLatin1Char('/'), -1);
        } else {
            d.tid = it->device;
        }
        out << d;
    }
    return out;
}

// ---- a transfer the script asked for -------------------------------------------

Transfer::Child *ScriptSource::runningTransfer() const {
    return m_transfer && m_transferDone ? m_transfer : nullptr;
}

void ScriptSource::transfer(const QString &path, const QString &protocol, bool receive,
                            TransferDone done) {
    const auto p = Transfer::protocolNamed(protocol);
    if (!p) {
        done(false, QStringLiteral("unknown protocol \"%1\"").arg(protocol));
        return;
    }
    if (!m_session || m_session->portGone() || !m_session->comm()->PortOpen()) {
        done(false, notOpen());
        return;
    }
    if (m_transferDone) {
        done(false, QStringLiteral("a file transfer is running"));
        return;
    }
    if (!m_transfer) {
        m_transfer = new Transfer::Child(this);
        connect(m_transfer, &Transfer::Child::outputReady, this, [this] {
            if (m_session)
                m_session->sourceReady();
        });
        connect(m_transfer, &Transfer::Child::finished, this, &ScriptSource::transferFinished);
    }
    QString why;
    if (!m_transfer->start(
            {*p, receive ? Transfer::Direction::Receive : Transfer::Direction::Send, path}, &why)) {
        done(false, why);
        return;
    }
    m_transferDone = std::move(done);
    m_transferOver = false;
    m_transferOut = 0;
    m_abort.clear();
    m_abortQueued = false;
}

void ScriptSource::transferFinished(const Transfer::Child::Result &result) {
    m_transferResult = result;
    m_transferOver = true;
    if (result.cancelled && !std::exchange(m_abortQueued, true)) // the far end hears it stop
        m_abort = Transfer::Child::abortSequence();
    if (m_session && !m_session->portGone())
        m_session->sourceReady();
    maybeEndTransfer();
}

void ScriptSource::maybeEndTransfer() {
    if (!m_transferOver || !m_transferDone)
        return;
    const bool lineGone = !m_session || m_session->portGone();
    if (!lineGone && (m_transferOut > 0 || !m_abort.isEmpty() || m_transfer->waiting() > 0))
        return;
    const Transfer::Child::Result r = m_transferResult;
    TransferDone done = std::exchange(m_transferDone, {});
    done(r.ok, r.ok ? QString() : (r.cancelled ? QStringLiteral("cancelled") : r.why));
}

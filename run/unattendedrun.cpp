#include "run/unattendedrun.h"

#include "capture/captureformat.h"

#include "portwin/portcapture.h"
#include "portwin/portsession.h"
#include "portwin/scriptsource.h"
#include "run/echotap.h"
#include "run/runexit.h"
#include "script/scriptrunner.h"
#include "serial/base/printable.h"
#include "serial/base/worker.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// A QTimer takes about 24 days at most; a longer --timeout is re-armed.
constexpr qint64 kTimerMaxMs = 24LL * 24 * 3600 * 1000;

struct Found {
    int number = 0;
    QString why;
};

} // namespace

UnattendedRun::UnattendedRun(Options options, std::FILE *out, std::FILE *err, QObject *parent)
    : QObject(parent), m_o(std::move(options)), m_out(out), m_err(err) {
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &UnattendedRun::onTimeout);
}

// The script goes first (its process group killed at once), then the echo's
// and the capture's open lines, then the port, as a window closing does.
UnattendedRun::~UnattendedRun() {
    m_timeout.stop();
    delete std::exchange(m_script, nullptr);
    delete std::exchange(m_echo, nullptr);
    delete std::exchange(m_capture, nullptr); // the writer finishes the file alone
    if (m_session) {
        m_session->unload();
        delete std::exchange(m_session, nullptr);
    }
}

void UnattendedRun::say(const QString &message) {
    std::fprintf(m_err, "qarvelo: %s\n", Printable::forTerminal(message).constData());
    std::fflush(m_err);
}

void UnattendedRun::start(std::function<void(int)> done) {
    m_done = std::move(done);
    if (m_o.timeoutMs > 0) {
        m_timeoutLeftMs = m_o.timeoutMs;
        m_timeout.start(int(std::min(m_timeoutLeftMs, kTimerMaxMs)));
    }
    findPort();
}

void UnattendedRun::onTimeout() {
    m_timeoutLeftMs -= std::min(m_timeoutLeftMs, kTimerMaxMs);
    if (m_timeoutLeftMs > 0) {
        m_timeout.start(int(std::min(m_timeoutLeftMs, kTimerMaxMs)));
        return;
    }
    end(RunExit::kTimedOut, QStringLiteral("the run took longer than --timeout %1 s: stopped")
                                .arg(double(m_o.timeoutMs) / 1000.0));
}

// The port map reads its file and looks at the paths it names, and a path
// named here is looked at too: any of them may sit on a disk that does not
// answer, so this runs beside the loop, which keeps the timeout and the
// signals working.
void UnattendedRun::findPort() {
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"));
    const QString port = m_o.port;
    auto look = [port]() -> QString {
        PortMap::entries();
        return port.startsWith(QLatin1Char('/')) ? PortMap::notAPort(port) : QString();
    };
    auto found = [this, port](const QString &why) {
        if (!why.isEmpty()) {
            end(RunExit::kPortNotOpened,
                QStringLiteral("%1 could not be opened: %2").arg(Printable::escaped(port), why));
            return;
        }
        if (const auto m = com.match(port); m.hasMatch()) {
            openPort(m.captured(1).toInt());
            return;
        }
        const Outcome<int> n = PortMap::portFor(port, {});
        if (!n) {
            end(RunExit::kPortNotOpened, QStringLiteral("%1 could not be opened: %2")
                                             .arg(Printable::escaped(port), n.error().message));
            return;
        }
        openPort(n.value());
    };
    if (!Worker::run(this, look, std::function<void(QString)>(found)).started())
        found(look()); // no thread to be had: here, rather than never
}

void UnattendedRun::openPort(int number) {
    m_entry = QStringLiteral("COM%1").arg(number);
    m_session = new PortSession(this);
    if (m_session->OpenPort(qint16(number)) || !m_session->answerPending()) {
        opened();
        return;
    }
    connect(m_session, &PortSession::answered, this, &UnattendedRun::opened,
            Qt::SingleShotConnection);
}

void UnattendedRun::opened() {
    if (m_ended)
        return;
    if (!m_session->comm()->PortOpen()) {
        const SerialError err =
            m_session->openError() ? m_session->openError() : m_session->comm()->lastError();
        end(RunExit::kPortNotOpened,
            m_o.describeOpenFailure
                ? m_o.describeOpenFailure(m_entry, err)
                : QStringLiteral("%1 could not be opened: %2").arg(m_entry, err.message));
        return;
    }
    // The taps before anything is sent: the echo and the capture see it all.
    if (m_o.echo)
        m_echo = new EchoTap(m_session, m_err, this);
    m_script = new ScriptSource(m_session, this);
    connect(m_script->runner(), &ScriptRunner::printed, this, [this](const QStringList &lines) {
        for (const QString &line : lines) {
            const QByteArray text = line.toUtf8();
            std::fwrite(text.constData(), 1, size_t(text.size()), m_out);
            std::fputc('\n', m_out);
        }
        std::fflush(m_out); // a CI log shows it as it is printed
    });
    connect(m_script, &ScriptSource::finished, this, &UnattendedRun::scriptFinished);
    m_script->runner()->setEveryPrint(true);
    if (!m_o.settingsGiven) {
        startCapture();
        return;
    }
    // As Configure applies them: a port that refuses some keeps running what
    // it ran, and says what it refused.
    m_script->applySettings(m_o.settings,
                            [this](const Outcome<LineSettings> &runs) {
                                if (m_ended)
                                    return;
                                if (!runs)
                                    say(runs.error().message);
                                startCapture();
                            });
}

void UnattendedRun::startCapture() {
    if (m_o.log.isEmpty()) {
        startScript();
        return;
    }
    m_capture = new PortCapture(m_session, this);
    connect(m_capture, &PortCapture::opened, this, &UnattendedRun::startScript,
            Qt::SingleShotConnection);
    connect(
        m_capture, &PortCapture::refused, this, [this](const QString &path, const QString &why) {
            end(RunExit::kUsage, QStringLiteral("--log %1: %2").arg(Printable::escaped(path), why));
        });
    // The run goes on without it, as a window's does; standard error says so.
    connect(m_capture, &PortCapture::failed, this, [this](const QString &why, qint64 lost) {
        say(QStringLiteral("--log: the capture stopped: %1 (%2 bytes not written)")
                .arg(why, QString::number(lost)));
    });
    // The format by the name's suffix (.log, .bin, .pcap), as a window's
    // capture takes it; any other name is a text log under exactly that name.
    const auto chosen = CaptureFormat::byName(
        CaptureFormat::choices(QStringLiteral("Raw received bytes (*.bin)")), m_o.log);
    m_capture->start(m_o.log, chosen ? chosen->format : CaptureWriter::Format::Log);
}

void UnattendedRun::startScript() {
    if (m_ended)
        return;
    QString why;
    if (!m_script->start(m_o.script, &why))
        end(RunExit::kScriptError, QStringLiteral("%1: %2").arg(m_o.script, why));
}

void UnattendedRun::scriptFinished() {
    if (m_ended)
        return;
    const ScriptStatus s = m_script->runner()->status();
    using E = ScriptStatus::End;
    switch (s.end) {
    case E::Returned:
        endAfterOutput(RunExit::kEnded, {});
        return;
    case E::Exited:
        endAfterOutput(RunExit::forScriptExit(s.code), {});
        return;
    case E::Failed:
    case E::OutOfMemory:
        endAfterOutput(RunExit::kScriptError, s.message);
        return;
    case E::Stopped: // only this object stops it, and it has ended first
        endAfterOutput(RunExit::kScriptError, QStringLiteral("the script was stopped"));
        return;
    }
}

// A write returns once its bytes are in the port's queue, up to a quarter
// second ahead of the line: `write("reboot\r") exit(0)` must still reach the
// board before the port is closed.
void UnattendedRun::endAfterOutput(int code, const QString &message) {
    // Queued here, in the port's queue and in the driver's (a UART's FIFO aside).
    auto left = [this]() -> qint64 {
        if (!m_session || !m_session->comm()->PortOpen())
            return 0;
        return m_session->sendBacklog() + m_session->comm()->outputQueued();
    };
    const qint64 queued = left();
    if (queued == 0) {
        end(code, message);
        return;
    }
    const qint64 rate = std::max<qint64>(m_session->lineRate(), 50);
    // The driver tells nobody when its queue is empty: looked at again when
    // what it held should have gone, at the line's rate.
    auto check = [this, left, rate, code, message] {
        if (const qint64 n = left(); n > 0)
            m_drainLook.start(int(std::min<qint64>(n * 10 * 1000 / rate + 1, 1000)));
        else
            end(code, message);
    };
    m_drainLook.setSingleShot(true);
    connect(&m_drainLook, &QTimer::timeout, this, check);
    connect(m_session->comm(), &SerialComm::outputDrained, this, check);
    connect(m_session, &PortSession::portLost, this, [this, code, message] { end(code, message); });
    // A line that takes nothing (a peer that does not read) does not hold the run forever.
    m_drainBound.setSingleShot(true);
    connect(&m_drainBound, &QTimer::timeout, this, [this, code, message] { end(code, message); });
    m_drainBound.start(int(std::min<qint64>(2000 + queued * 10 * 1000 / rate, kTimerMaxMs)));
    check();
}

void UnattendedRun::end(int code, const QString &message) {
    if (m_ended)
        return;
    m_ended = true;
    m_timeout.stop();
    m_drainBound.stop();
    m_drainLook.stop();
    if (!message.isEmpty())
        say(message);
    if (m_done)
        m_done(code);
}

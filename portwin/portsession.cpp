#include "portwin/portsession.h"

#include "portconfig/configmap.h"

#include <algorithm>

namespace {

QString modemLineName(ModemLine line) {
    static const char *const names[] = {"DCD", "CTS", "DSR", "RTS", "DTR"};
    return QLatin1String(names[int(line)]);
}

} // namespace

template <typename Call> void PortSession::eachTap(Call call) {
    ++m_tapping;
    for (std::size_t i = 0; i < m_taps.size(); ++i) // a tap may remove itself meanwhile
        if (TrafficTap *tap = m_taps[i])
            call(*tap);
    call(m_history); // last: the window may react to it, even by ending the program
    if (--m_tapping == 0)
        std::erase(m_taps, nullptr);
}

PortSession::PortSession(QObject *parent)
    : QObject(parent), MSComm1(new SerialComm(this)), m_reopen(new AutoReopen(MSComm1, this)) {
    connect(MSComm1, &SerialComm::OnComm, this, &PortSession::MSComm1_OnComm);
    connect(MSComm1, &SerialComm::outputDrained, this, &PortSession::onOutputDrained);
    connect(MSComm1, &SerialComm::answered, this, &PortSession::onAnswered);
    // The far end changed the line by itself (a network server said so).
    connect(MSComm1, &SerialComm::settingsChanged, this, [this] {
        settingsMayHaveChanged();
        noteSettings();
        Q_EMIT settingsChanged();
    });
    connect(m_reopen, &AutoReopen::phaseChanged, this, &PortSession::waitingChanged);
    connect(m_reopen, &AutoReopen::reopened, this, &PortSession::onReopened);
    m_repeatWake.setSingleShot(true);
    connect(&m_repeatWake, &QTimer::timeout, this, [this] {
        m_repeatHeld = false;
        armTimer();
    });
    Timer1.setInterval(1);
    Timer1.setTimerType(Qt::PreciseTimer);
    connect(&Timer1, &QTimer::timeout, this, &PortSession::Timer1_Timer);

    // Load step: the timer runs from here to the unload step.
    timerEnabled = true;
    armTimer();
}

PortSession::~PortSession() {
    timerEnabled = false;
    Timer1.stop();
    // The component closes its port as it goes; nothing of that reaches a
    // session half torn down.
    MSComm1->disconnect(this);
    m_reopen->disconnect(this);
}

void PortSession::unload() {
    timerEnabled = false;
    Timer1.stop();
    m_reopen->stop();
}

bool PortSession::OpenPort(qint16 nPortNum, const LineSettings &settings) {
    m_openError = {};
    m_portNumber = nPortNum;
    if (const Outcome<void> set = MSComm1->setCommPort(nPortNum); !set) {
        m_openError = set.error();
        return false;
    }
    if (const Outcome<void> set = MSComm1->setSettings(settingsText(settings)); !set) {
        m_openError = set.error();
        return false;
    }
    MSComm1->setInputLen(0);
    MSComm1->setRThreshold(1);
    MSComm1->setSThreshold(0);
    MSComm1->setHandshaking(0);
    if (const Outcome<void> opened = MSComm1->setPortOpen(true); !opened) {
        m_openError = opened.error();
    } else if (MSComm1->answerPending()) {
        m_openPending = true; // onAnswered() settles it
        return false;
    }
    pollPending = true;
    armTimer();
    return MSComm1->PortOpen();
}

void PortSession::onAnswered() {
    if (m_openPending) {
        m_openPending = false;
        if (!MSComm1->PortOpen())
            m_openError = MSComm1->lastError();
        pollPending = true;
        armTimer();
    }
    Q_EMIT answered();
}

// ---- serial events -------------------------------------------------------

void PortSession::MSComm1_OnComm() {
    const int ev = MSComm1->CommEvent();
    ModemLine line;
    if (ev == SerialComm::comEvReceive) {
        const QByteArray in = MSComm1->Input();
        const TrafficStamp at = TrafficStamp::now();
        eachTap([&](TrafficTap &tap) { tap.received(in, at); });
    } else if (lineForEvent(ev, &line)) {
        const bool on = line == ModemLine::DCD   ? MSComm1->CDHolding()
                        : line == ModemLine::CTS ? MSComm1->CTSHolding()
                                                 : MSComm1->DSRHolding();
        tell(PortEvent::Kind::LineChanged,
             QStringLiteral("%1 %2").arg(modemLineName(line),
                                         on ? QStringLiteral("on") : QStringLiteral("off")));
        Q_EMIT labelChanged(line, on);
        pollPending = true; // the indicator follows on the next tick
        armTimer();
    } else if (ev == SerialComm::comEvPortGone && portGone()) {
        showPortGone();
    }
}

void PortSession::showPortGone() {
    // Logged first: whatever the loss makes others do (a message box) comes after.
    tell(PortEvent::Kind::Gone, QStringLiteral("port gone"));
    dropBacklog(QStringLiteral("%1 is gone").arg(portName()));
    // Repeat does not start sending by itself when the device is back.
    s.bRepeat = false;
    Q_EMIT repeatChanged(false);
    m_repeatHeld = false;
    m_repeatWake.stop();
    m_unknownLines = 0;
    paintChanged(lines.showClosed() | (1u << int(ModemLine::RTS)) | (1u << int(ModemLine::DTR)));
    // DTREnable and RTSEnable stay: they are what the device gets when it is back.
    Q_EMIT portLost();
    armTimer();
}

QString PortSession::lossText() const {
    QString text = QStringLiteral("   port gone");
    const AutoReopen::Phase phase = m_reopen->phase();
    if (phase != AutoReopen::Phase::Idle)
        text += QStringLiteral(", ") + reopenText(phase, m_reopen->waitingFor(), m_reopen->cause(),
                                                  m_reopen->watchError());
    else if (const QString why = MSComm1->lastError().message; !why.isEmpty())
        text += QStringLiteral(": ") + why;
    return text;
}

void PortSession::onReopened() {
    settingsMayHaveChanged(); // the device back may run another rate
    tellSettings(PortEvent::Kind::Back, QStringLiteral("port back"));
    Q_EMIT portBack();
    pollPending = true; // the indicators follow the lines again
    armTimer();
}

// ---- timer -----------------------------------------------------------------

bool PortSession::tickNeeded() const {
    if (!timerEnabled)
        return false;
    if (pollPending || m_polledLast)
        return true;
    // Repeat only sends on an open port; a closed or vanished one must not keep
    // a 1 ms timer spinning for nothing, nor one whose line has no room.
    if (s.bRepeat && MSComm1->PortOpen() && !m_repeatHeld && !keyHolder())
        return true;
    // A device that cannot report line changes must be polled.
    return MSComm1->PortOpen() && !MSComm1->modemChangesNotified();
}

void PortSession::armTimer() {
    // The tick stays 1 ms while anything can change; an idle window sleeps.
    if (tickNeeded()) {
        if (!Timer1.isActive())
            Timer1.start();
    } else {
        Timer1.stop();
    }
}

void PortSession::Timer1_Timer() {
    pollModemLines();
    repeatStep();
    armTimer();
}

// One look at the lines per tick; the indicators that changed are repainted.
// Lines that report their changes are read only after one was reported (or
// DTR/RTS were switched): a Repeat tick then costs no modem-line reads.
void PortSession::pollModemLines() {
    const bool mustPoll = MSComm1->PortOpen() && !MSComm1->modemChangesNotified();
    const bool poll = pollPending || mustPoll || m_polledLast;
    pollPending = false;
    m_polledLast = mustPoll; // one more look after polling ends shows how it ended
    if (!poll)
        return;
    if (MSComm1->PortOpen()) {
        const ModemLines read = MSComm1->modemLines();
        ModemState now;
        now[ModemLine::DCD] = read.cd;
        now[ModemLine::CTS] = read.cts;
        now[ModemLine::DSR] = read.dsr;
        now[ModemLine::RTS] = read.rts;
        now[ModemLine::DTR] = read.dtr;
        // A line the far end has not acknowledged is shown as unknown, not as asked.
        const unsigned unknown = (read.rtsKnown ? 0u : 1u << int(ModemLine::RTS)) |
                                 (read.dtrKnown ? 0u : 1u << int(ModemLine::DTR));
        const unsigned known = lines.tick(now) | firstShowing() | (m_unknownLines & ~unknown);
        m_unknownLines = unknown;
        paintChanged(known & ~unknown);
        for (ModemLine l : {ModemLine::RTS, ModemLine::DTR})
            if (unknown & (1u << int(l)))
                Q_EMIT lineUnknown(l);
    } else if (!portGone()) {
        // Never opened: nothing to ask; show the lines as off.
        paintChanged(lines.showClosed() | firstShowing());
    }
    s.bLastCD = lines.last[ModemLine::DCD];
    s.bLastCTS = lines.last[ModemLine::CTS];
    s.bLastDSR = lines.last[ModemLine::DSR];
    s.bLastRTS = lines.last[ModemLine::RTS];
    s.bLastDTR = lines.last[ModemLine::DTR];
}

unsigned PortSession::firstShowing() {
    // The indicators start painted as on; the first tick paints every line as
    // read, so that what assistive technology is told matches from then on.
    if (m_linesShown)
        return 0;
    m_linesShown = true;
    unsigned all = 0;
    for (ModemLine l : kTickOrder)
        all |= 1u << int(l);
    return all;
}

// Bit i of mask stands for ModemLine i; those lines are shown as lines.last has them.
void PortSession::paintChanged(unsigned mask) {
    for (ModemLine l : kTickOrder)
        if (mask & (1u << int(l)))
            Q_EMIT linePainted(l, lines.last[l]);
}

bool PortSession::toggleLine(ModemLine line, bool marked) {
    const bool dtr = line == ModemLine::DTR;
    if (portGone()) {
        if (dtr)
            MSComm1->setDTREnable(marked);
        else
            MSComm1->setRTSEnable(marked);
        return true;
    }
    if (!MSComm1->PortOpen())
        return false;
    if (dtr)
        MSComm1->setDTREnable(!MSComm1->DTREnable());
    else
        MSComm1->setRTSEnable(!MSComm1->RTSEnable());
    pollPending = true;
    armTimer();
    return true;
}

bool PortSession::setLine(ModemLine line, bool on) {
    if (line != ModemLine::DTR && line != ModemLine::RTS)
        return false;
    const bool dtr = line == ModemLine::DTR;
    if ((dtr ? MSComm1->DTREnable() : MSComm1->RTSEnable()) != on && !toggleLine(line, on))
        return false;
    Q_EMIT lineSwitched(line, on);
    return true;
}

// ---- Repeat ----------------------------------------------------------------

void PortSession::toggleRepeat() {
    if (keyHolder() && !s.bRepeat) { // waits until the file is out
        Q_EMIT sendRefused();
        Q_EMIT repeatChanged(false);
        return;
    }
    s.bRepeat = !s.bRepeat;
    m_repeatHeld = false;
    settingsMayHaveChanged(); // read once per Repeat, not per tick
    m_repeatWake.stop();
    armTimer();
}

// Send again only when the previous send has left and the line has room for
// the text; otherwise sleep until it has.
void PortSession::repeatStep() {
    if (!s.bRepeat || !MSComm1->PortOpen() || keyHolder()) // waits for the file to be out
        return;
    if (!m_pace.isKnown()) // read once per Repeat or configuration, not per tick
        m_pace = RepeatPace(lineRate());
    const qsizetype held = SerialComm::kOutputQueueLimit - MSComm1->outputRoom();
    const RepeatPace::Step step =
        m_pace.next(m_backlog.empty(), MSComm1->outputQueued(), held, s.sLastSent.size());
    if (step.action == RepeatPace::Action::Send) {
        SendString(s.sLastSent);
        return;
    }
    m_repeatHeld = true; // outputDrained or the wake timer lets it go on
    if (step.action == RepeatPace::Action::WakeAfter)
        m_repeatWake.start(step.wakeMs);
}

void PortSession::onOutputDrained() {
    feedOutput();
    if (m_repeatHeld && m_backlog.empty()) {
        m_repeatWake.stop();
        m_repeatHeld = false;
        armTimer();
    }
}

// ---- transmit ----------------------------------------------------------------

void PortSession::SendString(const QByteArray &text) {
    if (portGone() || keyHolder()) { // nothing can go out: say so, and echo nothing as sent
        Q_EMIT sendRefused();
        return;
    }
    if (!MSComm1->PortOpen()) {
        s.recordSend(text); // nothing left the port: nothing to capture
        Q_EMIT txChanged();
        return;
    }
    s.sLastSent = text;
    send(&m_keys, text);
}

bool PortSession::attach(SendSource *source, QString *whyNot) {
    // Only one source that runs over time: a file and a script exclude each other.
    if (!m_sources.empty()) {
        if (whyNot)
            *whyNot = m_sources.front()->activity();
        return false;
    }
    if (portGone() || !MSComm1->PortOpen()) {
        if (whyNot)
            *whyNot = QStringLiteral("the port is not open");
        return false;
    }
    m_sources.push_back(source);
    m_lineRate = -1; // read once per source
    armTimer();      // Repeat, if on, waits until the file is out
    return true;
}

void PortSession::detach(SendSource *source) {
    std::erase(m_sources, source);
    // What the device has not taken stays unsent.
    for (auto it = m_backlog.begin(); it != m_backlog.end();) {
        if (it->from != source) {
            ++it;
            continue;
        }
        if (it == m_backlog.begin())
            m_backlogDone = 0;
        it = m_backlog.erase(it);
    }
    feedOutput(); // what waited behind it
    armTimer();   // Repeat goes on
}

bool PortSession::attached(const SendSource *source) const {
    return std::find(m_sources.begin(), m_sources.end(), source) != m_sources.end();
}

const SendSource *PortSession::keyHolder() const {
    for (const SendSource *src : m_sources)
        if (src->holdsKeys())
            return src;
    return nullptr;
}

bool PortSession::send(SendSource *source, const QByteArray &bytes) {
    if (portGone() || !MSComm1->PortOpen())
        return false;
    if (!bytes.isEmpty())
        m_backlog.push_back({source, bytes});
    feedOutput();
    return true;
}

void PortSession::dropBacklog(const QString &why) {
    std::deque<Piece> gone;
    gone.swap(m_backlog); // nowhere to go now
    qsizetype done = std::exchange(m_backlogDone, 0);
    std::vector<std::pair<SendSource *, qsizetype>> lost;
    for (SendSource *src : m_sources)
        lost.emplace_back(src, 0);
    for (const Piece &p : gone) {
        auto it =
            std::find_if(lost.begin(), lost.end(), [&](auto &l) { return l.first == p.from; });
        if (it == lost.end())
            it = lost.insert(lost.end(), {p.from, 0});
        it->second += p.bytes.size() - std::exchange(done, 0);
    }
    // Every running source hears of it, queued bytes or not; a source may
    // detach itself meanwhile.
    for (const auto &[src, n] : lost)
        src->dropped(n, why);
}

// Hands waiting bytes to the output queue as far as it has room, in order; the
// echo, history and TX light follow each piece as it enters. An empty queue
// asks the attached sources for more.
void PortSession::feedOutput() {
    bool echoed = false;
    while (MSComm1->PortOpen()) {
        if (m_backlog.empty()) {
            for (SendSource *src : m_sources)
                if (QByteArray more = src->pull(); !more.isEmpty()) {
                    m_backlog.push_back({src, std::move(more)});
                    break;
                }
            if (m_backlog.empty())
                break;
        }
        Piece &head = m_backlog.front();
        SendSource *from = head.from;
        qsizetype n = std::min(MSComm1->outputRoom(), head.bytes.size() - m_backlogDone);
        if (const qsizetype lead = from->lead(); lead >= 0) // the rest once the line took more
            n = std::min(n, lead - (SerialComm::kOutputQueueLimit - MSComm1->outputRoom()));
        if (n <= 0)
            break;
        const QByteArray piece =
            n == head.bytes.size() ? head.bytes : head.bytes.mid(m_backlogDone, n);
        const qsizetype taken = MSComm1->Output(piece);
        if (taken <= 0)
            break;
        const QByteArray took = taken == piece.size() ? piece : piece.first(taken);
        const TrafficStamp at = TrafficStamp::now();
        eachTap([&](TrafficTap &tap) { tap.sent(took, at); });
        echoed = true;
        m_backlogDone += taken;
        if (m_backlogDone == head.bytes.size()) {
            m_backlog.pop_front();
            m_backlogDone = 0;
        }
        from->sent(taken); // last: a source may end itself here
    }
    if (echoed)
        Q_EMIT txChanged();
}

qsizetype PortSession::sendBacklog() const {
    qsizetype n = -m_backlogDone;
    for (const Piece &p : m_backlog)
        n += p.bytes.size();
    return n;
}

qint64 PortSession::lineRate() {
    if (m_lineRate < 0) {
        const Outcome<LineSettings> ls = MSComm1->readLineSettings();
        m_lineRate = ls ? ls.value().baud : 0;
    }
    return m_lineRate;
}

void PortSession::settingsMayHaveChanged() {
    m_pace = {};
    m_lineRate = -1;
}

bool PortSession::setRxVisible(qint16 n) {
    if (n == s.nRxVisible)
        return false;
    s.nRxVisible = n;
    return true;
}

bool PortSession::setTxVisible(qint16 n) {
    if (n == s.nTxVisible)
        return false;
    s.nTxVisible = n;
    return true;
}

// ---- configuration -----------------------------------------------------------

Outcome<LineSettings> PortSession::readSettings() const {
    if (!MSComm1->PortOpen())
        return SerialError{};
    return MSComm1->readLineSettings();
}

Outcome<void> PortSession::writeSettings(const LineSettings &wanted) {
    settingsMayHaveChanged();
    return MSComm1->writeLineSettings(wanted);
}

PortSession::Applied PortSession::settingsOutcome(const LineSettings &wanted,
                                                  const LineSettings &before,
                                                  const Outcome<void> &written,
                                                  bool answered) const {
    Applied a;
    a.ok = bool(written);
    SerialError err = written.error();
    if (written && answered) {
        // The answer came from the far end: only what it confirmed counts.
        err = MSComm1->lastError();
        const Outcome<LineSettings> confirmed = MSComm1->readLineSettings();
        a.ok = !err && confirmed && confirmed.value() == wanted;
        if (!err && !a.ok && MSComm1->PortOpen())
            err.message = QStringLiteral("the server set %1")
                              .arg(settingsText(confirmed ? confirmed.value() : LineSettings{}));
    }
    a.err = err;
    if (a.ok)
        return a;
    // The port kept other settings: say what it really runs.
    a.actual = before;
    if (MSComm1->PortOpen()) {
        const Outcome<LineSettings> now = MSComm1->readLineSettings();
        a.stillOpen = bool(now);
        if (now)
            a.actual = now.value();
    } else {
        a.stillOpen = false;
    }
    return a;
}

QString PortSession::sendUnavailable() const {
    if (portGone())
        return QStringLiteral("%1 is gone").arg(portName());
    if (!MSComm1->PortOpen())
        return QStringLiteral("%1 is not open").arg(portName());
    return {};
}

QString PortSession::breakUnavailable() const {
    if (portGone())
        return QStringLiteral("%1 is gone").arg(portName());
    return MSComm1->breakUnsupported();
}

Outcome<void> PortSession::sendBreak() {
    if (const QString why = breakUnavailable(); !why.isEmpty())
        return makeError(SerialErrorKind::NotOpen, QString(), why);
    return MSComm1->sendBreak();
}

// ---- taps ------------------------------------------------------------------

void PortSession::History::received(const QByteArray &bytes, const TrafficStamp &) {
    session.s.received(bytes);
    Q_EMIT session.rxChanged();
}

void PortSession::History::sent(const QByteArray &bytes, const TrafficStamp &) {
    session.s.queued(bytes); // txChanged once the feed is done
}

void PortSession::addTap(TrafficTap *tap, TapPlace place) {
    removeTap(tap);
    if (place == TapPlace::First)
        m_taps.insert(m_taps.begin(), tap);
    else
        m_taps.push_back(tap);
}

void PortSession::removeTap(TrafficTap *tap) {
    const auto it = std::find(m_taps.begin(), m_taps.end(), tap);
    if (it == m_taps.end())
        return;
    if (m_tapping > 0)
        *it = nullptr; // a call loop is walking the list: it skips the hole
    else
        m_taps.erase(it);
}

void PortSession::tell(PortEvent::Kind kind, const QString &text) {
    const PortEvent event{kind, text};
    const TrafficStamp at = TrafficStamp::now();
    eachTap([&](TrafficTap &tap) { tap.portEvent(event, at); });
}

// The settings as a caption shows them, when the port can say.
void PortSession::tellSettings(PortEvent::Kind kind, const QString &what) {
    if (const Outcome<LineSettings> now = MSComm1->readLineSettings())
        tell(kind, what + QLatin1Char(' ') + ConfigMap::caption(QString(), now.value()).trimmed());
    else
        tell(kind, what);
}

void PortSession::noteSettings() {
    tellSettings(PortEvent::Kind::Settings, QStringLiteral("settings"));
}

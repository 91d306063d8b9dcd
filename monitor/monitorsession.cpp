/*
 * Runs a two-port monitor: each side has a SerialComm whose OnComm events reach onComm(), and an
 * AutoReopen that calls onReopened() when a lost device comes back. Received bytes are stamped, in
 * Bridge mode written straight to the other side, and fed to the BurstCutter, which collects
 * finished bursts in done_; deliver() hands each to the listeners and appends it as a row. A
 * single-shot gap timer, re-armed after every feed, ends a burst once its line has been idle past
 * the cutter's deadline. Modem-line changes and a device's loss or return become side events, each
 * preceded by a flush so it lands after the bytes before it.
 */
#include "monitor/monitorsession.h"

#include "capture/pcapencoder.h"
#include "serial/reconnect/autoreopen.h"
#include "serial/serialcomm.h"

#include <QFileInfo>

#include <algorithm>

namespace {

QString sideName(int side) {
    return MonitorRows::sideText(side);
}

// Two COM numbers for one device: the map may name a device twice.
bool sameDevice(const QString &a, const QString &b) {
    // Empty and "loopback" paths never count as one device, so the check cannot refuse a pair over
    // them.
    if (a.isEmpty() || b.isEmpty() || a == QLatin1String("loopback") ||
        b == QLatin1String("loopback"))
        return false;
    // canonicalFilePath() is empty for a path that does not exist, so two such paths match only
    // when their text is equal.
    const QString ca = QFileInfo(a).canonicalFilePath();
    const QString cb = QFileInfo(b).canonicalFilePath();
    return a == b || (!ca.isEmpty() && ca == cb);
}

// The error for a request refused before any port is opened.
SerialError refusal(const QString &why) {
    SerialError e;
    e.kind = SerialErrorKind::InvalidArgument;
    e.message = why;
    return e;
}

} // namespace

MonitorSession::MonitorSession(QObject *parent) : QObject(parent) {
    for (int side : {SideA, SideB}) {
        Side &s = sides_[size_t(side)];
        s.comm = new SerialComm(this);
        s.reopen = new AutoReopen(s.comm, this);
        // The side index is captured, so onComm() and onReopened() know which side spoke.
        connect(s.comm, &SerialComm::OnComm, this, [this, side] { onComm(side); });
        connect(s.reopen, &AutoReopen::reopened, this, [this, side] { onReopened(side); });
    }
    gapTimer_.setSingleShot(true);
    gapTimer_.setTimerType(Qt::PreciseTimer);
    // On timeout the cutter ends bursts idle past the gap as of now, they are delivered, and the
    // timer is re-armed for any burst still open.
    connect(&gapTimer_, &QTimer::timeout, this, [this] {
        cutter_.flushIdle(MonitorStamp::now().monoNs, done_);
        deliver(done_);
        armGap();
    });
}

MonitorSession::~MonitorSession() {
    for (Side &s : sides_) {
        // Signals are cut first, so no comm event or reopen reaches the session while it is being
        // destroyed.
        s.comm->disconnect(this);
        s.reopen->disconnect(this);
        s.reopen->stop();
    }
}

QString MonitorSession::portName(int side) const {
    // A side maps to its configured COM number: portA 3 gives "COM3".
    const int n = side == SideA ? config_.portA : config_.portB;
    return QStringLiteral("COM%1").arg(n);
}

MonitorSession::SideState MonitorSession::sideState(int side) const {
    switch (sides_[size_t(side)].comm->state()) {
    case SerialComm::State::Open:
        return SideState::Open;
    case SerialComm::State::Lost:
    // Reopening counts as Lost: the side stays part of the session while AutoReopen waits for it.
    case SerialComm::State::Reopening:
        return SideState::Lost;
    default:
        return SideState::Closed;
    }
}

bool MonitorSession::open(const MonitorConfig &config, SerialError *err, int *failedSide) {
    // Any earlier session is flushed and released first; config_ is set before any check so
    // portName() in messages names the requested ports.
    close();
    config_ = config;
    if (failedSide)
        *failedSide = -1;
    // Every failure closes both comms again, whichever had opened, so a failed open() leaves
    // nothing held.
    const auto fail = [&](int side, SerialError e) {
        for (Side &s : sides_)
            (void)s.comm->setPortOpen(false);
        if (failedSide)
            *failedSide = side;
        if (err)
            *err = std::move(e);
        return false;
    };
    // Identical numbers are refused before either port is touched; failedSide -1 marks the request
    // itself.
    if (config.portA == config.portB)
        return fail(-1, refusal(QStringLiteral("A and B are both %1").arg(portName(SideA))));
    for (int side : {SideA, SideB}) {
        SerialComm *c = sides_[size_t(side)].comm;
        if (Outcome<void> set = c->setCommPort(side == SideA ? config.portA : config.portB); !set)
            return fail(side, set.error());
        if (Outcome<void> set = c->setSettings(settingsText(config.settings)); !set)
            return fail(side, set.error());
    }
    // Checked after setCommPort() so devicePath() names the chosen ports, and before any open, so
    // one device is never opened as both sides.
    if (sameDevice(comm(SideA)->devicePath(), comm(SideB)->devicePath()))
        return fail(-1,
                    refusal(QStringLiteral("%1 and %2 are the same device %3")
                                .arg(portName(SideA), portName(SideB), comm(SideA)->devicePath())));
    for (int side : {SideA, SideB}) {
        Side &s = sides_[size_t(side)];
        // Set before opening: a receive event for each arriving byte that reads all pending input,
        // no send event and no handshaking, so each read is stamped as it arrives.
        s.comm->setInputLen(0);
        s.comm->setRThreshold(1);
        s.comm->setSThreshold(0);
        s.comm->setHandshaking(0);
        if (Outcome<void> opened = s.comm->setPortOpen(true); !opened)
            return fail(side, opened.error());
        // Counters restart with each open; the row store is not cleared.
        s.read = 0;
        s.notForwarded = 0;
    }
    // gapUs is in microseconds, the cutter in nanoseconds: 500 µs gives 500'000 ns; zero or a
    // negative value falls back to the default for the line settings.
    cutter_.setGapNs(config.gapUs > 0 ? config.gapUs * 1000
                                      : BurstCutter::defaultGapNs(config.settings));
    // Set only once both sides are open, so close() flushes only a session that really ran.
    open_ = true;
    for (int side : {SideA, SideB}) {
        if (config.mode == MonitorConfig::Mode::Tap) {
            // A tap only listens: its adapters drive nothing on the line.
            comm(side)->setDTREnable(false);
            comm(side)->setRTSEnable(false);
        }
        // Lines are read after Tap drops DTR/RTS, so the first indicators show the state as it is
        // monitored.
        readLines(side);
    }
    // Each direction follows only once both sides' lines have been read.
    follow(SideA);
    follow(SideB);
    return true;
}

void MonitorSession::close() {
    if (open_) {
        flush();
        open_ = false;
    }
    gapTimer_.stop();
    for (Side &s : sides_) {
        s.reopen->stop();
        (void)s.comm->setPortOpen(false);
    }
}

void MonitorSession::addListener(MonitorListener *l) {
    // A listener added twice is called twice; removeListener() drops every copy.
    listeners_.push_back(l);
}

void MonitorSession::removeListener(MonitorListener *l) {
    std::erase(listeners_, l);
}

void MonitorSession::flush() {
    cutter_.flush(done_);
    deliver(done_);
}

void MonitorSession::onComm(int side) {
    Side &s = sides_[size_t(side)];
    const int ev = s.comm->CommEvent();
    if (ev == SerialComm::comEvReceive) {
        // Stamped before anything else is done with the read.
        const MonitorStamp at = MonitorStamp::now();
        const QByteArray in = s.comm->Input();
        // A receive event with nothing pending changes nothing, not even the counters.
        if (in.isEmpty())
            return;
        s.read += in.size();
        if (config_.mode == MonitorConfig::Mode::Bridge) {
            Side &other = sides_[size_t(1 - side)];
            // Output() gives how many bytes the other side took; a closed side takes none. E.g. 10
            // read and 6 taken adds 4 to notForwarded.
            const qsizetype taken = other.comm->PortOpen() ? other.comm->Output(in) : 0;
            s.notForwarded += in.size() - taken;
        }
        // The line bits stored with the burst are the ones last read on this side, not read again
        // per byte.
        cutter_.feed(side, in.constData(), in.size(), at, lineBits(side), done_);
        deliver(done_);
        armGap();
        Q_EMIT countsChanged();
    } else if (ev == SerialComm::comEvCTS || ev == SerialComm::comEvDSR ||
               ev == SerialComm::comEvCD) {
        const MonitorStamp at = MonitorStamp::now();
        // The old lines are kept so DCD, CTS and DSR each raise an event only when they flipped;
        // these events go to listeners only, not to rows.
        const ModemLines before = s.lines;
        readLines(side);
        const auto tell = [&](bool was, bool is, const char *name) {
            if (was != is)
                sideEvent(side,
                          QStringLiteral("%1 %2 %3")
                              .arg(sideName(side), QLatin1String(name),
                                   is ? QStringLiteral("on") : QStringLiteral("off")),
                          at, false);
        };
        tell(before.cd, s.lines.cd, "DCD");
        tell(before.cts, s.lines.cts, "CTS");
        tell(before.dsr, s.lines.dsr, "DSR");
        follow(side);
    } else if (ev == SerialComm::comEvPortGone && s.comm->state() == SerialComm::State::Lost) {
        const MonitorStamp at = MonitorStamp::now();
        // What the side said before it went stays a row of its own.
        flush();
        // Lines are cleared so the indicators and the capture's line bits show a gone side as all
        // off.
        s.lines = {};
        sideEvent(side, QStringLiteral("%1 gone").arg(sideName(side)), at, true);
        Q_EMIT linesChanged(side);
        Q_EMIT sideLost(side);
    }
}

void MonitorSession::onReopened(int side) {
    const MonitorStamp at = MonitorStamp::now();
    // Tap drops DTR/RTS again on the reopened port, as open() does.
    if (config_.mode == MonitorConfig::Mode::Tap) {
        comm(side)->setDTREnable(false);
        comm(side)->setRTSEnable(false);
    }
    readLines(side);
    // Both directions follow again: the side that came back drives the other side, and its own
    // DTR/RTS are set from the other's lines.
    follow(SideA);
    follow(SideB);
    sideEvent(side, QStringLiteral("%1 back %2").arg(sideName(side), comm(side)->Settings()), at,
              true);
    Q_EMIT sideBack(side);
}

void MonitorSession::readLines(int side) {
    Side &s = sides_[size_t(side)];
    // A closed port reads as all lines off.
    s.lines = s.comm->PortOpen() ? s.comm->modemLines() : ModemLines{};
    Q_EMIT linesChanged(side);
}

// Null-modem wiring: the other side's DTR/RTS follow this side's DSR/CTS.
void MonitorSession::follow(int fromSide) {
    // Only Bridge with linesFollow drives lines; in Tap nothing is written here.
    if (config_.mode != MonitorConfig::Mode::Bridge || !config_.linesFollow)
        return;
    const int to = 1 - fromSide;
    SerialComm *c = comm(to);
    if (!c->PortOpen())
        return;
    const ModemLines &from = sides_[size_t(fromSide)].lines;
    // DTR and RTS are set only when they differ; readLines(to) then refreshes the cached lines,
    // including the DTR/RTS just set.
    if (c->DTREnable() != from.dsr)
        c->setDTREnable(from.dsr);
    if (c->RTSEnable() != from.cts)
        c->setRTSEnable(from.cts);
    readLines(to);
}

// Packs the cached lines into the capture encoder's flag bits.
quint8 MonitorSession::lineBits(int side) const {
    const ModemLines &l = sides_[size_t(side)].lines;
    return quint8((l.cts ? PcapEncoder::Cts : 0) | (l.cd ? PcapEncoder::Dcd : 0) |
                  (l.dsr ? PcapEncoder::Dsr : 0) | (l.rts ? PcapEncoder::Rts : 0) |
                  (l.dtr ? PcapEncoder::Dtr : 0));
}

void MonitorSession::deliver(std::vector<Burst> &done) {
    if (done.empty())
        return;
    for (Burst &b : done) {
        // Listeners see each burst before its bytes are moved into the row store, so they must
        // copy what they keep.
        for (MonitorListener *l : listeners_)
            l->burst(b);
        rows_.append(MonitorRow{b.side, b.at, std::move(b.bytes), {}});
    }
    done.clear();
    // One rowsAdded per batch, not per burst.
    Q_EMIT rowsAdded();
}

void MonitorSession::sideEvent(int side, const QString &text, const MonitorStamp &at, bool row) {
    // Flushing first puts the event after the bytes of the burst still open.
    flush();
    for (MonitorListener *l : listeners_)
        l->sideEvent(side, text, at);
    // Line changes go to a capture's log; the view shows them as indicators.
    if (row)
        rows_.append(MonitorRow{side, at, {}, text});
    // Emitted even when no row is added, since the flush may have added rows.
    Q_EMIT rowsAdded();
}

void MonitorSession::armGap() {
    const qint64 deadline = cutter_.deadlineNs();
    if (deadline < 0) {
        gapTimer_.stop();
        return;
    }
    // Rounds up to whole milliseconds and clamps to 0..1'000'000 ms: 1'500'000 ns left waits 2 ms;
    // a deadline already past fires at once.
    const qint64 waitNs = deadline - MonitorStamp::now().monoNs;
    gapTimer_.start(int(qBound<qint64>(0, (waitNs + 999'999) / 1'000'000, qint64(1'000'000))));
}

#include "serial/rfc2217/rfc2217device.h"
#include "serial/rfc2217/rfc2217settings.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;
using Client = Rfc2217Client;
using Cmd = Client::Command;
using namespace Rfc2217Settings;

namespace {

// What the socket is handed at a time: enough to keep the link busy, small
// enough that the bound of the queue means something.
constexpr qsizetype kSocketChunk = 64 * 1024;
// Received bytes the socket may hold while input is paused; past that TCP
// holds the server back.
constexpr qint64 kReadBuffer = 1024 * 1024;

unsigned bit(Cmd c) {
    return 1u << unsigned(c);
}
constexpr unsigned kSettingBits = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4);

} // namespace

Rfc2217Device::Rfc2217Device(const PortAddress &address, SerialDeviceSink *sink, QObject *owner)
    : address_(address), sink_(sink), ctx_(new QObject(owner)), connectTimer_(new QTimer(ctx_)),
      replyTimer_(new QTimer(ctx_)), breakTimer_(new QTimer(ctx_)) {
    connectTimer_->setSingleShot(true);
    replyTimer_->setSingleShot(true);
    breakTimer_->setSingleShot(true);
    breakTimer_->setTimerType(Qt::PreciseTimer); // a coarse timer may end a break 5 % early
    QObject::connect(breakTimer_, &QTimer::timeout, ctx_, [this] { stepBreak(); });
    QObject::connect(connectTimer_, &QTimer::timeout, ctx_, [this] {
        failOpen(SerialErrorKind::Network, u"no answer from %1 port %2 within %3 s"_s.arg(
                                               address_.host, QString::number(address_.port),
                                               QString::number(kConnectTimeoutMs / 1000)));
    });
    QObject::connect(replyTimer_, &QTimer::timeout, ctx_, [this] { pump(); });
}

Rfc2217Device::~Rfc2217Device() {
    teardown();
    delete ctx_;
}

SerialError Rfc2217Device::error(SerialErrorKind kind, const QString &what) const {
    SerialError e;
    e.kind = kind;
    e.device = address_.toString();
    e.message = what;
    return e;
}

void Rfc2217Device::open(const LineSettings &settings) {
    if (phase_ != Phase::Closed)
        return;
    if (const QString why = unusableReason(settings); !why.isEmpty()) {
        sink_->deviceOpenFailed(error(SerialErrorKind::Unsupported, why));
        return;
    }
    engine_ = std::make_unique<Client>();
    out_.clear();
    batches_.clear();
    early_.clear();
    modem_ = 0;
    paused_ = false;
    dtrWanted_ = rtsWanted_ = true;
    controlPending_ = 0;
    confirmed_ = settings;
    phase_ = Phase::Connecting;
    socket_ = new QTcpSocket(ctx_);
    socket_->setReadBufferSize(kReadBuffer);
    QObject::connect(socket_, &QTcpSocket::connected, ctx_, [this] { onConnected(); });
    QObject::connect(socket_, &QTcpSocket::readyRead, ctx_, [this] { onReadable(); });
    QObject::connect(socket_, &QTcpSocket::bytesWritten, ctx_, [this] { flushOut(true); });
    QObject::connect(socket_, &QTcpSocket::errorOccurred, ctx_, [this] { onSocketError(); });
    QObject::connect(socket_, &QTcpSocket::disconnected, ctx_, [this] { onSocketError(); });
    connectTimer_->start(kConnectTimeoutMs);
    request(settings, true);
    // Resolves names through Qt's lookup thread; the answer comes back as a signal.
    socket_->connectToHost(address_.host, address_.port);
}

void Rfc2217Device::onConnected() {
    connectTimer_->stop();
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    phase_ = Phase::Negotiating;
    const auto now = Client::Clock::now();
    engine_->start(now);
    // The settings asked at open() are held by the engine until the server
    // agrees to COM-PORT-OPTION; their deadlines start now.
    const LineSettings s = batches_.front().wanted;
    engine_->setBaudRate(s.baud, now);
    engine_->setDataSize(quint8(s.dataBits), now);
    engine_->setParity(toWire(s.parity), now);
    engine_->setStopSize(toWire(s.stopBits), now);
    engine_->setModemStateMask(0xFF, now);
    // Lines up, as opening a local tty leaves them; unknown until acknowledged.
    engine_->setLine(Client::Line::Dtr, true, now);
    engine_->setLine(Client::Line::Rts, true, now);
    controlPending_ = 2;
    pump();
}

void Rfc2217Device::request(const LineSettings &s, bool opening) {
    Batch b;
    b.wanted = s;
    b.outstanding = kSettingBits;
    b.opening = opening;
    batches_.push_back(b);
    if (opening)
        return; // sent once connected
    const auto now = Client::Clock::now();
    engine_->setBaudRate(s.baud, now);
    engine_->setDataSize(quint8(s.dataBits), now);
    engine_->setParity(toWire(s.parity), now);
    engine_->setStopSize(toWire(s.stopBits), now);
}

void Rfc2217Device::onSocketError() {
    if (!socket_)
        return;
    const auto e = socket_->error();
    const QString where = u"%1 port %2"_s.arg(address_.host, QString::number(address_.port));
    switch (phase_) {
    case Phase::Closed:
        return;
    case Phase::Connecting:
        switch (e) {
        case QAbstractSocket::HostNotFoundError:
            return failOpen(SerialErrorKind::Network, u"host %1 is unknown"_s.arg(address_.host));
        case QAbstractSocket::ConnectionRefusedError:
            return failOpen(SerialErrorKind::Network,
                            u"connection refused by %1 (no server listens there)"_s.arg(where));
        case QAbstractSocket::SocketTimeoutError:
            return failOpen(SerialErrorKind::Network,
                            u"no answer from %1 within %2 s"_s.arg(
                                where, QString::number(kConnectTimeoutMs / 1000)));
        default:
            return failOpen(SerialErrorKind::Network,
                            u"cannot connect to %1: %2"_s.arg(where, socket_->errorString()));
        }
    case Phase::Negotiating: {
        if (e != QAbstractSocket::RemoteHostClosedError)
            return failOpen(SerialErrorKind::Network,
                            u"connection to %1 lost: %2"_s.arg(where, socket_->errorString()));
        onReadable();
        if (phase_ != Phase::Negotiating)
            return;
        const SerialError why = closedEarly(where);
        teardown();
        sink_->deviceOpenFailed(why);
        return;
    }
    case Phase::Open:
        onReadable(); // what came before the close is still delivered
        if (phase_ == Phase::Open)
            lose(e == QAbstractSocket::RemoteHostClosedError
                     ? u"%1 closed the connection"_s.arg(where)
                     : u"connection to %1 lost: %2"_s.arg(where, socket_->errorString()));
        return;
    }
}

// ser2net takes the connection and closes it again when another client holds
// the port, after saying so in plain text. A server that closes without a word,
// or says something else, is not taken to mean "busy".
SerialError Rfc2217Device::closedEarly(const QString &where) const {
    QString said = QString::fromUtf8(early_).trimmed();
    if (said.size() > kServerTextLimit)
        said = said.left(kServerTextLimit) + u"…"_s;
    if (said.isEmpty())
        return error(
            SerialErrorKind::Network,
            u"%1 closed the connection without a word before the port opened"_s.arg(where));
    const bool busy = said.contains(u"in use"_s, Qt::CaseInsensitive) ||
                      said.contains(u"busy"_s, Qt::CaseInsensitive);
    if (!busy)
        return error(SerialErrorKind::Network,
                     u"%1 closed the connection, saying: %2"_s.arg(where, said));
    SerialError e =
        error(SerialErrorKind::Busy,
              u"%1 closed the connection: the port is in use by another client (the server "
              "said: %2)"_s.arg(where, said));
    e.holder = u"another client of %1"_s.arg(where);
    return e;
}

void Rfc2217Device::failOpen(SerialErrorKind kind, const QString &what) {
    if (phase_ != Phase::Connecting && phase_ != Phase::Negotiating)
        return;
    teardown();
    sink_->deviceOpenFailed(error(kind, what));
}

void Rfc2217Device::lose(const QString &what) {
    teardown();
    sink_->deviceGone(error(SerialErrorKind::Gone, what));
}

void Rfc2217Device::teardown() {
    connectTimer_->stop();
    replyTimer_->stop();
    if (socket_) {
        QObject::disconnect(socket_, nullptr, ctx_, nullptr);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    phase_ = Phase::Closed;
    batches_.clear();
    out_.clear();
    breakTimer_->stop(); // the server ends a break when its client goes
    breakPhase_ = BreakPhase::None;
}

// As a tty's close does with output the line has not taken: what is still
// queued is dropped, not sent after the port was given back.
void Rfc2217Device::close() {
    teardown();
}

void Rfc2217Device::onReadable() {
    if (!socket_ || paused_)
        return;
    const QByteArray in = socket_->readAll();
    if (!in.isEmpty())
        engine_->feed(in);
    pump();
}

void Rfc2217Device::setInputPaused(bool paused) {
    if (paused == paused_)
        return;
    paused_ = paused;
    if (!paused) // the socket held what came meanwhile; take it from the event loop
        QTimer::singleShot(0, ctx_, [this] { onReadable(); });
}

// Runs the engine: overdue requests, events, payload, what it has to send.
void Rfc2217Device::pump() {
    if (!engine_ || phase_ == Phase::Closed)
        return;
    engine_->expire(Client::Clock::now());
    writeProtocol();
    handleEvents();
    if (phase_ == Phase::Closed)
        return;
    const QByteArray payload = engine_->takeReceived();
    if (!payload.isEmpty()) {
        if (phase_ == Phase::Open)
            sink_->deviceReceived(payload.constData(), payload.size());
        else if (early_.size() < 4096) // before open, only a server's complaint comes as text
            early_ += payload.left(4096 - early_.size());
    }
    if (phase_ == Phase::Closed)
        return;
    writeProtocol();
    // Our answers wait under the same bound as the user's bytes: a server that
    // asks and never reads the answers is not given our memory.
    if (socket_ && socket_->bytesToWrite() > kDeviceQueueLimit)
        return fail(u"%1 port %2 does not read what is sent to it (%3 KiB waiting)"_s.arg(
            address_.host, QString::number(address_.port),
            QString::number(socket_->bytesToWrite() / 1024)));
    flushOut();
    armReplyTimer();
}

void Rfc2217Device::writeProtocol() {
    if (engine_->hasOutgoing() && socket_)
        socket_->write(engine_->takeOutgoing());
}

void Rfc2217Device::fail(const QString &why) {
    if (phase_ == Phase::Open)
        lose(why);
    else
        failOpen(SerialErrorKind::Network, why);
}

void Rfc2217Device::armReplyTimer() {
    const auto next = engine_ ? engine_->nextDeadline() : std::nullopt;
    if (!next) {
        replyTimer_->stop();
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Client::Clock::now());
    replyTimer_->start(int(std::clamp<qint64>(left.count(), 0, 60000)));
}

void Rfc2217Device::handleEvents() {
    for (const Client::Event &e : engine_->takeEvents()) {
        if (phase_ == Phase::Closed)
            return;
        switch (e.type) {
        case Client::Event::Type::Confirmed:
        case Client::Event::Type::NotConfirmed:
            if (e.command == Cmd::SetControl && controlPending_ > 0 &&
                e.requested != Client::BreakOn && e.requested != Client::BreakOff)
                --controlPending_;
            if (e.command >= Cmd::SetBaudRate && e.command <= Cmd::SetStopSize)
                settingAnswered(e);
            break;
        case Client::Event::Type::Reported:
            settingReported(e);
            break;
        case Client::Event::Type::Broken:
            if (phase_ == Phase::Open) { // what came before the break is the server's data
                const QByteArray payload = engine_->takeReceived();
                if (!payload.isEmpty())
                    sink_->deviceReceived(payload.constData(), payload.size());
                if (phase_ != Phase::Open)
                    return;
            }
            return fail(
                u"%1 port %2: %3"_s.arg(address_.host, QString::number(address_.port), e.text));
        case Client::Event::Type::ModemState: {
            const quint8 now = quint8(e.value);
            // A line that moved, or one the server marks as having moved between reports.
            const quint8 changed = quint8((now ^ modem_) & 0xF0) | quint8(now & 0x0F);
            modem_ = now;
            if (phase_ != Phase::Open)
                break;
            if (changed & (Client::Cts | Client::DeltaCts))
                sink_->deviceModemEvent(ModemSignal::Cts);
            if (phase_ == Phase::Open && (changed & (Client::Dsr | Client::DeltaDsr)))
                sink_->deviceModemEvent(ModemSignal::Dsr);
            if (phase_ == Phase::Open && (changed & (Client::Dcd | Client::DeltaDcd)))
                sink_->deviceModemEvent(ModemSignal::Cd);
            if (phase_ == Phase::Open && (now & Client::TrailingEdgeRi))
                sink_->deviceModemEvent(ModemSignal::Ring);
            break;
        }
        case Client::Event::Type::FlowResume:
            flushOut();
            break;
        default:
            break;
        }
    }
}

// A value the server changed by itself: the read-back follows it, and the
// owner hears of it unless a request's answer will tell it anyway.
void Rfc2217Device::settingReported(const Client::Event &e) {
    const LineSettings before = confirmed_;
    if (!takeValue(e.command, e.value, &confirmed_) || confirmed_ == before)
        return;
    if (phase_ == Phase::Open && batches_.empty()) {
        LineSettings now = confirmed_;
        now.parityCheck = now.parity != Parity::None && before.parityCheck;
        sink_->deviceSettingsChanged(now);
    }
}

void Rfc2217Device::settingAnswered(const Client::Event &e) {
    auto it = std::find_if(batches_.begin(), batches_.end(),
                           [&](const Batch &b) { return b.outstanding & bit(e.command); });
    if (e.type == Client::Event::Type::Confirmed)
        takeValue(e.command, e.value, &confirmed_);
    if (it == batches_.end())
        return;
    it->outstanding &= ~bit(e.command);
    if (e.type == Client::Event::Type::NotConfirmed && it->refused.isEmpty())
        it->refused = u"the server did not confirm %1 (%2)"_s.arg(settingName(e.command), e.text);
    // Batches finish in order: a later one never answers before an earlier one.
    while (!batches_.empty() && batches_.front().outstanding == 0) {
        Batch done = batches_.front();
        batches_.pop_front();
        finishBatch(std::move(done));
        if (phase_ == Phase::Closed)
            return;
    }
}

void Rfc2217Device::finishBatch(Batch b) {
    LineSettings actual = confirmed_;
    actual.parityCheck = actual.parity != Parity::None && b.wanted.parityCheck;
    if (b.opening) {
        if (!b.refused.isEmpty()) {
            const QString why =
                engine_->comPort()
                    ? b.refused
                    : u"%1 port %2 does not take serial port commands (not an "
                      "RFC 2217 server?)"_s.arg(address_.host, QString::number(address_.port));
            teardown();
            sink_->deviceOpenFailed(error(SerialErrorKind::Unsupported, why));
            return;
        }
        phase_ = Phase::Open;
        sink_->deviceOpened();
        if (phase_ == Phase::Open && modem_)
            for (ModemSignal s : {ModemSignal::Cts, ModemSignal::Dsr, ModemSignal::Cd})
                if (phase_ == Phase::Open)
                    sink_->deviceModemEvent(s);
        return;
    }
    if (!b.refused.isEmpty())
        sink_->deviceSettingsRefused(error(SerialErrorKind::Unsupported, b.refused));
    else
        sink_->deviceSettingsApplied(actual);
}

void Rfc2217Device::writeSettings(const LineSettings &in) {
    if (phase_ != Phase::Open) {
        sink_->deviceSettingsRefused(
            error(SerialErrorKind::NotOpen, u"%1 is not open"_s.arg(address_.toString())));
        return;
    }
    if (const QString why = unusableReason(in); !why.isEmpty()) {
        sink_->deviceSettingsRefused(error(SerialErrorKind::Unsupported, why));
        return;
    }
    request(in, false);
    pump();
}

Outcome<LineSettings> Rfc2217Device::readSettings() const {
    if (phase_ != Phase::Open)
        return error(SerialErrorKind::NotOpen, u"%1 is not open"_s.arg(address_.toString()));
    LineSettings out = confirmed_;
    if (out.parity == Parity::None)
        out.parityCheck = false;
    return out;
}

qsizetype Rfc2217Device::write(const QByteArray &bytes) {
    if (phase_ != Phase::Open)
        return 0;
    const qsizetype take = out_.appendBounded(bytes);
    if (take > 0)
        flushOut();
    return take;
}

qsizetype Rfc2217Device::queued() const {
    return out_.size() + (socket_ ? qsizetype(socket_->bytesToWrite()) : 0);
}

// Hands the socket the next chunk once it has sent most of the last one.
void Rfc2217Device::flushOut(bool mayReport) {
    if (phase_ != Phase::Open || !socket_)
        return;
    const bool hadQueue = !out_.isEmpty() || socket_->bytesToWrite() > 0;
    while (!out_.isEmpty() && !engine_->flowSuspended() && socket_->bytesToWrite() < kSocketChunk &&
           breakPhase_ != BreakPhase::On) {
        qsizetype n = qMin(out_.headSize(), kSocketChunk);
        if (breakPhase_ == BreakPhase::Waiting) { // what came after the break waits
            if (beforeBreak_ == 0)
                break;
            n = qMin(n, beforeBreak_);
            beforeBreak_ -= n;
        }
        engine_->send(out_.head(), n);
        out_.consume(n);
        socket_->write(engine_->takeOutgoing());
    }
    if (breakPhase_ == BreakPhase::Waiting && beforeBreak_ == 0)
        stepBreak();
    // Out now, not on the next turn of the event loop: a typed key leaves at once.
    // flush() writes only what the kernel takes without blocking.
    if (socket_->bytesToWrite() > 0)
        socket_->flush();
    if (mayReport && hadQueue && out_.isEmpty() && socket_->bytesToWrite() == 0)
        sink_->deviceDrained();
}

ModemLines Rfc2217Device::lines() const {
    ModemLines l;
    if (phase_ != Phase::Open || !engine_)
        return l;
    l.cts = modem_ & Client::Cts;
    l.dsr = modem_ & Client::Dsr;
    l.cd = modem_ & Client::Dcd;
    const auto dtr = engine_->line(Client::Line::Dtr);
    const auto rts = engine_->line(Client::Line::Rts);
    l.dtrKnown = dtr != Client::LineState::Unknown;
    l.rtsKnown = rts != Client::LineState::Unknown;
    // Unknown: what was asked for, flagged as not acknowledged.
    l.dtr = l.dtrKnown ? dtr == Client::LineState::On : dtrWanted_;
    l.rts = l.rtsKnown ? rts == Client::LineState::On : rtsWanted_;
    return l;
}

void Rfc2217Device::setDtr(bool on) {
    if (phase_ != Phase::Open)
        return;
    dtrWanted_ = on;
    ++controlPending_;
    engine_->setLine(Client::Line::Dtr, on, Client::Clock::now());
    writeProtocol();
    armReplyTimer();
}

void Rfc2217Device::setRts(bool on) {
    if (phase_ != Phase::Open)
        return;
    rtsWanted_ = on;
    ++controlPending_;
    engine_->setLine(Client::Line::Rts, on, Client::Clock::now());
    writeProtocol();
    armReplyTimer();
}

QString Rfc2217Device::breakUnsupported() const {
    return phase_ == Phase::Open ? QString() : u"%1 is not open"_s.arg(address_.toString());
}

Outcome<void> Rfc2217Device::sendBreak() {
    if (phase_ != Phase::Open)
        return error(SerialErrorKind::NotOpen, breakUnsupported());
    if (breakPhase_ == BreakPhase::None) {
        breakPhase_ = BreakPhase::Waiting;
        beforeBreak_ = out_.size();
        flushOut();
    }
    return {};
}

void Rfc2217Device::stepBreak() {
    if (phase_ != Phase::Open || !socket_)
        return;
    const bool on = breakPhase_ == BreakPhase::Waiting;
    // The phase moves first: the socket's signals may run flushOut() again.
    breakPhase_ = on ? BreakPhase::On : BreakPhase::None;
    engine_->setLine(Client::Line::Break, on, Client::Clock::now());
    socket_->write(engine_->takeOutgoing());
    socket_->flush();
    armReplyTimer();
    if (on)
        breakTimer_->start(kBreakMs);
    else
        flushOut(true);
}

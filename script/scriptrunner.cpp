#include "script/scriptrunner.h"

#include "script/scriptlink.h"
#include "script/scriptworker.h"

#include <QPointer>

#include <pthread.h>

ScriptRunner::ScriptRunner(ScriptPort *port, QObject *parent) : QObject(parent), port_(port) {
    status_.phase = ScriptStatus::Phase::Ended;
}

ScriptRunner::~ScriptRunner() {
    if (!link_)
        return;
    stop();
    std::unique_lock lk(link_->m);
    link_->receiver = nullptr; // nothing more is posted to this object
    const bool done =
        link_->cv.wait_for(lk, std::chrono::seconds(1), [this] { return link_->finished; });
    lk.unlock();
    if (!thread_.joinable())
        return;
    if (done)
        thread_.join();
    else
        thread_.detach(); // inside one long C call; it ends by itself and frees its state
}

bool ScriptRunner::start(const QString &path, QString *why) {
    if (isRunning()) {
        if (why)
            *why = QStringLiteral("a script is running");
        return false;
    }
    link_ = std::make_shared<ScriptLink>();
    link_->receiver = this;
    link_->serve = [this](quint64 id, const ScriptRequest &r) { serve(id, r); };
    link_->notes = [this] { takeNotes(); };
    link_->done = [this] { onFinished(); };
    portDown_ = port_->portGone();
    link_->portDown = portDown_;
    path_ = path;
    status_ = ScriptStatus();
    sendId_ = 0;
    thread_ = std::thread(&ScriptWorker::threadMain, link_, path,
                          ScriptLimits{kMemoryLimit, kUnreadLimit, kFileLimit, kPrintedLines});
    pthread_setname_np(thread_.native_handle(), "script");
    Q_EMIT statusChanged();
    return true;
}

void ScriptRunner::stop() {
    if (!isRunning() || link_->stop.load())
        return;
    {
        std::lock_guard lk(link_->m);
        link_->stop.store(true);
        if (link_->status.phase != ScriptStatus::Phase::Ended)
            link_->status.phase = ScriptStatus::Phase::Stopping;
        link_->cv.notify_all();
    }
    if (status_.phase != ScriptStatus::Phase::Ended) {
        status_.phase = ScriptStatus::Phase::Stopping;
        Q_EMIT statusChanged();
    }
}

// ---- what the port reports ---------------------------------------------------

void ScriptRunner::received(const QByteArray &bytes) {
    if (!isRunning() || bytes.isEmpty())
        return;
    {
        std::lock_guard lk(link_->m);
        QByteArray &in = link_->inbox;
        if (in.isEmpty())
            in = bytes; // shared, not copied
        else
            in.append(bytes);
        // A script busy elsewhere: keep the newest; cut at twice the bound so
        // bytes move once per bound's worth of input.
        if (in.size() > 2 * kUnreadLimit)
            in.remove(0, in.size() - kUnreadLimit);
    }
    link_->cv.notify_all();
}

void ScriptRunner::sent(qsizetype n) {
    if (!sendId_)
        return;
    sendTaken_ += n;
    sendLeft_ -= n;
    if (sendLeft_ <= 0)
        endSend(sendTaken_);
}

void ScriptRunner::dropped(qsizetype, const QString &) {
    if (sendId_)
        endSend(-1);
}

void ScriptRunner::portLost() {
    portDown_ = true;
    if (!isRunning())
        return;
    {
        std::lock_guard lk(link_->m);
        link_->portDown = true;
        ++link_->losses;
        link_->inbox.clear();
        link_->cv.notify_all();
    }
    if (sendId_)
        endSend(-1);
}

void ScriptRunner::portBack() {
    portDown_ = false;
    if (!isRunning())
        return;
    std::lock_guard lk(link_->m);
    link_->portDown = false;
    link_->cv.notify_all();
}

// ---- the script's requests -----------------------------------------------------

void ScriptRunner::answer(quint64 id, const ScriptReply &r) {
    std::lock_guard lk(link_->m);
    link_->reply = r;
    link_->answered = id;
    link_->cv.notify_all();
}

void ScriptRunner::endSend(qint64 n) {
    ScriptReply r;
    r.n = n;
    r.ok = n >= 0;
    answer(std::exchange(sendId_, 0), r);
}

void ScriptRunner::serve(quint64 id, const ScriptRequest &r) {
    using K = ScriptRequest::Kind;
    using W = ScriptRequest::Want;
    ScriptReply rep;
    if (link_->stop.load()) { // asked before Stop, served after: not any more
        rep.why = QStringLiteral("the script was stopped");
        answer(id, rep);
        return;
    }
    switch (r.kind) {
    case K::Send:
        sendId_ = id;
        sendLeft_ = r.bytes.size();
        sendTaken_ = 0;
        // The port may take all of it inside send(): sent() has answered then.
        if ((portDown_ || !port_->send(r.bytes)) && sendId_ == id)
            endSend(-1);
        return;
    case K::SetLines: {
        rep.ok = true;
        const std::pair<ModemLine, W> wants[] = {{ModemLine::DTR, r.dtr}, {ModemLine::RTS, r.rts}};
        for (const auto &[line, want] : wants) {
            if (want == W::Keep)
                continue;
            const bool on = want == W::On || (want == W::Toggle && !port_->outputOn(line));
            if (!port_->setLine(line, on, &rep.why)) {
                rep.ok = false;
                break;
            }
        }
        break;
    }
    case K::Lines:
        rep.ok = port_->lines(&rep.lines, &rep.why);
        break;
    case K::Break:
        rep.ok = port_->sendBreak(&rep.why);
        break;
    case K::ReadSettings:
        rep.ok = port_->readSettings(&rep.settings, &rep.why);
        break;
    case K::ApplySettings: {
        // A network port answers later; the script waits for it (Stop still wins).
        QPointer<ScriptRunner> self(this);
        const std::shared_ptr<ScriptLink> link = link_;
        port_->applySettings(
            r.settings, [self, link, id](bool ok, const LineSettings &runs, const QString &why) {
                if (!self || self->link_ != link)
                    return;
                ScriptReply done;
                done.ok = ok;
                done.settings = runs;
                done.why = why;
                self->answer(id, done);
            });
        return;
    }
    }
    answer(id, rep);
}

// ---- what the script reports -----------------------------------------------------

void ScriptRunner::takeNotes() {
    QStringList lines;
    {
        std::lock_guard lk(link_->m);
        link_->notePosted = false;
        lines.swap(link_->printed);
        status_ = link_->status;
    }
    if (lines.size() > kPrintedLines)
        lines.remove(0, lines.size() - kPrintedLines);
    if (!lines.isEmpty())
        Q_EMIT printed(lines);
    Q_EMIT statusChanged();
}

void ScriptRunner::onFinished() {
    takeNotes(); // the last lines and how it ended
    if (thread_.joinable())
        thread_.join(); // it has only to return now
    sendId_ = 0;
    Q_EMIT finished();
}

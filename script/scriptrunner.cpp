/*
 * Runs a script in a helper process started with posix_spawn, with one end of a Unix socket pair
 * at descriptor 3, and relays between that process and the port window on the GUI thread through
 * framed messages. Outgoing frames wait in control_; received port bytes wait in rxPending_ and
 * are framed only when control_ is empty. takeFrame decodes what the process sends and serve()
 * carries requests out through ScriptPort, queueing a Reply frame for each; writes wait in sends_
 * until sent(), dropped(), portLost() or stop() answers them. Stop sends SIGUSR1 and later kills
 * the process group; a pidfd or a polling timer notices the end, and finish() drains the link,
 * picks the End and emits finished().
 */
#include "script/scriptrunner.h"

#include "serial/base/childgroups.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so the helper inherits this process's environment.
extern char **environ;

namespace {

// The descriptor number the script process finds its end of the link at.
constexpr int kChildFd = 3;
// Reading the link gives way to the event loop after this much.
constexpr qsizetype kReadBudget = 1024 * 1024;

// strsignal can return null, so "unknown" stands in for the name; the signal number is always
// shown.
QString signalText(int sig) {
    const char *name = ::strsignal(sig);
    return QStringLiteral("the script ended by signal %1 (%2)")
        .arg(QString::number(sig), QString::fromLocal8Bit(name ? name : "unknown"));
}

} // namespace

// Tries the application's own directory, then ../libexec/qarvelo beside it, then a path compiled
// in when one is defined; the first executable one is returned as an absolute path. Without a
// QCoreApplication only the compiled-in path is tried, and an empty result makes start() fail as
// NotFound.
QString ScriptRunner::helperPath() {
    const QString name = QStringLiteral("qarvelo-script");
    QStringList places;
    if (QCoreApplication::instance()) {
        const QString dir = QCoreApplication::applicationDirPath();
        places << dir + QLatin1Char('/') + name
               << dir + QStringLiteral("/../libexec/qarvelo/") + name;
    }
#ifdef QARVELO_SCRIPT_HELPER_BUILT
    places << QStringLiteral(QARVELO_SCRIPT_HELPER_BUILT);
#endif
    for (const QString &p : places)
        if (QFileInfo(p).isExecutable())
            return QFileInfo(p).absoluteFilePath();
    return QString();
}

// Ended as the starting phase means no script shows as running. killTimer_ fires once,
// kStopGraceMs after stop(); reapTimer_ polls waitpid every 10 ms where no pidfd exists;
// printTimer_ gathers printed lines for 20 ms before one emit.
ScriptRunner::ScriptRunner(ScriptPort *port, QObject *parent) : QObject(parent), port_(port) {
    status_.phase = ScriptStatus::Phase::Ended;
    killTimer_.setSingleShot(true);
    killTimer_.setInterval(kStopGraceMs);
    connect(&killTimer_, &QTimer::timeout, this, &ScriptRunner::killGroup);
    reapTimer_.setInterval(10);
    connect(&reapTimer_, &QTimer::timeout, this, &ScriptRunner::processEnded);
    printTimer_.setSingleShot(true);
    printTimer_.setInterval(20);
    connect(&printTimer_, &QTimer::timeout, this, &ScriptRunner::emitPrinted);
}

// A runner destroyed mid-run kills the group and closes the link, then leaves the reaping to
// ChildGroups, since no event loop of this object will wait for the process.
ScriptRunner::~ScriptRunner() {
    if (!isRunning())
        return;
    killGroup();
    closeLink();
    ChildGroups::noteGone(pid_);
    ChildGroups::reapLater(pid_);
}

Outcome<void> ScriptRunner::start(const QString &path) {
    auto fail = [&path](SerialErrorKind kind, const QString &text, int e = 0) {
        return makeError(kind, path, text, e);
    };
    if (isRunning())
        return fail(SerialErrorKind::Busy, QStringLiteral("a script is running"));
    const QString helper = helperPath();
    if (helper.isEmpty())
        return fail(SerialErrorKind::NotFound,
                    QStringLiteral("the script runner qarvelo-script is not installed"));
    // SOCK_CLOEXEC keeps both ends out of any other child; only the dup2 onto descriptor 3 in the
    // spawned process yields a copy without close-on-exec.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        const int e = errno;
        return fail(SerialErrorKind::Io,
                    QStringLiteral("cannot make a link to the script: %1")
                        .arg(QString::fromLocal8Bit(::strerror(e))),
                    e);
    }
    int childEnd = sv[1];
    if (childEnd == kChildFd) { // dup2 onto itself would leave close-on-exec set
        // Moving the end to 10 or above makes the later dup2 onto 3 a real copy, which clears
        // close-on-exec.
        childEnd = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        ::close(sv[1]);
    }
    const QByteArray program = QFile::encodeName(helper);
    const QByteArray file = QFile::encodeName(path);
    const QByteArray fdText = QByteArray::number(kChildFd);
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(fdText.constData()),
                    const_cast<char *>(file.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The helper starts with no signal blocked and these signals at their default action, whatever
    // the GUI process blocks or ignores; SIGUSR1 is the one stop() sends.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGUSR1, SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0); // a group of its own, killed as one
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number rather than setting errno, which is why rc goes to
    // strerror.
    const int rc = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(childEnd);
    if (rc != 0) {
        ::close(sv[0]);
        return fail(SerialErrorKind::Script,
                    QStringLiteral("cannot start %1: %2")
                        .arg(helper, QString::fromLocal8Bit(::strerror(rc))),
                    rc);
    }
    // Every field of an earlier run is reset here; the link is made non-blocking so neither
    // flushOut nor readLink can stall the GUI thread.
    pid_ = pid;
    ChildGroups::noteLive(pid_);
    fd_ = sv[0];
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    path_ = path;
    status_ = ScriptStatus();
    in_ = ScriptWire::FrameReader();
    control_.clear();
    rxPending_.clear();
    rxGap_ = false;
    portDown_ = port_->portGone();
    stopAsked_ = lastWord_ = groupKilled_ = false;
    broken_.clear();
    printedPending_.clear();
    sends_.clear();
    readable_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &ScriptRunner::readLink);
    writable_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    // Enabled by flushOut only while control_ holds bytes the socket did not take.
    writable_->setEnabled(false);
    connect(writable_, &QSocketNotifier::activated, this, &ScriptRunner::flushOut);
    // Where no pidfd can be had, the end is noticed when readLink hits the end of the link and
    // starts reapTimer_.
    pidfd_ = ChildGroups::pidfdOpen(pid_);
    if (pidfd_ >= 0) {
        exited_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
        connect(exited_, &QSocketNotifier::activated, this, &ScriptRunner::processEnded);
    }
    // A port already lost when the script starts is told to it as its first frame.
    if (portDown_)
        queueFrame(ScriptWire::Type::Lost, {});
    Q_EMIT statusChanged();
    return {};
}

// Acts once per run. SIGUSR1 asks the process to end itself; killTimer_ kills the whole group if
// it is still there after kStopGraceMs. Pending writes fail and unframed received bytes go, and
// from here serve() refuses and received() ignores. A status already Ended is not turned back into
// Stopping.
void ScriptRunner::stop() {
    if (!isRunning() || stopAsked_)
        return;
    stopAsked_ = true;
    if (!groupKilled_)
        ::kill(pid_, SIGUSR1);
    killTimer_.start();
    failSends();
    rxPending_.clear();
    if (status_.phase != ScriptStatus::Phase::Ended) {
        status_.phase = ScriptStatus::Phase::Stopping;
        Q_EMIT statusChanged();
    }
    Q_EMIT stopRequested();
}

// Counts bytes on their way to the script: unsent frames, received bytes not yet framed, and what
// the kernel's send queue still holds (SIOCOUTQ); if the ioctl fails, the kernel part counts as 0.
qsizetype ScriptRunner::linkBacklog() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0)
        queued = 0;
    return control_.size() + rxPending_.size() + queued;
}

// Kills once per run. -pid_ names the group made by setpgroup(0), whose id equals the pid; the
// second kill reaches the process itself. Without a pidfd the reap timer is started so the end is
// still seen.
void ScriptRunner::killGroup() {
    if (pid_ <= 0 || groupKilled_)
        return;
    groupKilled_ = true;
    // Not reaped yet, so the group's number is still ours.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (pidfd_ < 0 && !reapTimer_.isActive())
        reapTimer_.start();
}

// ---- the link ---------------------------------------------------------------------

void ScriptRunner::queueFrame(ScriptWire::Type type, QByteArrayView payload) {
    // New frames go after whatever is unsent, so frames keep their order; flushOut then tries to
    // send at once.
    if (fd_ < 0)
        return;
    control_ += ScriptWire::frame(type, payload);
    flushOut();
}

// Sends until the socket is full or nothing is left. Received bytes become a frame only when
// control_ is empty and at most kWritePiece at a time, so a reply queued meanwhile waits behind
// one piece, not the whole backlog. The payload's first byte is 1 when older bytes were dropped
// before this piece; the flag is then cleared.
void ScriptRunner::flushOut() {
    if (fd_ < 0)
        return;
    for (;;) {
        if (control_.isEmpty() && !rxPending_.isEmpty()) {
            const qsizetype n = std::min(rxPending_.size(), ScriptWire::kWritePiece);
            QByteArray payload;
            payload.reserve(n + 1);
            payload += char(std::exchange(rxGap_, false) ? 1 : 0);
            payload.append(rxPending_.constData(), n);
            rxPending_.remove(0, n);
            control_ = ScriptWire::frame(ScriptWire::Type::Received, payload);
        }
        if (control_.isEmpty())
            break;
        const ssize_t n =
            ::send(fd_, control_.constData(), size_t(control_.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The socket is full: what is left goes when writable_ fires.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) { // the process is going; its end is told elsewhere
            control_.clear();
            rxPending_.clear();
            break;
        }
        // A partial send removes only what went; the loop sends the rest.
        control_.remove(0, n);
    }
    writable_->setEnabled(!control_.isEmpty());
}

// Takes at most about kReadBudget bytes per call so a busy script cannot starve the event loop;
// the notifier fires again for the rest. Each complete frame is handled as soon as it is read. End
// of file or a hard error marks the end of the link; EAGAIN ends the loop after the frames already
// buffered are handled.
void ScriptRunner::readLink() {
    if (fd_ < 0)
        return;
    qsizetype budget = kReadBudget;
    bool ended = false;
    while (budget > 0) {
        const qint64 n = in_.readFrom(fd_);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ended = true;
            break;
        }
        ScriptWire::Type type;
        QByteArray payload;
        ScriptWire::FrameReader::Next next;
        while ((next = in_.next(&type, &payload)) == ScriptWire::FrameReader::Next::Frame) {
            takeFrame(type, std::move(payload));
            if (fd_ < 0)
                return; // the link was cut meanwhile
        }
        if (next == ScriptWire::FrameReader::Next::Bad) {
            linkBroken(QStringLiteral("the script process sent what no script sends"));
            return;
        }
        if (n < 0)
            break;
        budget -= n;
    }
    if (ended) {
        // Disabled because a socket at end of file stays readable and would fire without pause.
        readable_->setEnabled(false);
        killGroup(); // what the process left behind goes with it
        if (pidfd_ < 0 && !reapTimer_.isActive())
            reapTimer_.start();
    }
}

// The reason outranks every other end in finish(), which reports it as Failed.
void ScriptRunner::linkBroken(const QString &why) {
    broken_ = why;
    killGroup();
    closeLink();
}

// The notifiers go before the descriptor closes so none watches a closed or reused number.
void ScriptRunner::closeLink() {
    delete std::exchange(readable_, nullptr);
    delete std::exchange(writable_, nullptr);
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

// Every payload must decode as its type; one that does not, or a type the runner does not take,
// breaks the link and kills the process.
void ScriptRunner::takeFrame(ScriptWire::Type type, QByteArray payload) {
    using T = ScriptWire::Type;
    switch (type) {
    case T::Request: {
        ScriptRequest r;
        if (!ScriptWire::decode(payload, &r))
            return linkBroken(QStringLiteral("the script process sent a request no script makes"));
        serve(r);
        return;
    }
    case T::Write: {
        ScriptRequest r;
        r.kind = ScriptRequest::Kind::Send;
        r.bytes = std::move(payload); // not shared: taking the id off copies nothing
        // Strips the request id from the front of the bytes, leaving only what is to be sent.
        if (!ScriptWire::takeWriteId(&r.bytes, &r.id))
            return linkBroken(QStringLiteral("the script process sent a write no script makes"));
        serve(r);
        return;
    }
    case T::Status: {
        ScriptStatus s;
        if (!ScriptWire::decode(payload, &s))
            return linkBroken(QStringLiteral("the script process sent a state no script has"));
        // The script's own Ended status is kept for finish() through lastWord_ and not shown yet;
        // killing the group makes the real end follow at once.
        if (s.phase == ScriptStatus::Phase::Ended) {
            lastWord_ = true;
            status_ = s;
            killGroup(); // it is done; a finalizer or a child of its own does not hold it up
            return;
        }
        // After stop() the runner keeps showing Stopping, so later statuses from the process are
        // dropped.
        if (!stopAsked_) {
            status_ = s;
            Q_EMIT statusChanged();
        }
        return;
    }
    case T::Printed: {
        QStringList lines;
        if (!ScriptWire::decode(payload, &lines))
            return linkBroken(QStringLiteral("the script process sent lines no script prints"));
        // With everyPrint_ each batch is emitted at once; otherwise lines collect in
        // printedPending_, only the last kPrintedLines kept, and go out together when printTimer_
        // fires.
        if (everyPrint_) {
            emitPrinted(); // none held back, but keep the order regardless
            Q_EMIT printed(lines);
            return;
        }
        printedPending_ += lines;
        if (printedPending_.size() > kPrintedLines)
            printedPending_.remove(0, printedPending_.size() - kPrintedLines);
        if (!printTimer_.isActive())
            printTimer_.start();
        return;
    }
    default:
        return linkBroken(QStringLiteral("the script process sent what no script sends"));
    }
}

// Also called directly by finish() and by the every-print path; stopping the timer keeps a later
// timeout from emitting lines twice.
void ScriptRunner::emitPrinted() {
    printTimer_.stop();
    if (printedPending_.isEmpty())
        return;
    const QStringList lines = std::exchange(printedPending_, {});
    Q_EMIT printed(lines);
}

// ---- the end ------------------------------------------------------------------------

void ScriptRunner::processEnded() {
    // Reached from the pidfd notifier or the reap timer. waitpid gives pid_ once reaped, 0 while
    // the process runs, and -1 on failure; the last still finishes, with reaped false, so no wait
    // status is read.
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return;  // not yet (the pidfd may wake before the process is reapable)
    killGroup(); // the group's number is free once reaped: kill it first
    ChildGroups::noteGone(pid_);
    finish(st, r == pid_);
}

// Up to 64 rounds of readLink take frames left in the socket, stopping once a round adds nothing
// to the reader's pending bytes or the link closes. Setting pid_ to 0 also makes late transfer and
// settings callbacks do nothing.
void ScriptRunner::finish(int waitStatus, bool reaped) {
    reapTimer_.stop();
    killTimer_.stop();
    // What the process said before it went is still in the link.
    if (fd_ >= 0 && readable_ && readable_->isEnabled())
        for (int i = 0; i < 64 && fd_ >= 0 && readable_->isEnabled(); ++i) {
            const qsizetype had = in_.pending();
            readLink();
            if (fd_ < 0 || in_.pending() == had)
                break;
        }
    closeLink();
    delete std::exchange(exited_, nullptr);
    if (pidfd_ >= 0)
        ::close(std::exchange(pidfd_, -1));
    pid_ = 0;
    failSends();
    rxPending_.clear();
    ScriptStatus end = status_;
    end.phase = ScriptStatus::Phase::Ended;
    // The end is picked in this order: a broken link, the script's own Ended status, a stop, a
    // killing signal, then an exit without a final status. For a helper that exits with code 2 and
    // never sent Ended, the message reads "the script process ended without a word (exit code 2)".
    if (!broken_.isEmpty()) {
        end.end = ScriptStatus::End::Failed;
        end.message = broken_;
    } else if (lastWord_) {
        // as it said
    } else if (stopAsked_) {
        end.end = ScriptStatus::End::Stopped;
    } else if (reaped && WIFSIGNALED(waitStatus)) {
        end.end = ScriptStatus::End::Failed;
        end.message = signalText(WTERMSIG(waitStatus));
    } else {
        end.end = ScriptStatus::End::Failed;
        end.message = reaped ? QStringLiteral("the script process ended without a word "
                                              "(exit code %1)")
                                   .arg(WEXITSTATUS(waitStatus))
                             : QStringLiteral("the script process ended without a word");
    }
    status_ = end;
    // Held printed lines go out before the final status so the window shows them first.
    emitPrinted();
    Q_EMIT statusChanged();
    Q_EMIT finished();
}

// ---- what the port reports ---------------------------------------------------

void ScriptRunner::received(const QByteArray &bytes) {
    // Bytes are kept only while a link exists and no stop was asked.
    if (fd_ < 0 || stopAsked_ || bytes.isEmpty())
        return;
    rxPending_ += bytes;
    // A script that does not keep up keeps the newest; it hears that older
    // ones went, so what it reads is never spliced.
    if (rxPending_.size() > kUnreadLimit) {
        // Keeps the newest kUnreadLimit bytes; rxGap_ marks the cut in the next Received frame.
        rxPending_.remove(0, rxPending_.size() - kUnreadLimit);
        rxGap_ = true;
    }
    flushOut();
}

// n bytes entered the output queue; they are credited to pieces oldest first, so one call can
// finish a piece and start the next. With 100 and 50 bytes left on two pieces, sent(120) answers
// the first with n = 100 and leaves 30 on the second.
void ScriptRunner::sent(qsizetype n) {
    while (n > 0 && !sends_.empty()) {
        Piece &p = sends_.front();
        const qsizetype k = std::min(n, p.left);
        p.left -= k;
        n -= k;
        if (p.left == 0) {
            ScriptReply r;
            r.id = p.id;
            r.n = p.size;
            r.ok = true;
            sends_.pop_front();
            answer(r);
        }
    }
}

// A drop fails every pending write, each answered with n = -1, not only the piece the dropped
// bytes came from.
void ScriptRunner::dropped(qsizetype, const QString &) {
    failSends();
}

void ScriptRunner::failSends() {
    while (!sends_.empty()) {
        ScriptReply r;
        r.id = sends_.front().id;
        r.n = -1;
        sends_.pop_front();
        answer(r);
    }
}

void ScriptRunner::portLost() {
    // Recorded even without a link; the received backlog is discarded and the gap flag reset,
    // since the script is told of the loss instead.
    portDown_ = true;
    if (fd_ < 0)
        return;
    rxPending_.clear(); // forgotten: what came before the loss is not matched
    rxGap_ = false;
    queueFrame(ScriptWire::Type::Lost, {});
    failSends();
}

void ScriptRunner::portBack() {
    portDown_ = false;
    if (fd_ >= 0)
        queueFrame(ScriptWire::Type::Back, {});
}

// ---- the script's requests -----------------------------------------------------

void ScriptRunner::answer(const ScriptReply &r) {
    // Replies are queued behind any frame already in control_, so replies to writes leave in the
    // order the writes finished.
    queueFrame(ScriptWire::Type::Reply, ScriptWire::encode(r));
}

// Most kinds are answered at the end of this method; Send is answered later through sent() or
// failSends(), and Transfer and ApplySettings through their callbacks.
void ScriptRunner::serve(const ScriptRequest &r) {
    using K = ScriptRequest::Kind;
    using W = ScriptRequest::Want;
    ScriptReply rep;
    rep.id = r.id;
    if (stopAsked_) { // asked before Stop, served after: not any more
        rep.why = QStringLiteral("the script was stopped");
        answer(rep);
        return;
    }
    switch (r.kind) {
    case K::Send:
        // A write must hold 1 to kWritePiece bytes, the most one piece carries; anything else
        // breaks the link.
        if (r.bytes.isEmpty() || r.bytes.size() > ScriptWire::kWritePiece) {
            linkBroken(QStringLiteral("the script process sent a write no script makes"));
            return;
        }
        if (portDown_) {
            answer(rep); // n = -1
            return;
        }
        sends_.push_back({r.id, r.bytes.size(), r.bytes.size()});
        // The port may take all of it inside send(): sent() has answered then.
        if (!port_->send(r.bytes))
            failSends();
        return;
    case K::SetLines: {
        rep.ok = true;
        const std::pair<ModemLine, W> wants[] = {{ModemLine::DTR, r.dtr}, {ModemLine::RTS, r.rts}};
        for (const auto &[line, want] : wants) {
            if (want == W::Keep)
                continue;
            // Toggle inverts the menu mark that outputOn reports. DTR is handled before RTS, and a
            // failure on DTR leaves RTS untouched.
            const bool on = want == W::On || (want == W::Toggle && !port_->outputOn(line));
            if (const Outcome<void> set = port_->setLine(line, on); !set) {
                rep.ok = false;
                rep.why = set.error().message;
                break;
            }
        }
        break;
    }
    case K::Lines: {
        const Outcome<ModemState> now = port_->lines();
        rep.ok = bool(now);
        if (now)
            rep.lines = now.value();
        rep.why = now.error().message;
        break;
    }
    case K::Break: {
        const Outcome<void> sent = port_->sendBreak();
        rep.ok = bool(sent);
        rep.why = sent.error().message;
        break;
    }
    case K::ReadSettings: {
        const Outcome<LineSettings> runs = port_->readSettings();
        rep.ok = bool(runs);
        if (runs)
            rep.settings = runs.value();
        rep.why = runs.error().message;
        break;
    }
    case K::Search:
        // Always ok; an empty list is what tty_search turns into nil.
        rep.ok = true;
        rep.devices = port_->devices();
        break;
    case K::Transfer: {
        // Over when the transfer is; Stop still wins (the source cancels it).
        QPointer<ScriptRunner> self(this);
        const pid_t pid = pid_;
        const quint64 id = r.id;
        port_->transfer(r.path, r.protocol, r.receive,
                        [self, pid, id](bool ok, const QString &why) {
                            // The captured pid names the run: a callback after the runner is gone,
                            // after finish() set pid_ to 0, or during a later script's run is
                            // dropped.
                            if (!self || self->pid_ != pid || pid == 0)
                                return;
                            ScriptReply done;
                            done.id = id;
                            done.ok = ok;
                            done.why = why;
                            self->answer(done);
                        });
        return;
    }
    case K::ApplySettings: {
        // A network port answers later; the script waits for it (Stop still wins).
        QPointer<ScriptRunner> self(this);
        const pid_t pid = pid_;
        const quint64 id = r.id;
        port_->applySettings(r.settings, [self, pid, id](const Outcome<LineSettings> &runs) {
            if (!self || self->pid_ != pid || pid == 0)
                return;
            ScriptReply done;
            done.id = id;
            done.ok = bool(runs);
            if (runs)
                done.settings = runs.value();
            done.why = runs.error().message;
            self->answer(done);
        });
        return;
    }
    }
    answer(rep);
}

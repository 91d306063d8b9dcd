/*
 * Runs one lrzsz program as a child process and relays its bytes. start() finds the program and
 * hands the file or folder check to a worker thread, then prepared() spawns the child on a
 * socketpair and a pipe. Socket notifiers drive readOutput(), writeInput(), readLog() and
 * exited(), and each of them may call maybeFinish(). That goes on only once the program has exited
 * and its output is closed; a receive then moves its files out on another worker before finish()
 * closes every descriptor and emits finished().
 */
#include "transfer/transferchild.h"

#include "files/userfile.h"
#include "serial/base/childgroups.h"
#include "serial/base/worker.h"
#include "transfer/receivefolder.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Transfer {

namespace {

// After a kill, stop() waits this long for the exit before ending the transfer anyway.
constexpr int kGiveUpMs = 500; // a killed program stuck in the kernel is left to be reaped later

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct Prepared {
    qint64 size = -1;
    QString dir;
    QString why;
};

// Runs on a worker thread. A send opens the file only to learn its size and closes it at once. A
// receive makes the private folder in the chosen folder or, for XMODEM, in the named file's
// folder.
Prepared prepare(const Child::Job &job) {
    Prepared p;
    if (job.direction == Direction::Send) {
        const Outcome<UserFile::Opened> f = UserFile::openRegular(job.path, O_RDONLY);
        if (!f) {
            p.why = f.error().message;
            return p;
        }
        p.size = f.value().size;
        ::close(f.value().fd);
        return p;
    }
    const QString folder =
        carriesNames(job.protocol) ? job.path : QFileInfo(job.path).absolutePath();
    const ReceiveFolder::Made made = ReceiveFolder::make(folder);
    p.dir = made.dir;
    p.why = made.why;
    return p;
}

// Removing a folder may block, so it runs on a worker thread.
void discardLater(const QString &dir) {
    if (!dir.isEmpty())
        (void)Worker::start([dir] { ReceiveFolder::discard(dir); });
}

} // namespace

QByteArray Child::abortSequence() {
    return QByteArray(10, '\x18') + QByteArray(10, '\x08');
}

Child::Child(QObject *parent) : QObject(parent) {
    m_reap.setInterval(20);
    connect(&m_reap, &QTimer::timeout, this, &Child::exited);
}

Child::~Child() {
    // A program still running is killed and handed to ChildGroups to be reaped, so destruction
    // never waits for it.
    if (m_pid > 0) {
        killGroup();
        ChildGroups::noteGone(m_pid);
        ChildGroups::reapLater(m_pid);
    }
    closeLink();
    discardLater(m_privateDir);
}

bool Child::start(const Job &job, QString *whyNot) {
    auto fail = [whyNot](const QString &why) {
        if (whyNot)
            *whyNot = why;
        return false;
    };
    if (running())
        return fail(QStringLiteral("a transfer is running"));
    m_program = findProgram(job.protocol, job.direction);
    if (m_program.isEmpty())
        return fail(missingText(job.protocol, job.direction));
    m_job = job;
    // Made absolute once, so the check, the program's arguments and the final move all use the
    // same path.
    m_job.path = QFileInfo(job.path).absoluteFilePath();
    // Every per-run field is reset here, so a second start() on the same object begins clean.
    m_phase = Phase::Preparing;
    m_privateDir.clear();
    m_size = -1;
    m_out.clear();
    m_in.clear();
    m_inDropped = m_fed = m_given = 0;
    m_log = LrzszLog();
    m_outClosed = m_exited = m_cancelled = false;
    m_stopWhy.clear();
    const Job j = m_job;
    const Worker::Thread t = Worker::run(
        this, [j] { return prepare(j); },
        [this](const Prepared &p) { prepared(p.size, p.dir, p.why); });
    if (!t.started()) {
        m_phase = Phase::Idle;
        return fail(QStringLiteral("no thread to be had"));
    }
    return true;
}

void Child::prepared(qint64 size, const QString &dir, const QString &why) {
    // A cancel during Preparing has already ended the run, so a folder made meanwhile is removed
    // and nothing starts.
    if (m_phase != Phase::Preparing) { // cancelled meanwhile
        discardLater(dir);
        return;
    }
    if (!why.isEmpty()) {
        finish({false, false, why, {}, 0});
        return;
    }
    m_size = size;
    m_privateDir = dir;
    QString noStart;
    if (!spawn(&noStart)) {
        discardLater(std::exchange(m_privateDir, {}));
        finish({false, false, noStart, {}, 0});
        return;
    }
    m_phase = Phase::Running;
    Q_EMIT statusChanged();
}

bool Child::spawn(QString *why) {
    // sv[0] stays here as m_fd, and sv[1] becomes the program's standard input and output.
    // SOCK_CLOEXEC keeps the originals out of the exec, leaving only the dup2 copies.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *why = QStringLiteral("cannot make a link to %1: %2")
                   .arg(m_program, UserFile::systemMessage(errno));
        return false;
    }
    // Small buffers: the program's output waits in it, not far ahead of the
    // line, so that its count and a Cancel are near the truth.
    const int small = int(kOutBuffer);
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int ep[2];
    if (::pipe2(ep, O_CLOEXEC) != 0) {
        *why = QStringLiteral("cannot make a pipe for %1: %2")
                   .arg(m_program, UserFile::systemMessage(errno));
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    const bool send = m_job.direction == Direction::Send;
    // A send passes the file. A YMODEM or ZMODEM receive passes nothing, and an XMODEM receive
    // passes only the last name part, which the program writes in its working directory, the
    // private folder.
    const QString file =
        send ? m_job.path
             : (carriesNames(m_job.protocol) ? QString() : QFileInfo(m_job.path).fileName());
    std::vector<QByteArray> args{QFile::encodeName(m_program)};
    for (const QString &a : arguments(m_job.protocol, m_job.direction, file))
        args.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // args, argv and cwd are all built before fork, since the child may only make
    // async-signal-safe calls.
    const QByteArray cwd = send ? QByteArray() : QFile::encodeName(m_privateDir);
    const pid_t parent = ::getpid();
    // fork rather than posix_spawn: the child must ask for PR_SET_PDEATHSIG
    // itself, and lrzsz cannot. Only async-signal-safe calls until exec.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If this process died before prctl took effect, the child is already orphaned and would
        // never get the death signal, so it ends itself.
        if (::getppid() != parent)
            ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Blocked signals and ignored signals survive fork and exec; resetting them gives lrzsz
        // the default behaviour.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exit code 126 tells a failed chdir apart from 127.
        if (!cwd.isEmpty() && ::chdir(cwd.constData()) != 0)
            ::_exit(126);
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::dup2(ep[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const int forkErr = errno;
    ::close(sv[1]);
    ::close(ep[1]);
    if (pid < 0) {
        ::close(sv[0]);
        ::close(ep[0]);
        *why =
            QStringLiteral("cannot start %1: %2").arg(m_program, UserFile::systemMessage(forkErr));
        return false;
    }
    ::setpgid(pid, pid); // either side may get there first
    m_pid = pid;
    ChildGroups::noteLive(pid);
    m_fd = sv[0];
    m_errFd = ep[0];
    setNonBlocking(m_fd);
    setNonBlocking(m_errFd);
    // Reading is watched at once; writing is watched only after a send would block.
    m_readable = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readable, &QSocketNotifier::activated, this, &Child::readOutput);
    m_writable = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &Child::writeInput);
    m_errReadable = new QSocketNotifier(m_errFd, QSocketNotifier::Read, this);
    connect(m_errReadable, &QSocketNotifier::activated, this, &Child::readLog);
    // A pidfd becomes readable when the child exits; without one, the 20 ms timer polls exited()
    // instead.
    m_pidFd = ChildGroups::pidfdOpen(pid);
    if (m_pidFd >= 0) {
        m_exitNote = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_exitNote, &QSocketNotifier::activated, this, &Child::exited);
    } else {
        m_reap.start();
    }
    return true;
}

void Child::readOutput() {
    if (m_fd < 0 || m_outClosed)
        return;
    // At most kOutBuffer bytes are held. For example, with 3000 waiting one read asks for 1096,
    // and at 4096 reading stops until take() makes room.
    while (m_out.size() < kOutBuffer) {
        char buf[kOutBuffer];
        const ssize_t n = ::read(m_fd, buf, size_t(kOutBuffer - m_out.size()));
        if (n > 0) {
            m_out.append(buf, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of file or a hard error closes the output; EAGAIN only means there is nothing
            // more for now.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_outClosed = true;
            break;
        }
    }
    if (m_readable)
        m_readable->setEnabled(!m_outClosed && m_out.size() < kOutBuffer);
    if (!m_out.isEmpty())
        Q_EMIT outputReady();
    maybeFinish();
}

QByteArray Child::take(qsizetype max) {
    const qsizetype n = std::min(max, m_out.size());
    QByteArray piece = m_out.first(n);
    m_out.remove(0, n);
    // m_given counts output handed on, which status() shows for a send until the program says its
    // own count.
    m_given += n;
    if (m_readable && !m_outClosed && m_out.size() < kOutBuffer)
        m_readable->setEnabled(true);
    return piece;
}

void Child::feed(const QByteArray &bytes) {
    if (m_phase != Phase::Running || m_fd < 0 || m_cancelled)
        return;
    // A program that stops reading (hung, or drowned by a flood) costs what
    // it has not read up to this bound, then the rest is let go, as a line
    // overruns.
    if (m_in.size() + bytes.size() > kInLimit) {
        m_inDropped += bytes.size();
        return;
    }
    m_in += bytes;
    m_fed += bytes.size();
    writeInput();
}

void Child::writeInput() {
    while (!m_in.isEmpty() && m_fd >= 0) {
        const ssize_t n =
            ::send(m_fd, m_in.constData(), size_t(m_in.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_in.remove(0, n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writable->setEnabled(true);
            return;
        } else {
            m_in.clear(); // it closed its input: nobody reads any more
        }
    }
    if (m_writable)
        m_writable->setEnabled(false);
}

void Child::readLog() {
    if (m_errFd < 0)
        return;
    for (;;) {
        char buf[4096];
        const ssize_t n = ::read(m_errFd, buf, sizeof buf);
        if (n > 0) {
            m_log.add(QByteArrayView(buf, n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // At end of file or on a hard error, the notifier and descriptor go, so this is not called
        // again.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            delete std::exchange(m_errReadable, nullptr);
            ::close(std::exchange(m_errFd, -1));
        }
        break;
    }
    Q_EMIT statusChanged();
}

void Child::exited() {
    if (m_pid <= 0 || m_exited)
        return;
    // Still a zombie: the group's number is ours. Whatever it started goes too.
    int st = 0;
    siginfo_t info{};
    // WNOWAIT only checks for an exit without reaping, and si_pid 0 means it has not exited yet.
    if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return;
    ::kill(-m_pid, SIGKILL);
    // Only now is it reaped; its status feeds exitReason() and maybeFinish().
    if (::waitpid(m_pid, &st, WNOHANG) != m_pid)
        return;
    m_exited = true;
    m_waitStatus = st;
    ChildGroups::noteGone(m_pid);
    m_pid = 0;
    m_reap.stop();
    delete std::exchange(m_exitNote, nullptr);
    if (m_pidFd >= 0)
        ::close(std::exchange(m_pidFd, -1));
    // Standard error and output are drained before deciding, so the last words and bytes are kept.
    readLog();
    readOutput(); // its last bytes; finishes once all are read
    maybeFinish();
}

void Child::killGroup() {
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
    }
}

void Child::cancel() {
    stop(QString());
}

void Child::stop(const QString &why) {
    if (!running() || m_phase == Phase::Finishing)
        return;
    // An empty reason means a user cancel; a reason is reported as a failure.
    m_cancelled = why.isEmpty();
    m_stopWhy = why;
    if (m_phase == Phase::Preparing) {
        // While Preparing no program runs, and prepared() drops the worker's later result.
        finish({false, m_cancelled, why, {}, 0});
        return;
    }
    killGroup();
    // Nothing of it goes out any more.
    m_out.clear();
    m_in.clear();
    // Marking the output closed lets maybeFinish wait only for the exit.
    m_outClosed = true;
    delete std::exchange(m_readable, nullptr);
    // A program stuck in the kernel (a hung disk) does not die at once: it
    // is left to be reaped later, and the transfer ends now.
    QTimer::singleShot(kGiveUpMs, this, [this] {
        // Acts only if no exit was seen meanwhile and the run is still Running.
        if (m_phase != Phase::Running || m_exited || m_pid <= 0)
            return;
        ChildGroups::noteGone(m_pid);
        ChildGroups::reapLater(std::exchange(m_pid, 0));
        m_exited = true;
        // A raw SIGKILL as the wait status reads as WIFSIGNALED, so exitReason() reports the kill
        // signal.
        m_waitStatus = SIGKILL; // as if killed
        maybeFinish();
    });
    exited(); // often already gone
}

Child::Status Child::status() const {
    Status s;
    s.file = m_log.file();
    // XMODEM's receiver says its count only at the end: until then, what
    // went its way.
    s.bytes = m_log.bytes() >= 0 ? m_log.bytes()
                                 : (m_job.direction == Direction::Receive ? m_fed : m_given);
    // The total falls back to the sent file's size; for a receive m_size stays -1, unknown.
    s.total = m_log.total() >= 0 ? m_log.total() : m_size;
    s.state = m_log.state();
    return s;
}

QString Child::exitReason() const {
    const QString name = QFileInfo(m_program).fileName();
    if (!m_log.refusedName().isEmpty())
        return QStringLiteral("the sender named a file outside the folder (%1); %2 refused it")
            .arg(m_log.refusedName(), name);
    QString words = m_log.lastWords().join(QStringLiteral("; "));
    if (WIFSIGNALED(m_waitStatus))
        return QStringLiteral("%1 ended by signal %2%3")
            .arg(name, QString::number(WTERMSIG(m_waitStatus)),
                 words.isEmpty() ? QString() : QStringLiteral(" (") + words + QLatin1Char(')'));
    const int code = WEXITSTATUS(m_waitStatus);
    // 127 also comes from the child's own _exit when exec or the parent check fails.
    if (code == 127)
        return QStringLiteral("%1 could not be run").arg(m_program);
    return QStringLiteral("%1 gave up: %2 (exit code %3)")
        .arg(name, words.isEmpty() ? QStringLiteral("no reason given") : words,
             QString::number(code));
}

void Child::maybeFinish() {
    if (m_phase != Phase::Running || !m_exited || !m_outClosed)
        return;
    Result r;
    r.bytes = status().bytes;
    r.cancelled = m_cancelled;
    // ok needs exit code 0 with no cancel and no stop reason; a cancel carries no why.
    r.ok = !m_cancelled && m_stopWhy.isEmpty() && WIFEXITED(m_waitStatus) &&
           WEXITSTATUS(m_waitStatus) == 0;
    if (!r.ok && !m_cancelled)
        r.why = m_stopWhy.isEmpty() ? exitReason() : m_stopWhy;
    if (m_job.direction == Direction::Send) {
        finish(r);
        return;
    }
    // A receive ends once its files are out of the private folder (or, when
    // it failed, the folder and any part of a file in it are gone).
    m_phase = Phase::Finishing;
    const QString dir = std::exchange(m_privateDir, {});
    const QString folder =
        carriesNames(m_job.protocol) ? m_job.path : QFileInfo(m_job.path).absolutePath();
    const QString name =
        carriesNames(m_job.protocol) ? QString() : QFileInfo(m_job.path).fileName();
    // A failed receive discards the folder and any partial file; only a clean exit moves files
    // out.
    const bool keep = r.ok;
    const Worker::Thread t = Worker::run(
        this,
        [dir, folder, name, keep] {
            if (keep)
                return ReceiveFolder::moveOut(dir, folder, name);
            ReceiveFolder::discard(dir);
            return ReceiveFolder::Moved();
        },
        [this, r](const ReceiveFolder::Moved &moved) mutable {
            r.files = moved.files;
            if (!moved.why.isEmpty()) {
                r.ok = false;
                r.why = moved.why;
            }
            finish(r);
        });
    if (!t.started()) {
        r.ok = false;
        r.why = QStringLiteral("no thread to move the files received");
        finish(r);
    }
}

void Child::closeLink() {
    // Each notifier is deleted before its descriptor is closed, so none watches a closed
    // descriptor.
    delete std::exchange(m_readable, nullptr);
    delete std::exchange(m_writable, nullptr);
    delete std::exchange(m_errReadable, nullptr);
    delete std::exchange(m_exitNote, nullptr);
    m_reap.stop();
    for (int *fd : {&m_fd, &m_errFd, &m_pidFd})
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
}

void Child::finish(Result result) {
    // Ended is set first, so callbacks arriving afterwards find the phase or the closed
    // descriptors and do nothing.
    m_phase = Phase::Ended;
    closeLink();
    Q_EMIT finished(result);
}

} // namespace Transfer

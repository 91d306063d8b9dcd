#pragma once

#include "script/scriptlimits.h"
#include "script/scriptport.h"
#include "script/scriptstatus.h"
#include "script/scriptwire.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <sys/types.h>

class QSocketNotifier;

// Runs one Lua script against one port. The script runs in a process of its
// own (qarvelo-script, in its own process group), joined to this object by a
// socketpair: a crash there is an error here, and Stop always wins, whatever
// C function or finalizer the script is in. That process never opens the
// port; every port action it asks for is served here, on the GUI thread,
// through ScriptPort.
//
// States (status().phase), with the event, what is done, and the next state:
//
//   -         start(path)            the process started; it reads the file,
//                                    makes its state and runs the chunk Running
//   Running   expect/read/read_line  waits there for bytes received here and
//             with nothing to return sent on to it                  Waiting
//   Running   write, set, lines,     a request comes here and is served; a
//             settings, send_break   write waits for the line to take it Waiting
//   Running   sleep, msleep                                         Sleeping
//   Waiting,  a match, an answer, a timeout, the port lost, time up Running
//   Sleeping
//   any       stop() (Stop, the menu item again, closing either window,
//             Port/Exit): SIGUSR1 asks it to stop; its queued bytes are
//             dropped; 100 ms later its process group is killed   Stopping
//   Stopping  the process is gone                                 Ended "stopped"
//   Running   the chunk returns, or exit(code)                    Ended
//   Running   a Lua error, the memory cap, a crash or kill of the
//             process ("the script ended by signal 11 (…)")       Ended "error: …"
//
// Whenever the process is gone, or said its last word, its process group is
// killed, so nothing it started lives on. finished() follows Ended once the
// process is reaped; the runner may then start another script.
class ScriptRunner : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMemoryLimit = ScriptLimit::kMemory;
    static constexpr qsizetype kUnreadLimit = ScriptLimit::kUnread;
    static constexpr qint64 kFileLimit = ScriptLimit::kFile;
    // The Script window keeps the last lines print() gave.
    static constexpr int kPrintedLines = ScriptWire::kPrintedLines;
    // How long a script asked to stop has before its process group is killed.
    static constexpr int kStopGraceMs = 100;

    // The script process's program: beside this one, in ../libexec/qarvelo,
    // or where the build put it.
    static QString helperPath();

    explicit ScriptRunner(ScriptPort *port, QObject *parent = nullptr);
    // Kills a running script's process group at once.
    ~ScriptRunner() override;

    // Starts the script file at `path`; fails while another runs or when its
    // process cannot be started.
    Outcome<void> start(const QString &path);
    void stop();
    bool isRunning() const { return pid_ > 0; }
    bool stopping() const { return stopAsked_; }
    QString path() const { return path_; }
    ScriptStatus status() const { return status_; }
    pid_t pid() const { return pid_; }
    // Every line print() gives, at once, for a reader that keeps them all
    // (an unattended run's standard output); a window gets the last
    // kPrintedLines, gathered for a moment.
    void setEveryPrint(bool every) { everyPrint_ = every; }
    // Bytes on their way to the script that it has not read yet.
    qsizetype linkBacklog() const;

    // What the port reports, on the GUI thread.
    void received(const QByteArray &bytes);
    void sent(qsizetype n);
    void dropped(qsizetype n, const QString &why);
    void portLost();
    void portBack();

Q_SIGNALS:
    void statusChanged();
    void printed(const QStringList &lines); // in order; at most kPrintedLines
    void stopRequested();                   // what it queued is to be dropped now
    void finished();

private:
    void readLink();
    void takeFrame(ScriptWire::Type type, QByteArray payload);
    void linkBroken(const QString &why);
    void flushOut();
    void queueFrame(ScriptWire::Type type, QByteArrayView payload);
    void serve(const ScriptRequest &r);
    void answer(const ScriptReply &r);
    void failSends();
    void emitPrinted();
    void killGroup();
    void processEnded();
    void finish(int waitStatus, bool reaped);
    void closeLink();

    ScriptPort *port_;
    QString path_;
    ScriptStatus status_;
    pid_t pid_ = 0;
    int fd_ = -1;
    int pidfd_ = -1;
    QSocketNotifier *readable_ = nullptr;
    QSocketNotifier *writable_ = nullptr;
    QSocketNotifier *exited_ = nullptr;
    QTimer killTimer_; // Stop's grace
    QTimer reapTimer_; // where no pidfd tells of the end
    QTimer printTimer_;
    ScriptWire::FrameReader in_;
    QByteArray control_;   // frames not yet written
    QByteArray rxPending_; // received, not yet written
    bool rxGap_ = false;   // older received bytes were let go before rxPending_
    bool portDown_ = false;
    bool stopAsked_ = false;
    bool lastWord_ = false; // the process said how it ended
    bool groupKilled_ = false;
    bool everyPrint_ = false;
    QString broken_; // why the link was cut, when it was
    QStringList printedPending_;
    // The pieces of writes handed to the port and not yet taken, in order.
    struct Piece {
        quint64 id;
        qsizetype left;
        qsizetype size;
    };
    std::deque<Piece> sends_;
};

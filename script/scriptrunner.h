#pragma once

#include "script/scriptport.h"
#include "script/scriptstatus.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <thread>

struct ScriptLink;
struct ScriptRequest;
struct ScriptReply;

// Runs one Lua script against one port: the script's Lua state lives on a
// thread of its own, which only waits and posts to the GUI thread; everything
// that touches the port happens on the GUI thread, through ScriptPort.
//
// Why a thread and a hook, both: a thread so that the script's blocking calls
// (expect, read, sleep, write) simply wait on a condition variable, and a busy
// script (`while true do end`) leaves the window answering; a count hook so
// that Stop also ends a script that never calls us. Stop sets a flag the hook
// reads every LuaState::kHookInstructions instructions and wakes the condition
// variable, so it wins within a few milliseconds either way.
//
// States (status().phase), with the event, what is done, and the next state:
//
//   -         start(path)            thread started; it reads the file, makes
//                                    the state (memory cap, hook, functions)
//                                    and runs the chunk                  Running
//   Running   expect/read/read_line  the bytes received and not yet taken are
//             with nothing to return looked at again as more come in    Waiting
//   Running   write, set, lines,     a request is posted to the GUI thread;
//             settings, send_break   the script waits for its answer    Waiting
//   Running   sleep, msleep          waits on the condition variable    Sleeping
//   Waiting   a match, bytes, a line, or the answer: returned           Running
//   Waiting   timeout                returns 0                          Running
//   Waiting   port lost (and every call while it is lost): returns -1   Running
//   Sleeping  time is up                                                Running
//   Running,  stop() (Stop, the menu item again, the window closed,
//   Waiting,  Port/Exit): the flag is set and the thread woken; the hook or
//   Sleeping  the waiting call raises a signal pcall cannot keep        Stopping
//   Stopping  the stack is unwound; the state closed                    Ended "stopped"
//   Running   the chunk returns, or exit(code)                          Ended
//   Running   a Lua error (message with file and line) or the memory
//             cap (the allocator refuses; the state halts)              Ended "error: …"
//
// finished() follows Ended once the thread has closed its Lua state. The
// runner can run one script at a time and may start another after that.
class ScriptRunner : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMemoryLimit = std::size_t(256) * 1024 * 1024;
    // Received bytes the script has not read yet; past this the oldest go (the
    // Receive box and a capture still have them).
    static constexpr qsizetype kUnreadLimit = 4 * 1024 * 1024;
    // The Script window keeps the last lines print() gave.
    static constexpr int kPrintedLines = 200;
    // A script file larger than this is refused.
    static constexpr qint64 kFileLimit = 16 * 1024 * 1024;

    explicit ScriptRunner(ScriptPort *port, QObject *parent = nullptr);
    // Stops a running script and waits for its thread (a script stuck inside
    // one long C call is let go after a second, never waited for longer).
    ~ScriptRunner() override;

    // Starts the script file at `path`; false (with the reason) while another runs.
    bool start(const QString &path, QString *why = nullptr);
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    QString path() const { return path_; }
    ScriptStatus status() const { return status_; }

    // What the port reports, on the GUI thread.
    void received(const QByteArray &bytes);
    void sent(qsizetype n);
    void dropped(qsizetype n, const QString &why);
    void portLost();
    void portBack();

Q_SIGNALS:
    void statusChanged();
    void printed(const QStringList &lines); // in order; at most kPrintedLines
    void finished();

private:
    void serve(quint64 id, const ScriptRequest &r);
    void answer(quint64 id, const ScriptReply &r);
    void takeNotes();
    void onFinished();
    void endSend(qint64 n);

    ScriptPort *port_;
    std::shared_ptr<ScriptLink> link_;
    std::thread thread_;
    QString path_;
    ScriptStatus status_;
    bool portDown_ = false;
    // The write the script waits for: its request, bytes not yet taken.
    quint64 sendId_ = 0;
    qsizetype sendLeft_ = 0;
    qint64 sendTaken_ = 0;
};

#pragma once

// The script's own thread (internal to script/): reads the file, runs it in a
// LuaState and serves the functions the script calls.

#include "script/luastate.h"
#include "script/scriptlink.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <memory>

struct lua_State;

struct ScriptLimits {
    std::size_t memory; // of the Lua state
    qsizetype unread;   // received bytes kept for the script
    qint64 file;        // size of the script file
    int printed;        // lines of print() the window keeps
};

class ScriptWorker {
public:
    // The thread's body: runs the script to its end, closes its state, then
    // marks the link finished and tells the GUI thread.
    static void threadMain(std::shared_ptr<ScriptLink> link, QString path, ScriptLimits limits);

private:
    using Clock = ScriptStatus::Clock;
    enum class Woke { Ready, TimedOut, Lost };

    ScriptWorker(std::shared_ptr<ScriptLink> link, QString path, ScriptLimits limits);
    ScriptStatus run();
    static ScriptWorker *self(lua_State *L);
    void install(lua_State *L);
    bool readFile(QByteArray *text, QString *why) const;

    // Waits until ready() holds (asked again whenever bytes came in), the
    // time is up (limitMs > 0), or the port is lost (when `lossEnds`); raises
    // the halt on Stop. `waiting` is what the window shows meanwhile.
    Woke waitFor(lua_State *L, qint64 limitMs, bool lossEnds, ScriptStatus waiting,
                 const std::function<bool()> &ready);
    // Moves what the GUI thread received into the unread bytes; true when
    // they changed. With the lock held.
    bool pull();
    QByteArrayView unread() const { return QByteArrayView(unread_).sliced(unreadFrom_); }
    void take(qsizetype n);
    // Posts a request to the GUI thread and waits for its answer.
    ScriptReply ask(lua_State *L, ScriptRequest r, ScriptStatus waiting);
    void note(const ScriptStatus &s); // with the lock held
    void noteRunning();               // with the lock held

    // The compiled expression, kept for the next expect with the same one:
    // compiling (and JIT-compiling) it is not on the way from prompt to answer.
    const QRegularExpression &expression(const QByteArray &pattern);
    static qint64 limitArg(lua_State *L, int index, double msPerUnit);
    static int l_expect(lua_State *L);
    static int l_read(lua_State *L);
    static int l_readLine(lua_State *L);
    static int l_write(lua_State *L);
    static int l_set(lua_State *L);
    static int l_lines(lua_State *L);
    static int l_settings(lua_State *L);
    static int l_sendBreak(lua_State *L);
    static int l_sleep(lua_State *L);
    static int l_msleep(lua_State *L);
    static int l_exit(lua_State *L);
    static int l_print(lua_State *L);
    static int messageHandler(lua_State *L);
    static int failure(lua_State *L, const QString &why); // nil, why

    std::shared_ptr<ScriptLink> link_;
    QString path_;
    ScriptLimits limits_;
    LuaState lua_;
    QByteArray unread_; // received bytes, the script's from unreadFrom_ on
    qsizetype unreadFrom_ = 0;
    quint64 losses_ = 0; // link_->losses when unread_ was last brought up to date
    quint64 requests_ = 0;
    QHash<QByteArray, QRegularExpression> expressions_;
    bool exited_ = false;
    int exitCode_ = 0;
};

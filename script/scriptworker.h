#pragma once

// The script's own process (internal to script/): reads the file, runs it in
// a LuaState and serves the functions the script calls, asking the window
// for everything that touches the port over the socket it was given.

#include "script/luastate.h"
#include "script/scriptwire.h"
#include "serial/base/outcome.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <map>

struct lua_State;

struct ScriptLimits {
    std::size_t memory; // of the Lua state
    qsizetype unread;   // received bytes kept for the script
    qint64 file;        // size of the script file
};

class ScriptWorker {
public:
    // The process's body: runs the script at `path`, tells the window how it
    // ended (a Status frame in phase Ended) and returns. `stop` is set from
    // a signal handler when the window asks the script to stop.
    static void run(int fd, const QString &path, ScriptLimits limits,
                    const std::atomic<bool> *stop);

private:
    using Clock = ScriptStatus::Clock;
    enum class Woke { Ready, TimedOut, Lost };

    ScriptWorker(int fd, QString path, ScriptLimits limits, const std::atomic<bool> *stop);
    ScriptStatus runScript();
    static ScriptWorker *self(lua_State *L);
    void install(lua_State *L);
    Outcome<QByteArray> readFile() const;

    // Waits up to `ms` (-1: no limit) for the window to say something and
    // takes in all it said; true when the unread bytes or the port changed.
    bool pump(int ms);
    void takeFrame(ScriptWire::Type type, const QByteArray &payload);
    void send(ScriptWire::Type type, QByteArrayView payload);

    // Waits until ready() holds (asked again whenever bytes came in), the
    // time is up (limitMs > 0), or the port is lost (when `lossEnds`); raises
    // the halt on Stop. `waiting` is what the window shows meanwhile.
    Woke waitFor(lua_State *L, qint64 limitMs, bool lossEnds, ScriptStatus waiting,
                 const std::function<bool()> &ready);
    QByteArrayView unread() const { return QByteArrayView(unread_).sliced(unreadFrom_); }
    // The unread bytes as Latin-1 text, for expressions (built as they come).
    QStringView unreadText();
    void take(qsizetype n);
    void forgetUnread() { take(unread_.size() - unreadFrom_); }
    // Posts a request and waits for its answer.
    ScriptReply ask(lua_State *L, ScriptRequest r, ScriptStatus waiting);
    quint64 post(ScriptRequest r);
    quint64 postWrite(QByteArrayView bytes);
    ScriptReply answerTo(lua_State *L, quint64 id, ScriptStatus waiting);
    void note(const ScriptStatus &s);
    void noteRunning() { note(ScriptStatus()); }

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
    static constexpr int kXmodem1k = 0, kXmodemCrc = 1, kYmodem = 2; // tio's send() protocols
    static int l_sendFile(lua_State *L);
    static int l_receiveFile(lua_State *L);
    static int l_send(lua_State *L);
    // A file sent as it is, or by a protocol the window runs; nil and the reason.
    static int sendPlain(lua_State *L, const QString &path);
    static int transferFile(lua_State *L, const QString &path, const QString &protocol,
                            bool receive);
    static int l_sleep(lua_State *L);
    static int l_msleep(lua_State *L);
    static int l_exit(lua_State *L);
    static int l_print(lua_State *L);
    static int l_ttySearch(lua_State *L);
    static int messageHandler(lua_State *L);
    static int failure(lua_State *L, const QString &why); // nil, why

    int fd_;
    QString path_;
    ScriptLimits limits_;
    const std::atomic<bool> *stop_;
    LuaState lua_;
    ScriptWire::FrameReader in_;
    bool windowGone_ = false;
    bool portDown_ = false;
    quint64 losses_ = 0; // Lost frames so far
    std::map<quint64, ScriptReply> replies_;
    quint64 requests_ = 0;
    // Received bytes, the script's from unreadFrom_ on; taken_ counts every
    // byte ever taken or let go, so positions survive trimming.
    QByteArray unread_;
    qsizetype unreadFrom_ = 0;
    qint64 taken_ = 0;
    QString text_; // unread_ as Latin-1, as far as expect needed it
    QHash<QByteArray, QRegularExpression> expressions_;
    bool exited_ = false;
    int exitCode_ = 0;
};

/*
 * Runs one script in its own process: run() builds a worker, reads the file within the size limit,
 * installs the script's functions as Lua globals bound to the worker, runs the chunk under a
 * message handler, and then sends one Ended status. Functions the script calls block in waitFor()
 * or answerTo(). Both call pump(), which reads frames from the window's socket, and takeFrame()
 * folds those frames into the unread buffer, the port-down flag, the loss count and the reply map.
 * Requests take ids from one counter, so each reply is matched to its request by id. Once a write
 * fails or a frame does not decode, windowGone_ stays set and every later wait raises the halt.
 */
#include "script/scriptworker.h"

#include "files/userfile.h"
#include "script/scriptlimits.h"

#include <QFileInfo>

#include <lua.hpp>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Lua here is Debian's C++ build: a Lua error is a C++ exception, so the
// destructors of the objects below run when a function raises one.

namespace {

// Caps limitArg's result, so that converting a huge requested wait to qint64 stays in range.
constexpr double kLongestWaitMs = 1e12; // about 30 years: "no limit" in practice
// Waits shorter than this are never reported to the window (see waitFor and answerTo).
constexpr std::chrono::milliseconds kShowWaitsAfter(20);

// Turns a deadline into a poll() timeout. max() gives -1 (no limit) and a past time gives 0.
// Anything else is rounded up to whole milliseconds, so 1.2 ms left polls for 2 ms instead of
// spinning at 0. The cap at one day keeps the value in int range, and the callers simply poll
// again.
int msUntil(ScriptStatus::Clock::time_point t) {
    if (t == ScriptStatus::Clock::time_point::max())
        return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - ScriptStatus::Clock::now());
    return int(std::clamp<qint64>(ms.count(), 0, 24 * 3600 * 1000));
}

} // namespace

ScriptWorker::ScriptWorker(int fd, QString path, ScriptLimits limits, const std::atomic<bool> *stop)
    : fd_(fd), path_(std::move(path)), limits_(limits), stop_(stop), lua_(limits.memory, stop) {}

void ScriptWorker::run(int fd, const QString &path, ScriptLimits limits,
                       const std::atomic<bool> *stop) {
    ScriptWorker w(fd, path, limits, stop);
    ScriptStatus end = w.runScript();
    // runScript leaves the phase at its default; setting Ended here marks this status as the last
    // one.
    end.phase = ScriptStatus::Phase::Ended;
    // The last word goes before the state is closed: a finalizer that never
    // ends cannot keep the window from hearing how the script ended.
    w.send(ScriptWire::Type::Status, ScriptWire::encode(end));
}

// Every function install() registers, including the os.exit replacement, carries this worker as
// light userdata in upvalue 1.
ScriptWorker *ScriptWorker::self(lua_State *L) {
    return static_cast<ScriptWorker *>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Reads the file in 64 KiB pieces and retries on EINTR. The size reported at open is checked
// first, and the growing text is checked again after each piece, so a file that grows while being
// read still stops once it passes limits_.file. The descriptor is closed on every path.
Outcome<QByteArray> ScriptWorker::readFile() const {
    const Outcome<UserFile::Opened> opened = UserFile::openRegular(path_, O_RDONLY);
    if (!opened)
        return opened.error();
    const UserFile::Opened &f = opened.value();
    QByteArray text;
    bool ok = f.size <= limits_.file;
    while (ok) {
        char buf[65536];
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(f.fd);
            return makeError(
                UserFile::fileErrorKind(e), path_,
                QStringLiteral("cannot read %1: %2").arg(path_, UserFile::systemMessage(e)), e);
        }
        if (n == 0)
            break;
        text.append(buf, n);
        ok = text.size() <= limits_.file;
    }
    ::close(f.fd);
    // The limit is shown in whole MiB by integer division: a limit of 1.5 MiB reads as "1 MiB".
    if (!ok)
        return makeError(SerialErrorKind::InvalidArgument, path_,
                         QStringLiteral("%1 is larger than %2 MiB, too large for a script")
                             .arg(path_, QString::number(limits_.file / (1024 * 1024))));
    return text;
}

void ScriptWorker::install(lua_State *L) {
    static const luaL_Reg functions[] = {{"expect", &ScriptWorker::l_expect},
                                         {"read", &ScriptWorker::l_read},
                                         {"read_line", &ScriptWorker::l_readLine},
                                         {"write", &ScriptWorker::l_write},
                                         {"set", &ScriptWorker::l_set},
                                         {"lines", &ScriptWorker::l_lines},
                                         {"settings", &ScriptWorker::l_settings},
                                         {"send_break", &ScriptWorker::l_sendBreak},
                                         {"send_file", &ScriptWorker::l_sendFile},
                                         {"receive_file", &ScriptWorker::l_receiveFile},
                                         {"send", &ScriptWorker::l_send},
                                         {"sleep", &ScriptWorker::l_sleep},
                                         {"msleep", &ScriptWorker::l_msleep},
                                         {"exit", &ScriptWorker::l_exit},
                                         {"print", &ScriptWorker::l_print},
                                         {"tty_search", &ScriptWorker::l_ttySearch},
                                         {nullptr, nullptr}};
    lua_pushglobaltable(L);
    lua_pushlightuserdata(L, this);
    luaL_setfuncs(L, functions, 1);
    // tio's words for a line's level at a TTL adapter's pin: low is asserted.
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "low");
    lua_pushinteger(L, 1);
    lua_setfield(L, -2, "high");
    lua_pushinteger(L, 2);
    lua_setfield(L, -2, "toggle");
    // tio's protocols for send(file, protocol).
    lua_pushinteger(L, kXmodem1k);
    lua_setfield(L, -2, "XMODEM_1K");
    lua_pushinteger(L, kXmodemCrc);
    lua_setfield(L, -2, "XMODEM_CRC");
    lua_pushinteger(L, kYmodem);
    lua_setfield(L, -2, "YMODEM");
    // Pops the global table pushed above, after the functions and constants were set into it.
    lua_pop(L, 1);
    // os.exit ends the script with its code, as exit() does, so that the
    // window hears the code.
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &ScriptWorker::l_exit, 1);
        lua_setfield(L, -2, "exit");
    }
    // Pops whatever lua_getglobal pushed, whether or not it was a table.
    lua_pop(L, 1);
}

// Runs where the error was raised. The halt signal and strings pass through unchanged, so
// runScript can still recognize the halt. Other values become text through __tostring when that
// yields a string, and otherwise become a description of their type.
int ScriptWorker::messageHandler(lua_State *L) {
    if (LuaState::isHaltSignal(L, 1) || lua_isstring(L, 1))
        return 1;
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
        return 1;
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
}

ScriptStatus ScriptWorker::runScript() {
    ScriptStatus s;
    // Starts as Failed, so that each early return below reports a failure with its message.
    s.end = ScriptStatus::End::Failed;
    lua_State *L = lua_.get();
    if (!L) {
        s.message = QStringLiteral("no memory for a Lua state");
        return s;
    }
    Outcome<QByteArray> read = readFile();
    if (!read) { // a name may hold anything
        s.message = ScriptWire::shownLine(read.error().message.toUtf8());
        return s;
    }
    QByteArray text = std::move(read).value();
    install(L);
    // The handler sits at stack index 1, below the chunk, which is why lua_pcall names 1 as its
    // handler.
    lua_pushcfunction(L, &ScriptWorker::messageHandler);
    // As the standalone lua does: a first line starting with # (a #! line)
    // is skipped, and so is a UTF-8 byte order mark before it.
    qsizetype skip = text.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    if (QByteArrayView(text).sliced(skip).startsWith('#')) {
        const qsizetype eol = text.indexOf('\n', skip);
        // The line's end stays, so line numbers in messages stay true.
        skip = eol < 0 ? text.size() : eol;
    }
    // Messages name the file as the user knows it: "boot.lua:12: ...".
    const QByteArray chunk = '@' + QFileInfo(path_).fileName().toUtf8();
    // Text only: precompiled chunks can crash the interpreter.
    int rc = luaL_loadbufferx(L, text.constData() + skip, size_t(text.size() - skip),
                              chunk.constData(), "t");
    // The source is not needed once it is loaded; releasing it keeps that copy out of memory for
    // the whole run.
    text = QByteArray();
    if (rc == LUA_OK)
        rc = lua_pcall(L, 0, 0, 1);
    // Endings are chosen in this order: an exit call first, then a refused allocation, then a
    // clean return, then a stop, and only then an error message.
    if (exited_) {
        s.end = ScriptStatus::End::Exited;
        s.code = exitCode_;
    } else if (lua_.memoryRefused()) {
        s.end = ScriptStatus::End::OutOfMemory;
        s.message = ScriptLimit::memoryMessage();
    } else if (rc == LUA_OK) {
        s.end = ScriptStatus::End::Returned;
    } else if (stop_->load() || windowGone_ || LuaState::isHaltSignal(L, -1)) {
        s.end = ScriptStatus::End::Stopped;
    } else {
        // The top of the stack holds what the handler returned or what the load failure pushed.
        size_t len = 0;
        const char *m = lua_tolstring(L, -1, &len);
        s.message = m ? ScriptWire::shownLine(QByteArrayView(m, qsizetype(len)))
                      : QStringLiteral("(error object is not a string)");
    }
    return s;
}

// ---- the window ------------------------------------------------------------------

void ScriptWorker::send(ScriptWire::Type type, QByteArrayView payload) {
    // Once a write fails, windowGone_ stays set and every later send is dropped.
    if (!windowGone_ && !ScriptWire::writeAll(fd_, ScriptWire::frame(type, payload)))
        windowGone_ = true;
}

// Polls once for up to ms, then reads in at most 16 rounds, each taking every whole frame buffered
// so far. It stops on EAGAIN, end of stream, a read error or a bad frame. The result compares
// snapshots, so a reply arriving on its own does not count as a change.
bool ScriptWorker::pump(int ms) {
    if (windowGone_)
        return false;
    const qsizetype before = unread_.size();
    const qint64 takenBefore = taken_;
    const quint64 lossesBefore = losses_;
    const bool downBefore = portDown_;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false; // nothing, or a signal (Stop) woke us
    for (int round = 0; round < 16; ++round) {
        const qint64 n = in_.readFrom(fd_);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            windowGone_ = true; // the window went: nothing more to do for it
            break;
        }
        ScriptWire::Type type;
        QByteArray payload;
        ScriptWire::FrameReader::Next next;
        while ((next = in_.next(&type, &payload)) == ScriptWire::FrameReader::Next::Frame)
            takeFrame(type, payload);
        if (next == ScriptWire::FrameReader::Next::Bad) {
            windowGone_ = true;
            break;
        }
        // A negative n here can only mean EAGAIN or EWOULDBLOCK.
        if (n < 0)
            break; // all read
    }
    return unread_.size() != before || taken_ != takenBefore || losses_ != lossesBefore ||
           portDown_ != downBefore;
}

void ScriptWorker::takeFrame(ScriptWire::Type type, const QByteArray &payload) {
    using T = ScriptWire::Type;
    switch (type) {
    // An empty Received frame lacks even the flag byte and is ignored.
    case T::Received:
        if (payload.isEmpty())
            break;
        if (payload.at(0)) // the window let older ones go: keep the newest only
            forgetUnread();
        // When nothing is buffered, the bytes after the flag become the buffer directly instead of
        // being appended.
        if (unreadFrom_ == unread_.size() && unreadFrom_ == 0)
            unread_ = payload.sliced(1);
        else
            unread_.append(payload.constData() + 1, payload.size() - 1);
        // The oldest go past the bound.
        if (unread().size() > limits_.unread)
            take(unread().size() - limits_.unread);
        return;
    case T::Lost:
        portDown_ = true;
        ++losses_;
        forgetUnread(); // what came before a loss is not looked at again
        return;
    case T::Back:
        portDown_ = false;
        return;
    case T::Reply: {
        ScriptReply r;
        if (ScriptWire::decode(payload, &r))
            replies_[r.id] = r;
        else
            windowGone_ = true;
        return;
    }
    // Any other type, including the script-to-window types, ends the link.
    default:
        windowGone_ = true;
        return;
    }
}

// Advances the start of the unread bytes. When everything is consumed, both buffers are emptied.
// Otherwise they are compacted only once more than 64 KiB, and over half the buffer, has already
// been taken. For example, with 200 KiB held and 120 KiB taken, 120 KiB is removed from both.
void ScriptWorker::take(qsizetype n) {
    unreadFrom_ += n;
    taken_ += n;
    if (unreadFrom_ >= unread_.size()) {
        unread_.truncate(0);
        text_.truncate(0);
        unreadFrom_ = 0;
    } else if (unreadFrom_ > 64 * 1024 && unreadFrom_ > unread_.size() / 2) {
        unread_.remove(0, unreadFrom_);
        // text_ may be shorter than what was taken, since it is built only as far as expect
        // needed.
        text_.remove(0, std::min(unreadFrom_, text_.size()));
        unreadFrom_ = 0;
    }
}

// Latin-1 maps each byte to one character, so indexes in text_ match indexes in unread_. That is
// why take() cuts both by the same count and the view starts at unreadFrom_. Only bytes not yet
// converted are converted.
QStringView ScriptWorker::unreadText() {
    if (text_.size() < unread_.size())
        text_.append(QString::fromLatin1(QByteArrayView(unread_).sliced(text_.size())));
    return QStringView(text_).sliced(unreadFrom_);
}

void ScriptWorker::note(const ScriptStatus &s) {
    // The Ended status from run() goes through send() directly, so it is not held back here.
    if (stop_->load()) // the window says "stopping" until the end
        return;
    send(ScriptWire::Type::Status, ScriptWire::encode(s));
}

// ---- waiting -------------------------------------------------------------------

ScriptWorker::Woke ScriptWorker::waitFor(lua_State *L, qint64 limitMs, bool lossEnds,
                                         ScriptStatus waiting, const std::function<bool()> &ready) {
    const Clock::time_point start = Clock::now();
    // A limit of 0 means no time limit.
    const Clock::time_point deadline =
        limitMs > 0 ? start + std::chrono::milliseconds(limitMs) : Clock::time_point::max();
    const Clock::time_point showAt = start + kShowWaitsAfter;
    // A loss followed by the port coming back during the wait still ends a wait that has lossEnds
    // set.
    const quint64 lossesBefore = losses_;
    // changed starts true so that ready() is asked once before any polling; after that, it is
    // asked only when pump reports a change.
    bool changed = true, shown = false;
    Woke woke = Woke::TimedOut;
    for (;;) {
        if (lua_.halting() || windowGone_)
            LuaState::raiseHalt(L);
        if (lossEnds && (portDown_ || losses_ != lossesBefore)) {
            woke = Woke::Lost;
            break;
        }
        if (changed && ready()) {
            woke = Woke::Ready;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Only a wait that lasts shows: a script reading as fast as bytes
        // come would otherwise have the window repaint its state all along.
        if (!shown && now >= showAt) {
            waiting.since = start;
            waiting.limitMs = limitMs;
            note(waiting);
            shown = true;
        }
        // Until the status is shown, polling stops at showAt so the status goes out on time. With
        // a 1000 ms limit, the first poll is at most 20 ms and the next one runs to the deadline.
        changed = pump(msUntil(shown ? deadline : std::min(deadline, showAt)));
    }
    if (shown)
        noteRunning();
    return woke;
}

// post and postWrite share one counter, so ids are unique. An id is returned even when the send
// failed; answerTo then halts on windowGone_.
quint64 ScriptWorker::post(ScriptRequest r) {
    r.id = ++requests_;
    send(ScriptWire::Type::Request, ScriptWire::encode(r));
    return r.id;
}

quint64 ScriptWorker::postWrite(QByteArrayView bytes) {
    const quint64 id = ++requests_;
    if (!windowGone_ && !ScriptWire::writeAll(fd_, ScriptWire::writeFrame(id, bytes)))
        windowGone_ = true;
    return id;
}

// Has no time limit: it returns only when the reply with this id arrives, and otherwise raises the
// halt.
ScriptReply ScriptWorker::answerTo(lua_State *L, quint64 id, ScriptStatus waiting) {
    const Clock::time_point showAt = Clock::now() + kShowWaitsAfter;
    bool shown = false;
    for (;;) {
        if (lua_.halting() || windowGone_)
            LuaState::raiseHalt(L);
        if (auto it = replies_.find(id); it != replies_.end()) {
            ScriptReply r = std::move(it->second);
            replies_.erase(it);
            if (shown)
                noteRunning();
            return r;
        }
        // Most answers come at once; only a wait that lasts shows.
        if (!shown && Clock::now() >= showAt) {
            waiting.since = Clock::now();
            note(waiting);
            shown = true;
        }
        // Once the status is shown, it polls without a limit; halting and windowGone_ are checked
        // again on each pass.
        pump(shown ? -1 : msUntil(showAt));
    }
}

ScriptReply ScriptWorker::ask(lua_State *L, ScriptRequest r, ScriptStatus waiting) {
    // Checked before posting, so that no request goes out once a stop has begun.
    if (lua_.halting() || windowGone_)
        LuaState::raiseHalt(L);
    return answerTo(L, post(std::move(r)), waiting);
}

// A missing argument means 0, and !(v >= 0) also rejects NaN. With msPerUnit 1000, 1.5 becomes
// 1500 ms and 0.0004 becomes ceil(0.4) = 1 ms.
qint64 ScriptWorker::limitArg(lua_State *L, int index, double msPerUnit) {
    const lua_Number v = luaL_optnumber(L, index, 0);
    if (!(v >= 0))
        luaL_argerror(L, index, "must be a number of 0 or more");
    return qint64(std::ceil(std::min(double(v) * msPerUnit, kLongestWaitMs)));
}

// Returns the Lua pair nil and the message as two results.
int ScriptWorker::failure(lua_State *L, const QString &why) {
    lua_pushnil(L);
    const QByteArray text = why.toUtf8();
    lua_pushlstring(L, text.constData(), size_t(text.size()));
    return 2;
}

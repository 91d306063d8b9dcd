#include "script/scriptworker.h"

#include "files/userfile.h"

#include <QFileInfo>

#include <lua.hpp>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

// Lua here is Debian's C++ build: a Lua error is a C++ exception, so the
// destructors of the objects below run when a function raises one.

namespace {

constexpr double kLongestWaitMs = 1e12; // about 30 years: "no limit" in practice
constexpr std::chrono::milliseconds kShowWaitsAfter(20);

} // namespace

ScriptWorker::ScriptWorker(std::shared_ptr<ScriptLink> link, QString path, ScriptLimits limits)
    : link_(std::move(link)), path_(std::move(path)), limits_(limits),
      lua_(limits.memory, &link_->stop) {
    std::lock_guard lk(link_->m);
    losses_ = link_->losses;
}

void ScriptWorker::threadMain(std::shared_ptr<ScriptLink> link, QString path, ScriptLimits limits) {
    ScriptStatus end;
    {
        ScriptWorker w(link, std::move(path), limits);
        end = w.run();
    } // the Lua state is closed and its memory given back here
    end.phase = ScriptStatus::Phase::Ended;
    std::lock_guard lk(link->m);
    link->status = end;
    link->finished = true;
    link->cv.notify_all();
    link->post([l = link.get()] { l->done(); });
}

ScriptWorker *ScriptWorker::self(lua_State *L) {
    return static_cast<ScriptWorker *>(lua_touserdata(L, lua_upvalueindex(1)));
}

bool ScriptWorker::readFile(QByteArray *text, QString *why) const {
    UserFile::Opened f = UserFile::openRegular(path_, O_RDONLY);
    if (!f) {
        *why = f.why;
        return false;
    }
    bool ok = f.size <= limits_.file;
    while (ok) {
        char buf[65536];
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = QStringLiteral("cannot read %1: %2").arg(path_, UserFile::systemMessage(errno));
            ::close(f.fd);
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, n);
        ok = text->size() <= limits_.file;
    }
    ::close(f.fd);
    if (!ok)
        *why = QStringLiteral("%1 is larger than %2 MiB, too large for a script")
                   .arg(path_)
                   .arg(limits_.file / (1024 * 1024));
    return ok;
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
                                         {"sleep", &ScriptWorker::l_sleep},
                                         {"msleep", &ScriptWorker::l_msleep},
                                         {"exit", &ScriptWorker::l_exit},
                                         {"print", &ScriptWorker::l_print},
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
    lua_pop(L, 1);
    // os.exit would end the whole program: it ends the script instead.
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &ScriptWorker::l_exit, 1);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
}

int ScriptWorker::messageHandler(lua_State *L) {
    if (LuaState::isHaltSignal(L, 1) || lua_isstring(L, 1))
        return 1;
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
        return 1;
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
}

ScriptStatus ScriptWorker::run() {
    ScriptStatus s;
    s.end = ScriptStatus::End::Failed;
    lua_State *L = lua_.get();
    QByteArray text;
    if (!L) {
        s.message = QStringLiteral("no memory for a Lua state");
        return s;
    }
    if (!readFile(&text, &s.message))
        return s;
    install(L);
    lua_pushcfunction(L, &ScriptWorker::messageHandler);
    // Messages name the file as the user knows it: "boot.lua:12: ...".
    const QByteArray chunk = '@' + QFileInfo(path_).fileName().toUtf8();
    // Text only: precompiled chunks can crash the interpreter.
    int rc = luaL_loadbufferx(L, text.constData(), size_t(text.size()), chunk.constData(), "t");
    text = QByteArray();
    if (rc == LUA_OK)
        rc = lua_pcall(L, 0, 0, 1);
    if (exited_) {
        s.end = ScriptStatus::End::Exited;
        s.code = exitCode_;
    } else if (lua_.memoryRefused()) {
        s.end = ScriptStatus::End::OutOfMemory;
        s.message = QStringLiteral("the script reached its memory limit of %1 MiB")
                        .arg(lua_.memoryLimit() / (1024 * 1024));
    } else if (rc == LUA_OK) {
        s.end = ScriptStatus::End::Returned;
    } else if (link_->stop.load() || LuaState::isHaltSignal(L, -1)) {
        s.end = ScriptStatus::End::Stopped;
    } else {
        const char *m = lua_tostring(L, -1);
        s.message = m ? QString::fromUtf8(m) : QStringLiteral("(error object is not a string)");
    }
    return s;
}

// ---- waiting -------------------------------------------------------------------

bool ScriptWorker::pull() {
    bool changed = false;
    if (link_->losses != losses_) { // what came before a loss is not looked at again
        losses_ = link_->losses;
        changed = unreadFrom_ < unread_.size();
        unread_.clear();
        unreadFrom_ = 0;
    }
    if (!link_->inbox.isEmpty()) {
        if (unreadFrom_ == unread_.size()) {
            unread_.swap(link_->inbox);
            unreadFrom_ = 0;
        } else {
            unread_.append(link_->inbox);
        }
        link_->inbox.truncate(0);
        changed = true;
    }
    // The oldest go past the bound; cut only at twice it, so bytes move
    // once per limit's worth of input, not on every arrival.
    if (unread_.size() - unreadFrom_ > 2 * limits_.unread)
        take(unread_.size() - unreadFrom_ - limits_.unread);
    return changed;
}

void ScriptWorker::take(qsizetype n) {
    unreadFrom_ += n;
    if (unreadFrom_ >= unread_.size()) {
        unread_.truncate(0);
        unreadFrom_ = 0;
    } else if (unreadFrom_ > 64 * 1024 && unreadFrom_ > unread_.size() / 2) {
        unread_.remove(0, unreadFrom_);
        unreadFrom_ = 0;
    }
}

void ScriptWorker::note(const ScriptStatus &s) {
    if (link_->stop.load()) // the window says "stopping" until the end
        return;
    link_->status = s;
    if (!link_->notePosted) {
        link_->notePosted = true;
        link_->post([l = link_.get()] { l->notes(); });
    }
}

void ScriptWorker::noteRunning() {
    note(ScriptStatus());
}

ScriptWorker::Woke ScriptWorker::waitFor(lua_State *L, qint64 limitMs, bool lossEnds,
                                         ScriptStatus waiting, const std::function<bool()> &ready) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        limitMs > 0 ? start + std::chrono::milliseconds(limitMs) : Clock::time_point::max();
    std::unique_lock lk(link_->m);
    const quint64 lossesBefore = link_->losses;
    bool fresh = true, shown = false;
    Woke woke = Woke::TimedOut;
    for (;;) {
        if (lua_.halting()) {
            lk.unlock();
            LuaState::raiseHalt(L);
        }
        if (lossEnds && (link_->portDown || link_->losses != lossesBefore)) {
            woke = Woke::Lost;
            break;
        }
        if (pull() || fresh) {
            fresh = false;
            lk.unlock(); // the GUI thread never waits for a match
            const bool done = ready();
            lk.lock();
            if (done) {
                woke = Woke::Ready;
                break;
            }
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // Only a wait that lasts shows: a script reading as fast as bytes
        // come would otherwise have the window repaint its state all along.
        const Clock::time_point showAt = start + kShowWaitsAfter;
        if (!shown && now >= showAt) {
            waiting.since = start;
            waiting.limitMs = limitMs;
            note(waiting);
            shown = true;
        }
        const Clock::time_point wake = shown ? deadline : std::min(deadline, showAt);
        if (wake != Clock::time_point::max())
            link_->cv.wait_until(lk, wake);
        else
            link_->cv.wait(lk);
    }
    if (shown)
        noteRunning();
    return woke;
}

ScriptReply ScriptWorker::ask(lua_State *L, ScriptRequest r, ScriptStatus waiting) {
    std::unique_lock lk(link_->m);
    const quint64 id = ++requests_;
    link_->post([l = link_.get(), id, r = std::move(r)] { l->serve(id, r); });
    bool shown = false;
    while (link_->answered != id) {
        if (lua_.halting()) {
            lk.unlock();
            LuaState::raiseHalt(L);
        }
        // Most answers come at once; only a wait that lasts shows.
        if (!shown && !link_->cv.wait_for(lk, kShowWaitsAfter, [&] {
                return link_->answered == id || lua_.halting();
            })) {
            waiting.since = Clock::now();
            note(waiting);
            shown = true;
        } else if (shown) {
            link_->cv.wait(lk);
        }
    }
    if (shown)
        noteRunning();
    return link_->reply;
}

qint64 ScriptWorker::limitArg(lua_State *L, int index, double msPerUnit) {
    const lua_Number v = luaL_optnumber(L, index, 0);
    if (!(v >= 0))
        luaL_argerror(L, index, "must be a number of 0 or more");
    return qint64(std::ceil(std::min(double(v) * msPerUnit, kLongestWaitMs)));
}

int ScriptWorker::failure(lua_State *L, const QString &why) {
    lua_pushnil(L);
    const QByteArray text = why.toUtf8();
    lua_pushlstring(L, text.constData(), size_t(text.size()));
    return 2;
}

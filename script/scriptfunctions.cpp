// The functions a script calls: tio's (expect, read, read_line, write, set,
// sleep, msleep, exit) with tio's return values, and send_break, settings and
// lines beyond them. Each runs in the script's process.
#include "script/scriptworker.h"

#include "files/userfile.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Wait = ScriptStatus::Wait;

ScriptStatus waiting(Wait what) {
    ScriptStatus s;
    s.phase = ScriptStatus::Phase::Waiting;
    s.wait = what;
    return s;
}

void pushBytes(lua_State *L, QByteArrayView bytes) {
    lua_pushlstring(L, bytes.data(), size_t(bytes.size()));
}

// tio's "n, text" answers: 0 on timeout, -1 when the port is lost.
int noBytes(lua_State *L, int code) {
    lua_pushinteger(L, code);
    lua_pushliteral(L, "");
    return 2;
}

void pushString(lua_State *L, const QString &text) {
    pushBytes(L, text.toUtf8());
}

} // namespace

const QRegularExpression &ScriptWorker::expression(const QByteArray &pattern) {
    auto it = expressions_.find(pattern);
    if (it != expressions_.end())
        return *it;
    if (expressions_.size() >= 64) // a script making up patterns without end
        expressions_.clear();
    QRegularExpression re(QString::fromLatin1(pattern),
                          QRegularExpression::DotMatchesEverythingOption);
    re.optimize();
    return *expressions_.insert(pattern, re);
}

// expect(pattern, timeout_ms): 1, match | 0 | -1. The pattern is a regular
// expression (Perl-compatible, QRegularExpression) over the received bytes
// read as Latin-1, so every byte value stands for itself ("\x02", "\xff").
// What it matched, and everything before, is taken: the next expect looks at
// what came after.
int ScriptWorker::l_expect(lua_State *L) {
    ScriptWorker *w = self(L);
    size_t len = 0;
    const char *p = luaL_checklstring(L, 1, &len);
    const qint64 limit = limitArg(L, 2, 1);
    const QByteArray pattern(p, qsizetype(len));
    const QRegularExpression &re = w->expression(pattern);
    if (!re.isValid()) {
        const QByteArray why = re.errorString().toUtf8();
        return luaL_error(L, "expect: %s at offset %d of the pattern", why.constData(),
                          int(re.patternErrorOffset()));
    }
    ScriptStatus shown = waiting(Wait::Pattern);
    shown.pattern = pattern;
    QByteArray match;
    // Matching goes on where the last look left off: no match can start
    // before the earliest partial one, so a trickle of bytes behind a large
    // unread buffer is not scanned again and again.
    qint64 from = w->taken_; // as a position in the stream
    const Woke woke = w->waitFor(L, limit, true, shown, [&] {
        const QStringView text = w->unreadText();
        const qsizetype offset = qsizetype(std::max<qint64>(0, from - w->taken_));
        const QRegularExpressionMatch m =
            re.match(text, offset, QRegularExpression::PartialPreferCompleteMatch);
        if (!m.hasMatch()) {
            from = w->taken_ + (m.hasPartialMatch() ? m.capturedStart() : text.size());
            return false;
        }
        match = w->unread().sliced(m.capturedStart(), m.capturedLength()).toByteArray();
        w->take(m.capturedEnd());
        return true;
    });
    if (woke != Woke::Ready)
        return noBytes(L, woke == Woke::Lost ? -1 : 0);
    lua_pushinteger(L, 1);
    pushBytes(L, match);
    return 2;
}

// read(size, timeout_ms): n, bytes (1 to size of them) | 0 | -1.
int ScriptWorker::l_read(lua_State *L) {
    ScriptWorker *w = self(L);
    const lua_Integer size = luaL_optinteger(L, 1, 1);
    luaL_argcheck(L, size >= 1, 1, "must be 1 or more");
    const qint64 limit = limitArg(L, 2, 1);
    const Woke woke =
        w->waitFor(L, limit, true, waiting(Wait::Bytes), [w] { return !w->unread().isEmpty(); });
    if (woke != Woke::Ready)
        return noBytes(L, woke == Woke::Lost ? -1 : 0);
    // Straight from the unread bytes into Lua (only this thread touches them).
    const QByteArrayView bytes =
        w->unread().first(qsizetype(std::min<lua_Integer>(size, w->unread().size())));
    lua_pushinteger(L, bytes.size());
    pushBytes(L, bytes);
    w->take(bytes.size());
    return 2;
}

// read_line(timeout_ms): n, line | 0 | -1. A line ends with LF (a CR before
// it goes too); n counts the end as well, so an empty line is 1 or 2 and 0
// always means the time ran out. On a timeout the part of a line that came
// stays unread for the next call.
int ScriptWorker::l_readLine(lua_State *L) {
    ScriptWorker *w = self(L);
    const qint64 limit = limitArg(L, 1, 1);
    QByteArray line;
    qsizetype taken = 0;
    qint64 looked = w->taken_; // the stream before this holds no LF
    const Woke woke = w->waitFor(L, limit, true, waiting(Wait::Line), [&] {
        const QByteArrayView bytes = w->unread();
        const qsizetype end =
            bytes.indexOf('\n', qsizetype(std::max<qint64>(0, looked - w->taken_)));
        if (end < 0) {
            looked = w->taken_ + bytes.size();
            return false;
        }
        taken = end + 1;
        line = bytes.first(end > 0 && bytes[end - 1] == '\r' ? end - 1 : end).toByteArray();
        w->take(taken);
        return true;
    });
    if (woke != Woke::Ready)
        return noBytes(L, woke == Woke::Lost ? -1 : 0);
    lua_pushinteger(L, taken);
    pushBytes(L, line);
    return 2;
}

// write(bytes): the number of bytes taken, once all of them entered the
// port's output queue (paced as typed text is), or -1 when not all could.
int ScriptWorker::l_write(lua_State *L) {
    ScriptWorker *w = self(L);
    size_t len = 0;
    const char *p = luaL_checklstring(L, 1, &len);
    if (len == 0) {
        lua_pushinteger(L, 0);
        return 1;
    }
    if (w->portDown_) {
        lua_pushinteger(L, -1);
        return 1;
    }
    // In pieces, a few on their way at once: the window hands each to the
    // line as it has room, and keys typed meanwhile go between them.
    ScriptStatus shown = waiting(Wait::Send);
    shown.bytes = qsizetype(len);
    std::deque<quint64> ahead;
    size_t posted = 0;
    bool failed = false;
    while (posted < len || !ahead.empty()) {
        while (!failed && posted < len && ahead.size() < size_t(ScriptWire::kPiecesAhead)) {
            const size_t n = std::min(len - posted, size_t(ScriptWire::kWritePiece));
            ahead.push_back(w->postWrite(QByteArrayView(p + posted, qsizetype(n))));
            posted += n;
        }
        if (w->answerTo(L, ahead.front(), shown).n < 0)
            failed = true;
        ahead.pop_front();
    }
    lua_pushinteger(L, failed ? -1 : lua_Integer(len));
    return 1;
}

// set{DTR=..., RTS=...}: low (0) or true asserts the line (its menu mark on),
// high (1) or false releases it, toggle (2) switches it; tio's words, which
// name the level at a TTL adapter's pin. True, or nil and the reason.
int ScriptWorker::l_set(lua_State *L) {
    ScriptWorker *w = self(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    ScriptRequest r;
    r.kind = ScriptRequest::Kind::SetLines;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        const char *key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
        const QLatin1StringView name(key ? key : "");
        ScriptRequest::Want *want = name == QLatin1StringView("DTR")   ? &r.dtr
                                    : name == QLatin1StringView("RTS") ? &r.rts
                                                                       : nullptr;
        if (!want) {
            if (name == QLatin1StringView("CTS") || name == QLatin1StringView("DSR") ||
                name == QLatin1StringView("CD") || name == QLatin1StringView("DCD") ||
                name == QLatin1StringView("RI"))
                return failure(
                    L, QStringLiteral("%1 is an input line; DTR and RTS can be set").arg(name));
            return luaL_error(L, "set: %s cannot be set; DTR and RTS can",
                              key ? key : luaL_typename(L, -2));
        }
        if (lua_isboolean(L, -1)) {
            *want = lua_toboolean(L, -1) ? ScriptRequest::Want::On : ScriptRequest::Want::Off;
        } else {
            int isNumber = 0;
            const lua_Integer v = lua_tointegerx(L, -1, &isNumber);
            if (!isNumber || v < 0 || v > 2)
                return luaL_error(L, "set: %s must be high, low, toggle, true or false", key);
            *want = v == 0   ? ScriptRequest::Want::On
                    : v == 1 ? ScriptRequest::Want::Off
                             : ScriptRequest::Want::Toggle;
        }
        lua_pop(L, 1);
    }
    const ScriptReply reply = w->ask(L, std::move(r), waiting(Wait::Port));
    if (!reply.ok)
        return failure(L, reply.why);
    lua_pushboolean(L, 1);
    return 1;
}

// lines(): {DCD=, CTS=, DSR=, DTR=, RTS=} as booleans (true: on), or nil and
// the reason (the port is gone or not open). While it is gone a script can
// wait for it with: while not lines() do msleep(100) end
int ScriptWorker::l_lines(lua_State *L) {
    ScriptRequest r;
    r.kind = ScriptRequest::Kind::Lines;
    const ScriptReply reply = self(L)->ask(L, std::move(r), waiting(Wait::Port));
    if (!reply.ok)
        return failure(L, reply.why);
    lua_createtable(L, 0, 5);
    const std::pair<const char *, ModemLine> names[] = {{"DCD", ModemLine::DCD},
                                                        {"CTS", ModemLine::CTS},
                                                        {"DSR", ModemLine::DSR},
                                                        {"DTR", ModemLine::DTR},
                                                        {"RTS", ModemLine::RTS}};
    for (const auto &[name, line] : names) {
        lua_pushboolean(L, reply.lines[line]);
        lua_setfield(L, -2, name);
    }
    return 1;
}

// settings("115200,n,8,1"): applies them as Configure does and returns the
// settings the port runs then, in the same form; nil and the reason when the
// text is malformed or the port refused them. settings() only reads.
int ScriptWorker::l_settings(lua_State *L) {
    ScriptWorker *w = self(L);
    ScriptRequest r;
    r.kind = ScriptRequest::Kind::ReadSettings;
    if (!lua_isnoneornil(L, 1)) {
        size_t len = 0;
        const char *text = luaL_checklstring(L, 1, &len);
        const Outcome<LineSettings> parsed =
            parseSettingsText(QString::fromUtf8(text, qsizetype(len)));
        if (!parsed)
            return failure(L, parsed.error().message);
        r.settings = parsed.value();
        r.kind = ScriptRequest::Kind::ApplySettings;
    }
    const ScriptReply reply = w->ask(L, std::move(r), waiting(Wait::Port));
    if (!reply.ok)
        return failure(L, reply.why);
    pushString(L, settingsText(reply.settings));
    return 1;
}

// send_file(path, protocol) and receive_file(path, protocol): "plain" (the
// file's bytes as they are, sent as write() sends), "xmodem", "xmodem-1k",
// "ymodem" or "zmodem" (lrzsz run by the window). True once over, or nil and
// the reason (the receiver never asked, too many retries, cancelled, the file
// cannot be read).
int ScriptWorker::l_sendFile(lua_State *L) {
    const QString path = QString::fromUtf8(luaL_checkstring(L, 1));
    const QString protocol = QString::fromUtf8(luaL_optstring(L, 2, "plain")).toLower();
    return transferFile(L, path, protocol, false);
}

int ScriptWorker::l_receiveFile(lua_State *L) {
    const QString path = QString::fromUtf8(luaL_checkstring(L, 1));
    const QString protocol = QString::fromUtf8(luaL_checkstring(L, 2)).toLower();
    return transferFile(L, path, protocol, true);
}

// tio's send(file, protocol) with XMODEM_1K, XMODEM_CRC or YMODEM: as tio,
// it returns nothing.
int ScriptWorker::l_send(lua_State *L) {
    const QString path = QString::fromUtf8(luaL_checkstring(L, 1));
    const lua_Integer p = luaL_checkinteger(L, 2);
    const QString protocol = p == kXmodem1k    ? QStringLiteral("xmodem-1k")
                             : p == kXmodemCrc ? QStringLiteral("xmodem")
                             : p == kYmodem    ? QStringLiteral("ymodem")
                                               : QString();
    if (protocol.isEmpty())
        return 0;
    transferFile(L, path, protocol, false);
    return 0;
}

int ScriptWorker::transferFile(lua_State *L, const QString &path, const QString &protocol,
                               bool receive) {
    ScriptWorker *w = self(L);
    static const QStringList known{QStringLiteral("plain"), QStringLiteral("xmodem"),
                                   QStringLiteral("xmodem-1k"), QStringLiteral("ymodem"),
                                   QStringLiteral("zmodem")};
    if (!known.contains(protocol))
        return failure(L, QStringLiteral("unknown protocol \"%1\" (plain, xmodem, xmodem-1k, "
                                         "ymodem or zmodem)")
                              .arg(protocol));
    if (w->portDown_)
        return failure(L, QStringLiteral("the port is gone"));
    if (protocol == QLatin1String("plain")) {
        if (receive)
            return failure(L, QStringLiteral("plain bytes carry no end: receive with a protocol"));
        return sendPlain(L, path);
    }
    ScriptRequest r;
    r.kind = ScriptRequest::Kind::Transfer;
    r.path = QFileInfo(path).absoluteFilePath();
    r.protocol = protocol;
    r.receive = receive;
    const ScriptReply reply = w->ask(L, std::move(r), waiting(Wait::Port));
    if (!reply.ok)
        return failure(L, reply.why);
    lua_pushboolean(L, 1);
    return 1;
}

// The file's bytes as write() sends them, a piece at a time: never all of it
// in memory, and only a regular file.
int ScriptWorker::sendPlain(lua_State *L, const QString &path) {
    ScriptWorker *w = self(L);
    const Outcome<UserFile::Opened> opened = UserFile::openRegular(path, O_RDONLY);
    if (!opened)
        return failure(L, opened.error().message);
    const UserFile::Opened &f = opened.value();
    struct Closer { // a Stop unwinds through here
        int fd;
        ~Closer() { ::close(fd); }
    } closer{f.fd};
    ScriptStatus shown = waiting(Wait::Send);
    shown.bytes = qsizetype(f.size);
    std::deque<quint64> ahead;
    qint64 posted = 0;
    QString why;
    QByteArray piece(ScriptWire::kWritePiece, Qt::Uninitialized);
    while (why.isEmpty() && (posted < f.size || !ahead.empty())) {
        while (why.isEmpty() && posted < f.size &&
               ahead.size() < size_t(ScriptWire::kPiecesAhead)) {
            const ssize_t n =
                ::read(f.fd, piece.data(), size_t(std::min<qint64>(f.size - posted, piece.size())));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                why = n == 0 ? QStringLiteral("%1 ended before its size").arg(path)
                             : QStringLiteral("cannot read %1: %2")
                                   .arg(path, UserFile::systemMessage(errno));
                break;
            }
            ahead.push_back(w->postWrite(QByteArrayView(piece.constData(), n)));
            posted += n;
        }
        if (ahead.empty())
            break;
        if (w->answerTo(L, ahead.front(), shown).n < 0 && why.isEmpty())
            why = QStringLiteral("the port is gone");
        ahead.pop_front();
    }
    if (!why.isEmpty()) {
        while (!ahead.empty()) { // every answer is taken, or the next ask would get one
            w->answerTo(L, ahead.front(), shown);
            ahead.pop_front();
        }
        return failure(L, why);
    }
    lua_pushboolean(L, 1);
    return 1;
}

// send_break(): true once the break is on its way (250 ms, after what was
// written before it), or nil and the reason.
int ScriptWorker::l_sendBreak(lua_State *L) {
    ScriptRequest r;
    r.kind = ScriptRequest::Kind::Break;
    const ScriptReply reply = self(L)->ask(L, std::move(r), waiting(Wait::Port));
    if (!reply.ok)
        return failure(L, reply.why);
    lua_pushboolean(L, 1);
    return 1;
}

// tty_search(): the ports this program can open, as tio lists serial
// devices: a table of tables with path, tid, uptime, driver and description;
// nil when there are none. Opens none of them.
int ScriptWorker::l_ttySearch(lua_State *L) {
    ScriptRequest r;
    r.kind = ScriptRequest::Kind::Search;
    const ScriptReply reply = self(L)->ask(L, std::move(r), waiting(Wait::Port));
    if (reply.devices.isEmpty()) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, int(reply.devices.size()), 0);
    lua_Integer i = 0;
    for (const ScriptDevice &d : reply.devices) {
        lua_createtable(L, 0, 5);
        pushString(L, d.path);
        lua_setfield(L, -2, "path");
        pushString(L, d.tid);
        lua_setfield(L, -2, "tid");
        lua_pushnumber(L, lua_Number(d.uptime));
        lua_setfield(L, -2, "uptime");
        pushString(L, d.driver);
        lua_setfield(L, -2, "driver");
        pushString(L, d.description);
        lua_setfield(L, -2, "description");
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

namespace {
ScriptStatus sleeping() {
    ScriptStatus s;
    s.phase = ScriptStatus::Phase::Sleeping;
    return s;
}
} // namespace

int ScriptWorker::l_sleep(lua_State *L) {
    const qint64 ms = limitArg(L, 1, 1000);
    if (ms > 0)
        self(L)->waitFor(L, ms, false, sleeping(), [] { return false; });
    return 0;
}

int ScriptWorker::l_msleep(lua_State *L) {
    const qint64 ms = limitArg(L, 1, 1);
    if (ms > 0)
        self(L)->waitFor(L, ms, false, sleeping(), [] { return false; });
    return 0;
}

// exit(code): ends the script (not the program) with the code; os.exit too.
int ScriptWorker::l_exit(lua_State *L) {
    ScriptWorker *w = self(L);
    const lua_Integer code =
        lua_isboolean(L, 1) ? (lua_toboolean(L, 1) ? 0 : 1) : luaL_optinteger(L, 1, 0);
    w->exited_ = true;
    w->exitCode_ = int(std::clamp<lua_Integer>(code, INT_MIN, INT_MAX));
    w->lua_.halt(); // a pcall around it does not keep the script going
    LuaState::raiseHalt(L);
}

// print(...): to the Script window, one entry per line.
int ScriptWorker::l_print(lua_State *L) {
    ScriptWorker *w = self(L);
    QByteArray text;
    const int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        size_t len = 0;
        const char *s = luaL_tolstring(L, i, &len);
        if (i > 1)
            text += '\t';
        text.append(s, qsizetype(len));
        lua_pop(L, 1);
    }
    // The window keeps the last lines and shows each up to kLineChars.
    QStringList lines;
    qsizetype end = text.size();
    while (lines.size() < ScriptWire::kPrintedLines) {
        const qsizetype start = end > 0 ? text.lastIndexOf('\n', end - 1) + 1 : 0;
        lines.prepend(ScriptWire::shownLine(QByteArrayView(text).sliced(start, end - start)));
        if (start == 0)
            break;
        end = start - 1;
    }
    w->send(ScriptWire::Type::Printed, ScriptWire::encode(lines));
    return 0;
}

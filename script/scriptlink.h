#pragma once

// What a script's thread and the GUI thread share (internal to script/).

#include "modemlines/modemlines.h"
#include "script/scriptstatus.h"
#include "serial/base/linesettings.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

// A request the script makes of the port; the GUI thread serves it.
struct ScriptRequest {
    enum class Kind { Send, SetLines, Lines, Break, ReadSettings, ApplySettings };
    enum class Want { Keep, Off, On, Toggle };
    Kind kind = Kind::Lines;
    QByteArray bytes;                        // Send
    Want dtr = Want::Keep, rts = Want::Keep; // SetLines
    LineSettings settings;                   // ApplySettings
};

struct ScriptReply {
    qint64 n = -1;   // Send: bytes taken, -1 when not all of them went
    bool ok = false; // the others
    QString why;     // when !ok
    ModemState lines;
    LineSettings settings;
};

// Everything below is guarded by `m`, except `stop`, which the Lua hook reads
// without it. `cv` is notified on every change either side waits for.
struct ScriptLink {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> stop{false};

    // GUI thread to script.
    QByteArray inbox; // received, not yet taken by the script's thread
    bool portDown = false;
    quint64 losses = 0;   // counts losses of the port
    quint64 answered = 0; // id of the request `reply` answers
    ScriptReply reply;

    // Script to GUI thread, taken together when `notePosted` is delivered.
    ScriptStatus status;
    QStringList printed;
    qint64 printedDropped = 0;
    bool notePosted = false;
    bool finished = false; // the thread is done with Lua and the port

    // The GUI side: the runner sets these before the thread starts; they run
    // on the GUI thread only, posted through post().
    std::function<void(quint64 id, const ScriptRequest &r)> serve;
    std::function<void()> notes; // status and printed lines changed
    std::function<void()> done;  // finished

    // Runs `call` on the GUI thread through the receiver's event loop; nothing
    // once the receiver is gone (it clears `receiver` before it goes, and Qt
    // drops what was posted to it). Call with `m` held.
    QObject *receiver = nullptr;
    void post(std::function<void()> call) {
        if (receiver)
            QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
    }
};

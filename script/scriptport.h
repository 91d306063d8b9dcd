#pragma once

#include "modemlines/modemlines.h"
#include "script/scriptwire.h"
#include "serial/base/linesettings.h"
#include "serial/base/outcome.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The port as a script's runner sees it: what the port window offers a script.
// Every call comes on the GUI thread. What the port does later comes back
// through the runner (ScriptRunner::received, sent, dropped, portLost,
// portBack), also on the GUI thread.
class ScriptPort {
public:
    virtual ~ScriptPort() = default;

    // "COM3", for messages.
    virtual QString portName() const = 0;
    // Lost and not back yet: the script's port calls return -1 meanwhile.
    virtual bool portGone() const = 0;
    // Hands bytes to the window's send path (echo, history, capture, pacing).
    // The runner then hears sent(n) as they enter the output queue, or
    // dropped(n, why). False when nothing can go out now (nothing follows).
    virtual bool send(const QByteArray &bytes) = 0;
    // DTR or RTS on or off, as the menu item does it.
    virtual Outcome<void> setLine(ModemLine line, bool on) = 0;
    // DTR or RTS as its menu mark says (what toggle starts from).
    virtual bool outputOn(ModemLine line) const = 0;
    // All five lines from one look; fails when the port is gone or closed.
    virtual Outcome<ModemState> lines() const = 0;
    // A 250 ms break after what was sent before it.
    virtual Outcome<void> sendBreak() = 0;
    // The settings the port runs.
    virtual Outcome<LineSettings> readSettings() const = 0;
    // Applies settings as Configure does. `done` runs once the port took them
    // or refused them (later for a port whose far end answers), with what the
    // port runs then, or why not.
    // The ports this program can open, for tty_search(); opens none of them.
    virtual QList<ScriptDevice> devices() const { return {}; }
    using SettingsDone = std::function<void(const Outcome<LineSettings> &runs)>;
    virtual void applySettings(const LineSettings &wanted, SettingsDone done) = 0;
    // send_file / receive_file with a protocol ("xmodem", "xmodem-1k",
    // "ymodem", "zmodem"): `done` runs once the transfer is over, or at once
    // where a port has none.
    using TransferDone = std::function<void(bool ok, const QString &why)>;
    virtual void transfer(const QString &path, const QString &protocol, bool receive,
                          TransferDone done) {
        (void)path;
        (void)protocol;
        (void)receive;
        done(false, QStringLiteral("file transfers are not available here"));
    }
};

#pragma once

#include "serial/base/linesettings.h"
#include "serial/base/serialerror.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <functional>

class EchoTap;
class PortCapture;
class PortSession;
class ScriptSource;

// qarvelo --run: one script on one port, no window. The port is opened by a
// PortSession as a port window opens it, and the script runs through the
// same ScriptSource and ScriptRunner as Options/Run Script…, so pacing, echo
// rules, limits, Stop and return values are the window's.
//
// States, with the event, what is done, and the next state:
//
//   -          start()              the port map is made and a path named is
//                                   looked at beside the loop (a hung mount
//                                   does not hold up the timeout)      Finding
//   Finding    the COM number       the port opens as Port/Open opens it Opening
//              none                 "PORT could not be opened: why"  Ended 69
//   Opening    open (or answered)   --settings applied as Configure applies
//                                   them, then --log's file opened   Capturing
//              refused              Port/Open's reason               Ended 69
//   Capturing  opened (or no --log) the script starts                 Running
//              refused              "--log FILE: why"                 Ended 2
//   Running    the script ends      its verdict: 0, exit(n), 1 on an error;
//                                   what it wrote and the line has not
//                                   taken yet goes out first          Draining
//   Draining   the queue is empty, the port is lost, or the time the
//              queue needs at the line's rate (and 2 s) has passed     Ended
//   any        --timeout            "timed out"                      Ended 124
//
// Ended calls done(code) once; the owner ends the event loop and destroys
// this object, which stops a script still running (its process group is
// killed), ends the echo's and the capture's open lines and gives the port
// back (termios, exclusive flag, low latency, lock) as a window closing does.
// A signal ends the loop the same way (see Leaving), without Ended.
class UnattendedRun : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString script;        // absolute path
        QString port;          // "COMn", or the map text of a device
        LineSettings settings; // applied after the open when settingsGiven
        bool settingsGiven = false;
        bool echo = false;    // the traffic on `err`
        QString log;          // a capture file; empty: none
        qint64 timeoutMs = 0; // 0: none
        // Port/Open's words for a port that did not open.
        std::function<QString(const QString &entry, const SerialError &err)> describeOpenFailure;
    };

    UnattendedRun(Options options, std::FILE *out, std::FILE *err, QObject *parent = nullptr);
    ~UnattendedRun() override;

    void start(std::function<void(int code)> done);

private:
    void findPort();
    void openPort(int number);
    void opened();
    void startCapture();
    void startScript();
    void scriptFinished();
    void endAfterOutput(int code, const QString &message);
    void onTimeout();
    void end(int code, const QString &message = {});
    void say(const QString &message);

    Options m_o;
    std::FILE *m_out;
    std::FILE *m_err;
    std::function<void(int)> m_done;
    bool m_ended = false;
    QString m_entry; // "COMn" once known
    PortSession *m_session = nullptr;
    ScriptSource *m_script = nullptr;
    PortCapture *m_capture = nullptr;
    EchoTap *m_echo = nullptr;
    QTimer m_timeout;
    QTimer m_drainBound;
    QTimer m_drainLook;
    qint64 m_timeoutLeftMs = 0;
};

#pragma once

#include "serial/base/linesettings.h"

#include <QString>
#include <QStringList>

#include <optional>

// qarvelo [--settings 115200,n,8,1] [--script FILE] [--tap|--bridge A,B] [--log FILE] [PORT ...]
// qarvelo --run FILE.lua [--settings ...] [--echo] [--log FILE] [--timeout S] PORT
// Parsed before any window exists: --help, --version and every mistake are
// answered on the terminal, and a mistake (exit code 2) opens nothing.
namespace CommandLine {

enum class Action { Run, Help, Version, Error };

struct Request {
    Action action = Action::Run;
    QString output;        // Help, Version: for standard output; Error: for standard error
    LineSettings settings; // --settings, else 9600,N,8,1
    bool settingsGiven = false;
    // In the order given: "COMn", or the map text of a device (a path, "loopback",
    // "rfc2217://host:port").
    QStringList ports;
    QString script; // --script FILE; empty when not given

    // An unattended run (--run FILE): no window, the exit code is the verdict.
    QString run;          // --run FILE; empty when not given
    bool echo = false;    // --echo: the traffic on standard error
    qint64 timeoutMs = 0; // --timeout SECONDS; 0: none
    bool unattended() const { return !run.isEmpty(); }

    // ---- the monitor: --tap A,B / --bridge A,B, and --log FILE ----
    struct Monitor {
        bool bridge = false;
        QString a, b; // as ports: "COMn" or a device's map text
    };
    std::optional<Monitor> monitor;
    // A capture in every window the command line opens, the format by the
    // suffix. One window writes FILE; with several each writes
    // NAME-<COMn>.ext (a monitor NAME-<COMa>-<COMb>.ext).
    QString log;
    // ---- end of the monitor's part ----

    int exitCode() const { return action == Action::Error ? 2 : 0; }
};

// arguments[0] is the program, as in QCoreApplication::arguments().
Request parse(const QStringList &arguments);
// What --help prints.
QString helpText();

} // namespace CommandLine

#pragma once

#include <QString>

#include <chrono>

// Where a script is, as the Script window shows it. A plain value: the
// script's thread writes it, the GUI thread reads a copy.
struct ScriptStatus {
    using Clock = std::chrono::steady_clock;

    enum class Phase { Running, Waiting, Sleeping, Stopping, Ended };
    // What a Waiting script waits for.
    enum class Wait { Pattern, Bytes, Line, Send, Port };
    // How an Ended script ended.
    enum class End { Returned, Exited, Failed, Stopped, OutOfMemory };

    Phase phase = Phase::Running;
    Wait wait = Wait::Pattern;
    QByteArray pattern;        // Wait::Pattern: the expression, as bytes
    qsizetype bytes = 0;       // Wait::Send: how many
    Clock::time_point since{}; // Waiting or Sleeping since
    qint64 limitMs = 0;        // Waiting or Sleeping: 0 without a limit
    End end = End::Returned;
    int code = 0;    // End::Exited
    QString message; // End::Failed: "boot.lua:12: attempt to call a nil value"

    // Whether the text changes with the clock (the window then refreshes it).
    bool ticking() const { return phase == Phase::Waiting || phase == Phase::Sleeping; }
};

// "running", "waiting for `login:` 3.2 s of 10 s", "sleeping 0.5 s of 2 s",
// "stopping", "ended", "ended with code 3", "stopped",
// "error: boot.lua:12: attempt to call a nil value".
QString statusText(const ScriptStatus &s, ScriptStatus::Clock::time_point now);

// A pattern or bytes as one line of text: control bytes and bytes past 0x7E
// as <0D>, cut after `limit` characters with "…".
QString shownBytes(const QByteArray &bytes, int limit = 40);

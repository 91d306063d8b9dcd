#pragma once

// A port for the runner's tests: it records what the script did to it and
// answers as a test sets it up.

#include "script/scriptport.h"
#include "script/scriptrunner.h"

struct FakeScriptPort : ScriptPort {
    ScriptRunner *runner = nullptr;
    QByteArray written;
    bool gone = false;
    bool takeAtOnce = true; // the output queue takes each write inside send()
    bool dtr = true, rts = true;
    ModemState inputs; // DCD, CTS, DSR
    QString refusal;   // applySettings refuses with this when set
    LineSettings runs; // what the port runs
    int calls = 0;     // every call that would touch the port
    int breaks = 0;

    QString portName() const override { return QStringLiteral("COM7"); }
    bool portGone() const override { return gone; }
    bool send(const QByteArray &bytes) override {
        ++calls;
        if (gone)
            return false;
        written += bytes;
        if (takeAtOnce)
            runner->sent(bytes.size());
        return true;
    }
    Outcome<void> setLine(ModemLine line, bool on) override {
        ++calls;
        (line == ModemLine::DTR ? dtr : rts) = on;
        return {};
    }
    bool outputOn(ModemLine line) const override { return line == ModemLine::DTR ? dtr : rts; }
    Outcome<ModemState> lines() const override {
        if (gone)
            return makeError(SerialErrorKind::Gone, portName(), QStringLiteral("COM7 is gone"));
        ModemState now = inputs;
        now[ModemLine::DTR] = dtr;
        now[ModemLine::RTS] = rts;
        return now;
    }
    Outcome<void> sendBreak() override {
        ++calls;
        ++breaks;
        return {};
    }
    Outcome<LineSettings> readSettings() const override { return runs; }
    QList<ScriptDevice> devices() const override {
        return {{QStringLiteral("/dev/pts/9"), QStringLiteral("/dev/pts/9"), QStringLiteral("pty"),
                 QStringLiteral("bench"), 12},
                {QStringLiteral("loopback"), QStringLiteral("loopback"), QStringLiteral("loopback"),
                 QStringLiteral("COM2"), 0}};
    }
    void applySettings(const LineSettings &wanted, SettingsDone done) override {
        ++calls;
        if (!refusal.isEmpty()) {
            done(makeError(SerialErrorKind::Unsupported, portName(), refusal));
            return;
        }
        runs = wanted;
        done(runs);
    }
};

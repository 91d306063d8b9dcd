#pragma once

#include "serial/device/serialdevice.h"

// A device that knows the outcome of open and settings requests at once (a tty,
// the loopback plug): it does the work in openNow()/applyNow() and answers
// through the sink before the call returns. A device may answer an open later
// where the outcome takes long to learn (a tty refused as busy looks for the
// program holding it first).
class ImmediateDevice : public SerialDevice {
public:
    void open(const LineSettings &settings) override {
        if (const Outcome<void> opened = openNow(settings))
            sink_->deviceOpened();
        else
            sink_->deviceOpenFailed(opened.error());
    }
    void writeSettings(const LineSettings &in) final {
        if (const Outcome<void> applied = applyNow(in); !applied)
            return sink_->deviceSettingsRefused(applied.error());
        if (const Outcome<LineSettings> actual = readSettings())
            sink_->deviceSettingsApplied(actual.value());
        else
            sink_->deviceSettingsRefused(actual.error());
    }

protected:
    explicit ImmediateDevice(SerialDeviceSink *sink) : sink_(sink) {}
    // On failure the device runs what it ran before (closed, for openNow).
    virtual Outcome<void> openNow(const LineSettings &settings) = 0;
    virtual Outcome<void> applyNow(const LineSettings &in) = 0;

    SerialDeviceSink *const sink_;
};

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
        SerialError err;
        if (openNow(settings, &err))
            sink_->deviceOpened();
        else
            sink_->deviceOpenFailed(err);
    }
    void writeSettings(const LineSettings &in) final {
        SerialError err;
        LineSettings actual;
        if (applyNow(in, &err) && readSettings(actual, &err))
            sink_->deviceSettingsApplied(actual);
        else
            sink_->deviceSettingsRefused(err);
    }

protected:
    explicit ImmediateDevice(SerialDeviceSink *sink) : sink_(sink) {}
    // On failure the device runs what it ran before (closed, for openNow).
    virtual bool openNow(const LineSettings &settings, SerialError *err) = 0;
    virtual bool applyNow(const LineSettings &in, SerialError *err) = 0;

    SerialDeviceSink *const sink_;
};

#pragma once

// A device for contract tests, made through the factory for tty paths under a
// prefix. The test drives it: when it answers open and settings requests (at
// once or later), what arrives, which modem lines change.

#include "serial/device/serialdevice.h"
#include "serial/devicefactory.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

struct FakeDevice final : SerialDevice {
    // Per-test script, shared with the device the factory makes.
    struct Script {
        bool answerLater = false; // open() answers only when answerOpen() is called
        FakeDevice *made = nullptr;
        // Refusals the next opens answer with, first first (EACCES, EBUSY, ...).
        QList<SerialError> refuseOpens;
        int opens = 0;
        QString lastPath; // the path the last device was made for
    };

    FakeDevice(SerialDeviceSink *sink, Script *script) : sink_(sink), script_(script) {
        script_->made = this;
    }
    ~FakeDevice() override {
        if (script_->made == this)
            script_->made = nullptr;
    }

    void open(const LineSettings &settings) override {
        settings_ = settings;
        ++script_->opens;
        if (!script_->refuseOpens.isEmpty()) {
            sink_->deviceOpenFailed(script_->refuseOpens.takeFirst());
            return;
        }
        if (!script_->answerLater)
            answerOpen(true);
    }
    void answerOpen(bool ok) {
        open_ = ok;
        if (ok) {
            sink_->deviceOpened();
        } else {
            SerialError e;
            e.kind = SerialErrorKind::Unsupported;
            e.message = QStringLiteral("the fake refused");
            sink_->deviceOpenFailed(e);
        }
    }
    void close() override {
        open_ = false;
        ++closes;
    }
    bool isOpen() const override { return open_; }
    qsizetype write(const QByteArray &bytes) override {
        const qsizetype take = qMin(bytes.size(), kDeviceQueueLimit - written.size());
        written.append(bytes.left(take));
        return take;
    }
    qsizetype queued() const override { return written.size(); }
    qsizetype waiting() const override { return written.size(); }
    Outcome<LineSettings> readSettings() const override { return settings_; }
    void writeSettings(const LineSettings &in) override {
        settings_ = in;
        sink_->deviceSettingsApplied(in);
    }
    ModemLines lines() const override {
        ++lineReads;
        return lines_;
    }
    void setDtr(bool on) override { lines_.dtr = on; }
    void setRts(bool on) override { lines_.rts = on; }
    bool modemChangesNotified() const override { return true; }
    void setInputPaused(bool on) override { paused = on; }

    // Test side.
    void receive(const QByteArray &bytes) {
        sink_->deviceReceived(bytes.constData(), bytes.size());
    }
    void change(ModemSignal s) { sink_->deviceModemEvent(s); }
    void vanish() {
        open_ = false;
        SerialError e;
        e.kind = SerialErrorKind::Gone;
        e.message = QStringLiteral("the fake vanished");
        sink_->deviceGone(e);
    }

    QByteArray written;
    bool paused = false;
    int closes = 0;
    mutable int lineReads = 0;
    ModemLines lines_;

private:
    SerialDeviceSink *sink_;
    Script *script_;
    LineSettings settings_;
    bool open_ = false;
};

// Puts the fake behind tty paths starting with prefix while it lives.
struct FakeDeviceInstaller {
    FakeDevice::Script script;
    explicit FakeDeviceInstaller(const QString &prefix = QStringLiteral("/fake/")) {
        DeviceFactory::setTestMaker(
            prefix, [this](const DeviceAddress &address, SerialDeviceSink *sink, QObject *) {
                script.lastPath = address.path;
                return std::make_unique<FakeDevice>(sink, &script);
            });
    }
    ~FakeDeviceInstaller() { DeviceFactory::setTestMaker({}, {}); }
    FakeDeviceInstaller(const FakeDeviceInstaller &) = delete;
    FakeDeviceInstaller &operator=(const FakeDeviceInstaller &) = delete;
};

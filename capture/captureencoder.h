#pragma once

#include "capture/logformat.h"

#include <QByteArray>
#include <QList>
#include <QStringView>

#include <memory>

// One capture file format: what the capture writer's thread turns the queued
// records into. It is handed, in the order they came, the bytes of numbered
// streams (0 received, 1 sent; labelled when the encoder is made), each piece
// with the time it came (a record may come in several pieces with the same
// time), and the port's events; it appends the file's bytes to the output
// block, which the writer writes out and empties whenever it has grown to a
// slice. What a format needs before the first record and after the last
// (a file header, a footer) it writes in begin() and end().
//
// Nothing here reads a clock, sleeps or touches the file.
class CaptureEncoder {
public:
    enum Stream { Received = 0, Sent = 1 };

    virtual ~CaptureEncoder() = default;
    // Before anything else. The file is appended to: `fileSize` is what it
    // held when it was opened (a file header belongs into an empty file only).
    virtual void begin(qint64 fileSize, QByteArray &out) {
        Q_UNUSED(fileSize);
        Q_UNUSED(out);
    }
    // A record of `size` bytes begins; its data() pieces follow. `tag` is
    // what the record was queued with (a packet capture's line states).
    virtual void recordBegins(int stream, LogTime at, qsizetype size, quint8 tag, QByteArray &out) {
        Q_UNUSED(stream);
        Q_UNUSED(at);
        Q_UNUSED(size);
        Q_UNUSED(tag);
        Q_UNUSED(out);
    }
    virtual void data(int stream, const char *bytes, qsizetype size, LogTime at,
                      QByteArray &out) = 0;
    // A port event ("DCD on") at wall-clock `wallMs`.
    virtual void event(QStringView text, qint64 wallMs, QByteArray &out) {
        Q_UNUSED(text);
        Q_UNUSED(wallMs);
        Q_UNUSED(out);
    }
    // Nothing more is queued at monotonic `monoNowMs`: what waits for a quiet
    // spell (a text log's open lines) may go out.
    virtual void idle(qint64 monoNowMs, QByteArray &out) {
        Q_UNUSED(monoNowMs);
        Q_UNUSED(out);
    }
    // When (monotonic) idle() will have something to do, or -1.
    virtual qint64 idleDeadline() const { return -1; }
    // The capture ends: what is held back, then the footer.
    virtual void end(QByteArray &out) { Q_UNUSED(out); }
    // Data bytes whose encoding has been appended in whole since the last call:
    // they have reached the file once the output has been written.
    virtual qint64 takeEncodedBytes() = 0;
    // The output is the data bytes themselves, one for one: a write cut short
    // then tells exactly how many reached the file.
    virtual bool oneForOne() const { return false; }
};

// Exactly the received bytes (stream 0); the rest is not kept.
class RawEncoder final : public CaptureEncoder {
public:
    void data(int stream, const char *bytes, qsizetype size, LogTime at, QByteArray &out) override;
    qint64 takeEncodedBytes() override;
    bool oneForOne() const override { return true; }

private:
    qint64 encoded_ = 0;
};

// The lines of LogFormatter, a stream's label after the stamp; events as
// "-- text" lines.
class LogEncoder final : public CaptureEncoder {
public:
    // The streams' labels, stream 0 first.
    explicit LogEncoder(const QList<QByteArray> &labels = {"RX", "TX"}) : log_(labels) {}
    void data(int stream, const char *bytes, qsizetype size, LogTime at, QByteArray &out) override {
        log_.feed(stream, bytes, size, at, out);
    }
    void event(QStringView text, qint64 wallMs, QByteArray &out) override {
        log_.event(text, wallMs, out);
    }
    void idle(qint64 monoNowMs, QByteArray &out) override { log_.flushIdle(monoNowMs, out); }
    qint64 idleDeadline() const override { return log_.idleDeadline(); }
    void end(QByteArray &out) override { log_.flushAll(out); }
    qint64 takeEncodedBytes() override { return log_.takeWrittenBytes(); }

private:
    LogFormatter log_;
};

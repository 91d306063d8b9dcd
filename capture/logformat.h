#pragma once

#include <QByteArray>
#include <QList>
#include <QStringView>

#include <memory>
#include <vector>

// Turns what a port received and sent into the lines of a capture log, made to
// be read and grepped:
//
//   2026-12-12 21:30:01.123 RX Linux version 6.1<0D><0A>
//   2026-12-12 21:30:01.130 TX reboot<0D>
//   2026-12-12 21:30:02.000 -- DCD on
//
// Promises:
// - The bytes come in labelled streams (by default two, RX and TX: what the
//   port received and sent); a line shows its stream's label after the stamp.
// - A line is stamped with the local time at which its first byte arrived.
// - A line ends after a 0x0A, when 200 ms passed without a byte for it (so a
//   prompt shows; measured on the monotonic clock), or before a byte whose form
//   would take it past 4096 characters.
// - Each stream keeps its own open line: a TX line written while an RX line is
//   still open does not cut the RX line. Lines are written in the order they
//   end; lines that end together (idleness, an event, the end) in the order
//   they began, a stream listed earlier first when they began together.
// - An event line ends every open line first, so what came before the event reads
//   above it.
// - Bytes 0x20..0x7E appear as themselves except '<', which is "<3C>" so that the
//   log stays unambiguous; every other byte is "<0D>"-style upper-case hex.
//
// Time is given by the caller: nothing here reads a clock or sleeps.
// When bytes came, on two clocks: the wall clock (ms since the epoch) for the
// stamp, and a monotonic one (any origin) for the idle rule and the order of
// lines, which a step of the wall clock must not move.
struct LogTime {
    qint64 wallMs = 0;
    qint64 monoMs = 0;
    qint32 us = 0; // microseconds past wallMs, where the stamp had them (a packet capture)
    bool operator==(const LogTime &) const = default;
};

class LogFormatter {
public:
    // The default streams: 0 labelled RX, 1 labelled TX.
    enum class Direction { Rx, Tx };
    static constexpr qint64 kIdleMs = 200;
    static constexpr int kMaxChars = 4096;
    static constexpr int kMaxLabel = 16; // bytes of a stream's label

    // Streams RX and TX.
    LogFormatter();
    // Streams 0 .. labels.size() - 1, shown as their labels (cut at kMaxLabel).
    explicit LogFormatter(const QList<QByteArray> &labels);
    ~LogFormatter();
    LogFormatter(const LogFormatter &) = delete;
    LogFormatter &operator=(const LogFormatter &) = delete;
    int streams() const { return int(lines_.size()); }

    // Appends the lines the bytes completed to `out`; the rest stays open.
    void feed(int stream, const char *data, qsizetype size, LogTime at, QByteArray &out);
    void feed(Direction d, const char *data, qsizetype size, LogTime at, QByteArray &out) {
        feed(int(d), data, size, at, out);
    }
    // Ends the open lines, then writes "-- text" stamped `wallMs`.
    void event(QStringView text, qint64 wallMs, QByteArray &out);
    // Ends the lines that have had no byte for kIdleMs at monotonic `monoNowMs`.
    void flushIdle(qint64 monoNowMs, QByteArray &out);
    // Ends every open line (the capture is closing).
    void flushAll(QByteArray &out);
    // When (monotonic) the earliest open line ends by idleness, or -1 with none open.
    qint64 idleDeadline() const;
    // Bytes fed whose lines have been written out since the last call.
    qint64 takeWrittenBytes();

    // "2026-12-12 21:30:01.123" in local time.
    static QByteArray stamp(qint64 msSinceEpoch);
    static void appendForm(uchar c, QByteArray &out);

private:
    struct Line;
    int putPrefix(const Line &l, char *to);
    void endLine(Line &l, QByteArray &out);
    void endOlderFirst(bool onlyIdle, qint64 monoNowMs, QByteArray &out);
    void updateStampPrefix(qint64 second);
    void appendStamp(qint64 ms, QByteArray &out);
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<Line *> ending_; // endOlderFirst()'s order, one place a stream
    qint64 written_ = 0;
    qint64 stampSecond_ = 0; // second whose "yyyy-MM-dd HH:mm:ss" is cached, if any
    QByteArray stampPrefix_;
};

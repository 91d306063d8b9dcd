#pragma once

#include "monitor/burstcutter.h"

#include <QString>

#include <deque>

// A row of the monitor's view: a burst, or an event of one side ("A gone").
struct MonitorRow {
    int side = SideA;
    MonitorStamp at;
    QByteArray bytes;
    QString event; // non-empty: the row is this event ("A gone"), not bytes
};

// The newest kLimit rows. Rows are numbered from the first ever added, so a
// view that read up to a number can tell what is new and what was let go
// since, without the store knowing any view.
class MonitorRows {
public:
    static constexpr qsizetype kLimit = 100'000;

    explicit MonitorRows(qsizetype limit = kLimit) : limit_(limit) {}

    void append(MonitorRow row);
    qint64 first() const { return first_; }                      // number of the oldest row kept
    qint64 end() const { return first_ + qint64(rows_.size()); } // one past the newest
    qint64 dropped() const { return first_; }                    // rows let go so far
    // The row numbered `n`, or nullptr when it was let go or is yet to come.
    const MonitorRow *at(qint64 n) const;

    // "10:00:00.123 +0.004   A <01><03>" (an event: "... -- A gone"): local time of the first byte,
    // the time since the row before (none for the first), the side, the bytes in the boxes' form
    // (printable bytes as themselves, the rest as <XX>).
    static QString timeText(const MonitorStamp &at);
    static QString deltaText(const MonitorStamp &at, const MonitorStamp *before);
    static QString bytesText(const QByteArray &bytes);
    static QString sideText(int side) {
        return side == SideA ? QStringLiteral("A") : QStringLiteral("B");
    }
    static QString rowText(const MonitorRow &row, const MonitorRow *before);

private:
    std::deque<MonitorRow> rows_;
    qint64 first_ = 0;
    qsizetype limit_;
};

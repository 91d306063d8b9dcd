/*
 * Keeps the newest limit_ rows in a deque and numbers them from the first ever appended. first_
 * counts the rows popped from the front, so store number n sits at deque index n - first_. The
 * static helpers build one row's text from its wall-clock time, the monotonic gap to the row
 * before, its side and its bytes.
 */
#include "monitor/monitorrows.h"

#include "portwin/display.h"

#include <QDateTime>

void MonitorRows::append(MonitorRow row) {
    rows_.push_back(std::move(row));
    // Each pop advances first_, so the numbers of the rows still kept never change.
    while (qsizetype(rows_.size()) > limit_) {
        rows_.pop_front();
        ++first_;
    }
}

const MonitorRow *MonitorRows::at(qint64 n) const {
    if (n < first_ || n >= end())
        return nullptr;
    return &rows_[size_t(n - first_)];
}

QString MonitorRows::timeText(const MonitorStamp &at) {
    return QDateTime::fromMSecsSinceEpoch(at.wallUs / 1000)
        .toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString MonitorRows::deltaText(const MonitorStamp &at, const MonitorStamp *before) {
    if (!before)
        return {};
    // On the monotonic clock: a step of the wall clock does not show as a gap.
    const qint64 us = (at.monoNs - before->monoNs) / 1000;
    return QStringLiteral("+%1.%2")
        .arg(us / 1'000'000)
        .arg(us % 1'000'000 / 1000, 3, 10, QLatin1Char('0'));
}

QString MonitorRows::bytesText(const QByteArray &bytes) {
    return DisplayText::toDisplay(bytes);
}

QString MonitorRows::rowText(const MonitorRow &row, const MonitorRow *before) {
    const QString delta = deltaText(row.at, before ? &before->at : nullptr);
    if (!row.event.isEmpty())
        return QStringLiteral("%1 %2 -- %3")
            .arg(timeText(row.at), delta.leftJustified(8), row.event);
    return QStringLiteral("%1 %2 %3 %4")
        .arg(timeText(row.at), delta.leftJustified(8), sideText(row.side), bytesText(row.bytes));
}

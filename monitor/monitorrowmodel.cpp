/*
 * Presents a window of a MonitorRows store as a flat Qt list model, where view row i is store
 * number first_ + i. sync() compares the store's current [first, end) with the range last shown
 * and sends remove, insert or reset notifications, so views learn of changes only when it is
 * called. data() and the text helpers read the store through at() and format each row with
 * MonitorRows::rowText, passing the previous store row for the time delta.
 */
#include "monitor/monitorrowmodel.h"

#include "monitor/monitorrows.h"

#include <QColor>

MonitorRowModel::MonitorRowModel(const MonitorRows *rows, QObject *parent)
    : QAbstractListModel(parent), rows_(rows) {}

void MonitorRowModel::sync() {
    const qint64 first = rows_->first();
    const qint64 end = rows_->end();
    // When the store's oldest kept row is past everything shown, no shown row survives, so the
    // model resets instead; e.g. shown [0,10) with the store now at [50,60) resets to [50,60).
    if (first >= end_) { // nothing shown is kept any more
        if (first == first_ && end == end_)
            return;
        beginResetModel();
        first_ = first;
        end_ = end;
        endResetModel();
        return;
    }
    // Rows let go from the front are removed as view rows: first_ 0 moving to 3 removes view rows
    // 0..2, and the remaining rows shift down.
    if (first > first_) {
        beginRemoveRows({}, 0, int(first - first_ - 1));
        first_ = first;
        endRemoveRows();
    }
    if (end > end_) {
        beginInsertRows({}, int(end_ - first_), int(end - first_ - 1));
        end_ = end;
        endInsertRows();
    }
}

int MonitorRowModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(end_ - first_);
}

QString MonitorRowModel::rowText(int row) const {
    const MonitorRow *r = rows_->at(first_ + row);
    if (!r)
        return {};
    // The row before may already be let go (at() gives nullptr), so the oldest shown row then
    // shows no delta.
    return MonitorRows::rowText(*r, rows_->at(first_ + row - 1));
}

QString MonitorRowModel::text(int from, int to) const {
    QStringList lines;
    for (int i = qMax(0, from); i <= to && i < rowCount(); ++i)
        lines << rowText(i);
    return lines.join(QLatin1Char('\n')) + (lines.isEmpty() ? QString() : QStringLiteral("\n"));
}

QVariant MonitorRowModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return rowText(index.row());
    case Qt::ForegroundRole: {
        const MonitorRow *r = rows_->at(first_ + index.row());
        if (!r || !r->event.isEmpty())
            return QColor(128, 128, 128);
        return r->side == SideA ? QColor(0, 0, 128) : QColor(128, 0, 0);
    }
    default:
        return {};
    }
}

#pragma once

#include <QAbstractListModel>

class MonitorRows;

// The rows of a monitor as a list a view (and a screen reader) reads: each
// row's text as MonitorRows::rowText gives it, coloured by side. It follows
// the store only when sync() is called (once per frame), so the reader never
// waits for the view.
class MonitorRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit MonitorRowModel(const MonitorRows *rows, QObject *parent = nullptr);

    // Takes in the rows added and lets go of those the store let go of.
    void sync();
    // The text of rows [from, to] as Copy gives it, one line each.
    QString text(int from, int to) const;
    QString rowText(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    const MonitorRows *rows_;
    qint64 first_ = 0; // store numbers of the rows shown: [first_, end_)
    qint64 end_ = 0;
};

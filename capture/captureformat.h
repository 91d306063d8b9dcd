#pragma once

#include "capture/capturewriter.h"

#include <QString>
#include <QStringList>

#include <optional>

// Which capture format a file name asks for, by its suffix, and the file
// dialog's filters, shared by every window that captures.
namespace CaptureFormat {

struct Choice {
    CaptureWriter::Format format;
    QString filter; // as the file dialog lists it
    QString suffix; // ".log"
};

// The formats a window offers, its first the default.
// `logFormat` is the text log's (Log, or BurstLog for whole records).
QList<Choice> choices(const QString &rawFilter,
                      CaptureWriter::Format logFormat = CaptureWriter::Format::Log);
QStringList filters(const QList<Choice> &choices);

// The choice whose suffix the name ends in, if any.
std::optional<Choice> byName(const QList<Choice> &choices, const QString &name);
// The choice of the filter (the first one when none matches).
Choice byFilter(const QList<Choice> &choices, const QString &filter);
// A name ending in a known suffix says which whatever filter is selected;
// the selected filter decides otherwise, and a name without a suffix gets it.
struct Decision {
    CaptureWriter::Format format;
    QString path;
};
Decision decide(const QList<Choice> &choices, const QString &name, const QString &selectedFilter);

} // namespace CaptureFormat

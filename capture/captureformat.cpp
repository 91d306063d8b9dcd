/*
 * Maps a capture file's name and the file dialog's selected filter to a capture format and a final
 * path. choices() builds the offered list, with the text log first as the default, and filters()
 * lists its dialog strings in the same order. decide() lets a known suffix in the name win over
 * the filter, and falls back to the filter's format otherwise.
 */
#include "capture/captureformat.h"

#include <QFileInfo>

namespace CaptureFormat {

QList<Choice> choices(const QString &rawFilter, CaptureWriter::Format logFormat) {
    return {{logFormat, QStringLiteral("Text log (*.log)"), QStringLiteral(".log")},
            {CaptureWriter::Format::Raw, rawFilter, QStringLiteral(".bin")},
            {CaptureWriter::Format::Pcap, QStringLiteral("Packet capture for Wireshark (*.pcap)"),
             QStringLiteral(".pcap")}};
}

QStringList filters(const QList<Choice> &choices) {
    QStringList out;
    for (const Choice &c : choices)
        out << c.filter;
    return out;
}

std::optional<Choice> byName(const QList<Choice> &choices, const QString &name) {
    // The first choice in list order whose suffix ends the name wins.
    for (const Choice &c : choices)
        if (name.endsWith(c.suffix))
            return c;
    return std::nullopt;
}

Choice byFilter(const QList<Choice> &choices, const QString &filter) {
    for (const Choice &c : choices)
        if (c.filter == filter)
            return c;
    // No filter matched, so the first choice, the default, is used; the list must not be empty.
    return choices.constFirst();
}

Decision decide(const QList<Choice> &choices, const QString &name, const QString &selectedFilter) {
    if (const std::optional<Choice> c = byName(choices, name))
        return {c->format, name};
    const Choice c = byFilter(choices, selectedFilter);
    // A name without a suffix gets the filter's suffix: "cap" with the pcap filter becomes
    // "cap.pcap", while "cap.txt" keeps its name and takes the filter's format.
    return {c.format, QFileInfo(name).suffix().isEmpty() ? name + c.suffix : name};
}

} // namespace CaptureFormat

#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A listener on a port's traffic, stacked beside the line rather than built
// into it: the Receive/Transmit histories, a capture and a script's inbox are
// each one. The session calls its taps in order, on its own thread, as the
// bytes are read or taken; a tap copies what it keeps and returns quickly.

// One instant, read once per read off the port (or per piece the device took)
// so that every tap stamps the same bytes alike.
struct TrafficStamp {
    qint64 wallMs = 0; // UTC, milliseconds since the epoch: what a log shows
    qint64 monoNs = 0; // CLOCK_MONOTONIC: gaps and order across ports
    static TrafficStamp now();
};

// Something that happened to the port rather than on the line.
struct PortEvent {
    enum class Kind {
        LineChanged, // an input line (DCD, CTS, DSR) changed
        Gone,        // the device went away
        Back,        // it is back, with the settings it runs
        Settings,    // the settings changed (Configure, or the far end said so)
    };
    Kind kind;
    QString text; // as a text log writes it: "DCD on", "port gone", "port back 9600,N,8,1"
};

class TrafficTap {
public:
    virtual ~TrafficTap() = default;
    virtual void received(const QByteArray &bytes, const TrafficStamp &at) = 0;
    // What the device took of what was sent.
    virtual void sent(const QByteArray &bytes, const TrafficStamp &at) {
        Q_UNUSED(bytes);
        Q_UNUSED(at);
    }
    virtual void portEvent(const PortEvent &event, const TrafficStamp &at) {
        Q_UNUSED(event);
        Q_UNUSED(at);
    }
};

#pragma once

#include "serial/ports/portaddress.h"

#include <QString>

// Where a COM number leads: a tty device path, the built-in loopback plug of that
// COM number, or a port on another machine. What the port map hands out and what
// the device factory builds from.
struct DeviceAddress {
    enum class Kind { None, Tty, Loopback, Network };

    Kind kind = Kind::None;
    QString path;         // Tty: the device path as mapped (links are not resolved)
    int loopbackPort = 0; // Loopback: the COM number whose plug this is
    PortAddress network;  // Network

    static DeviceAddress tty(const QString &path);
    static DeviceAddress loopback(int port);
    static DeviceAddress remote(const PortAddress &address);
    // A port map entry's text for COM<port>; None when the text is empty or no address.
    static DeviceAddress fromMapText(const QString &text, int port);

    bool isValid() const { return kind != Kind::None; }
    // "/dev/pts/3", "loopback", "rfc2217://host:7001"; empty for None.
    QString text() const;

    friend bool operator==(const DeviceAddress &, const DeviceAddress &) = default;
};

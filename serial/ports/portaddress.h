#pragma once

#include "serial/base/outcome.h"

#include <QString>
#include <QtGlobal>

// The address of a serial port on another machine: rfc2217://host[:port], where
// host is a name, an IPv4 literal or an IPv6 literal in brackets. Parsing never
// resolves names; that happens when the port is opened.
struct PortAddress {
    enum class HostKind { Name, IPv4, IPv6 };

    static constexpr quint16 kDefaultPort = 23;

    QString host; // without brackets; an IPv6 zone ("%eth0") stays attached
    HostKind kind = HostKind::Name;
    quint16 port = kDefaultPort;

    // The canonical form, "rfc2217://[::1]:7001".
    QString toString() const;

    friend bool operator==(const PortAddress &, const PortAddress &) = default;
};

struct ParsedPortAddress {
    PortAddress address;
    bool portGiven = false; // ":port" was written (else kDefaultPort)
};

namespace PortAddressText {
inline constexpr auto kScheme = "rfc2217://";

// True when the text names a network port at all (it has a scheme), so that a
// map entry can be told apart from a device path before it is parsed.
bool hasScheme(const QString &text);

// Fails (InvalidArgument) with what is wrong in the text.
Outcome<ParsedPortAddress> parse(const QString &text);
} // namespace PortAddressText

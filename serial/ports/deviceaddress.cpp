/*
 * Builds DeviceAddress values and converts them to and from the text of a port map entry. Each of
 * the three factories sets only the fields of its own kind and leaves the rest at their defaults.
 * fromMapText decides the kind from the text, and text() gives the text that kind prints as.
 */
#include "serial/ports/deviceaddress.h"

namespace {
constexpr auto kLoopbackText = "loopback";
}

DeviceAddress DeviceAddress::tty(const QString &path) {
    DeviceAddress a;
    a.kind = Kind::Tty;
    a.path = path;
    return a;
}

DeviceAddress DeviceAddress::loopback(int port) {
    DeviceAddress a;
    a.kind = Kind::Loopback;
    a.loopbackPort = port;
    return a;
}

DeviceAddress DeviceAddress::remote(const PortAddress &address) {
    DeviceAddress a;
    a.kind = Kind::Network;
    a.network = address;
    return a;
}

// The checks run in a fixed order. The loopback word is tested before the scheme, in any letter
// case. Text without "://" falls through to a tty path, so "rfc2217:/x" becomes a path. Text with
// a scheme that fails to parse gives None, not a tty.
DeviceAddress DeviceAddress::fromMapText(const QString &text, int port) {
    if (text.isEmpty())
        return {};
    if (text.compare(QLatin1String(kLoopbackText), Qt::CaseInsensitive) == 0)
        return loopback(port);
    if (PortAddressText::hasScheme(text)) {
        const Outcome<ParsedPortAddress> parsed = PortAddressText::parse(text);
        return parsed ? remote(parsed.value().address) : DeviceAddress{};
    }
    return tty(text);
}

QString DeviceAddress::text() const {
    switch (kind) {
    case Kind::Tty:
        return path;
    case Kind::Loopback:
        return QLatin1String(kLoopbackText);
    case Kind::Network:
        return network.toString();
    case Kind::None:
        break;
    }
    return {};
}

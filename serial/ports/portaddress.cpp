#include "portaddress.h"

#include <QStringList>

#include <arpa/inet.h>

using namespace Qt::StringLiterals;

namespace {

bool isIpv4Literal(const QString &host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.toLatin1().constData(), &a) == 1;
}

bool isIpv6Literal(const QString &host) {
    // inet_pton is given only the part before '%', so any zone is cut off first. A '%' at the
    // start or at the end (an empty address or an empty zone) is refused. Without '%', indexOf
    // gives -1 and left(-1) keeps the whole string.
    const qsizetype zone = host.indexOf(u'%');
    if (zone == 0 || zone == host.size() - 1)
        return false;
    in6_addr a{};
    return ::inet_pton(AF_INET6, host.left(zone).toLatin1().constData(), &a) == 1;
}

// Host names as resolvers take them: dot-separated labels of letters, digits,
// '-' and '_', no label empty, starting or ending with '-', or over 63 long.
QString hostNameError(const QString &host) {
    // 253 is the longest host name the check accepts in total; each label is limited to 63
    // separately below.
    if (host.size() > 253)
        return u"host name longer than 253 characters"_s;
    for (const QChar c : host) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'.';
        if (!allowed)
            return u"character '%1' not allowed in a host name"_s.arg(c);
    }
    // split keeps empty parts, so "a..b", ".a" and "a." all report an empty label.
    for (const QString &label : host.split(u'.')) {
        if (label.isEmpty())
            return u"empty label in host name \"%1\""_s.arg(host);
        if (label.size() > 63)
            return u"label longer than 63 characters in host name"_s;
        if (label.startsWith(u'-') || label.endsWith(u'-'))
            return u"label \"%1\" starts or ends with '-'"_s.arg(label);
    }
    return {};
}

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

bool allDigitsAndDots(const QString &s) {
    for (const QChar c : s)
        if (!(isAsciiDigit(c) || c == u'.'))
            return false;
    return true;
}

} // namespace

QString PortAddress::toString() const {
    const QString h = kind == HostKind::IPv6 ? u'[' + host + u']' : host;
    return QLatin1String(PortAddressText::kScheme) + h + u':' + QString::number(port);
}

bool PortAddressText::hasScheme(const QString &text) {
    return text.trimmed().contains(u"://"_s);
}

Outcome<ParsedPortAddress> PortAddressText::parse(const QString &input) {
    ParsedPortAddress r;
    auto fail = [&input](const QString &why) {
        return makeError(SerialErrorKind::InvalidArgument, input, why);
    };
    const QString text = input.trimmed();
    const qsizetype schemeEnd = text.indexOf(u"://"_s);
    if (schemeEnd < 0)
        return fail(u"\"%1\" is not an rfc2217:// address"_s.arg(text));
    const QString scheme = text.left(schemeEnd);
    if (scheme.compare(u"rfc2217"_s, Qt::CaseInsensitive) != 0)
        return fail(u"unknown scheme \"%1\" (only rfc2217:// is supported)"_s.arg(scheme));

    // The +3 skips the "://" itself.
    QString rest = text.mid(schemeEnd + 3);
    QString host;
    PortAddress::HostKind kind = PortAddress::HostKind::Name;
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            return fail(u"missing ']' after the IPv6 address"_s);
        // For "[::1]:7001", close is 4, so host becomes "::1" and rest becomes ":7001".
        host = rest.mid(1, close - 1);
        if (host.isEmpty())
            return fail(u"empty host"_s);
        if (!isIpv6Literal(host))
            return fail(u"\"%1\" is not an IPv6 address"_s.arg(host));
        kind = PortAddress::HostKind::IPv6;
        rest = rest.mid(close + 1);
        // After ']', only ":port" or nothing may follow; "[::1]x" is refused.
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return fail(u"unexpected \"%1\" after the address"_s.arg(rest));
    } else {
        const qsizetype end = rest.indexOf(u':');
        host = end < 0 ? rest : rest.left(end);
        rest = end < 0 ? QString() : rest.mid(end);
        // An unbracketed "::1" gives end 0, an empty host and rest "::1" with two colons. It is
        // caught here, before the empty-host check, so the bracket hint is what the user sees.
        if (rest.count(u':') > 1)
            return fail(u"an IPv6 address must be written in brackets, like [::1]"_s);
        // For "host/x:5", host is "host/x" and rest is ":5". The message therefore shows "/x:5".
        const qsizetype junk = host.indexOf(u'/');
        if (junk >= 0)
            return fail(u"unexpected \"%1\" after the address"_s.arg(host.mid(junk) + rest));
        if (host.isEmpty())
            return fail(u"empty host"_s);
        if (allDigitsAndDots(host)) {
            if (!isIpv4Literal(host))
                return fail(u"\"%1\" is not an IPv4 address"_s.arg(host));
            kind = PortAddress::HostKind::IPv4;
        } else if (const QString why = hostNameError(host); !why.isEmpty()) {
            return fail(why);
        }
    }

    quint16 port = PortAddress::kDefaultPort;
    if (!rest.isEmpty()) { // ":digits"
        const QString digits = rest.mid(1);
        qsizetype n = 0;
        while (n < digits.size() && isAsciiDigit(digits.at(n)))
            ++n;
        if (n == 0)
            return fail(digits.isEmpty() ? u"missing port number after ':'"_s
                                         : u"bad port \"%1\""_s.arg(digits));
        if (n < digits.size())
            return fail(u"unexpected \"%1\" after the port number"_s.arg(digits.mid(n)));
        bool ok = false;
        // Nine digits or fewer cannot overflow toULongLong. Longer runs skip the conversion,
        // leaving ok false, so they are reported as out of range. "70000" converts but is above
        // 65535.
        const qulonglong value = n <= 9 ? digits.toULongLong(&ok) : 0;
        if (!ok || value > 65535)
            return fail(u"port %1 is out of range (1 to 65535)"_s.arg(digits));
        // A written port of zero (":0" or ":000") is refused apart from the range check, with its
        // own message.
        if (value == 0)
            return fail(u"port 0 is not a port a server can listen on"_s);
        port = quint16(value);
        r.portGiven = true;
    }
    r.address = {host, kind, port};
    return r;
}

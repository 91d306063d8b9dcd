#include "transfer/protocol.h"

#include <QStandardPaths>

namespace Transfer {

std::optional<Protocol> protocolNamed(const QString &name) {
    const QString n = name.toLower();
    if (n == QLatin1String("xmodem"))
        return Protocol::Xmodem;
    if (n == QLatin1String("xmodem-1k"))
        return Protocol::Xmodem1k;
    if (n == QLatin1String("ymodem"))
        return Protocol::Ymodem;
    if (n == QLatin1String("zmodem"))
        return Protocol::Zmodem;
    return std::nullopt;
}

QString protocolName(Protocol p) {
    switch (p) {
    case Protocol::Xmodem:
        return QStringLiteral("XMODEM");
    case Protocol::Xmodem1k:
        return QStringLiteral("XMODEM-1K");
    case Protocol::Ymodem:
        return QStringLiteral("YMODEM");
    case Protocol::Zmodem:
        return QStringLiteral("ZMODEM");
    }
    return {};
}

QString programName(Protocol p, Direction d) {
    const bool send = d == Direction::Send;
    switch (p) {
    case Protocol::Xmodem:
    case Protocol::Xmodem1k:
        return send ? QStringLiteral("sx") : QStringLiteral("rx");
    case Protocol::Ymodem:
        return send ? QStringLiteral("sb") : QStringLiteral("rb");
    case Protocol::Zmodem:
        return send ? QStringLiteral("sz") : QStringLiteral("rz");
    }
    return {};
}

QStringList arguments(Protocol p, Direction d, const QString &file) {
    // -vv: the state and the bytes on standard error, which the window shows.
    QStringList args{QStringLiteral("-vv"), QStringLiteral("-b")};
    if (d == Direction::Send) {
        if (p == Protocol::Xmodem1k)
            args << QStringLiteral("-k");
        args << file;
    } else if (!carriesNames(p)) {
        args << QStringLiteral("-c") << file; // CRC asked for; 1K blocks are taken as they come
    }
    // A receiver stays in lrzsz's restricted mode (its default): no absolute
    // names, no "..", no existing file touched, a broken file removed.
    return args;
}

QString findProgram(Protocol p, Direction d) {
    return QStandardPaths::findExecutable(programName(p, d));
}

QString missingText(Protocol p, Direction d) {
    return QStringLiteral("%1 needs the program %2, which is not installed: it comes with the "
                          "package lrzsz (apt install lrzsz)")
        .arg(protocolName(p), programName(p, d));
}

} // namespace Transfer

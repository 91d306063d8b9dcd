/*
 * Turns a ScriptStatus into the one line of text the Script window shows. statusText picks the
 * wording by phase, then by wait or end kind. It hands pattern bytes to shownBytes to make them
 * printable and hands the elapsed time and limit to clock.
 */
#include "script/scriptstatus.h"

namespace {

QString seconds(qint64 ms) {
    // Always one decimal: 3200 ms gives "3.2", 500 ms gives "0.5".
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

// "3.2 s of 10 s", "3.2 s" without a limit.
QString clock(const ScriptStatus &s, ScriptStatus::Clock::time_point now) {
    // A since that lies after now is shown as 0.0 s, never as a negative time.
    const qint64 ms = std::max<qint64>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now - s.since).count());
    QString text = seconds(ms) + QStringLiteral(" s");
    // A whole-second limit prints without decimals: 10000 ms gives "3.2 s of 10 s", while 2500 ms
    // gives "3.2 s of 2.5 s".
    if (s.limitMs > 0)
        text += QStringLiteral(" of ") +
                (s.limitMs % 1000 ? seconds(s.limitMs) : QString::number(s.limitMs / 1000)) +
                QStringLiteral(" s");
    return text;
}

} // namespace

QString shownBytes(const QByteArray &bytes, int limit) {
    QString out;
    for (const char c : bytes) {
        // The check comes before each byte, so the limit counts shown characters, not bytes. A
        // byte shown as <0D> takes four, which can carry the text up to three past the limit. The
        // "…" is added only when bytes remain unshown.
        if (out.size() >= limit) {
            out += QChar(0x2026);
            break;
        }
        const auto b = static_cast<unsigned char>(c);
        // Only printable ASCII passes as itself; a carriage return becomes <0D>.
        if (b < 0x20 || b > 0x7E)
            out += QStringLiteral("<%1>").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        else
            out += QLatin1Char(c);
    }
    return out;
}

QString statusText(const ScriptStatus &s, ScriptStatus::Clock::time_point now) {
    using P = ScriptStatus::Phase;
    using W = ScriptStatus::Wait;
    using E = ScriptStatus::End;
    switch (s.phase) {
    case P::Running:
        return QStringLiteral("running");
    case P::Stopping:
        return QStringLiteral("stopping");
    case P::Sleeping:
        return QStringLiteral("sleeping ") + clock(s, now);
    case P::Waiting:
        switch (s.wait) {
        case W::Pattern:
            return QStringLiteral("waiting for `%1` ").arg(shownBytes(s.pattern)) + clock(s, now);
        case W::Bytes:
            return QStringLiteral("waiting for bytes ") + clock(s, now);
        case W::Line:
            return QStringLiteral("waiting for a line ") + clock(s, now);
        case W::Send:
            return QStringLiteral("sending %1 bytes").arg(s.bytes);
        case W::Port:
            return QStringLiteral("waiting for the port");
        }
        break;
    case P::Ended:
        switch (s.end) {
        case E::Returned:
            return QStringLiteral("ended");
        case E::Exited:
            return s.code ? QStringLiteral("ended with code %1").arg(s.code)
                          : QStringLiteral("ended");
        case E::Stopped:
            return QStringLiteral("stopped");
        case E::Failed:
        case E::OutOfMemory:
            return QStringLiteral("error: ") + s.message;
        }
        break;
    }
    // Reached only when phase, wait or end holds a value outside its enum.
    return QString();
}

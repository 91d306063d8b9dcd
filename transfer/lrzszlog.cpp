/*
 * Splits lrzsz's standard error into lines and turns each into the state that can be followed.
 * add() gathers bytes until a CR or LF, then line() reads byte counts, sector counts or a change
 * of file. Any other line becomes the state and one of the last words, while progress lines return
 * early and never reach the last words.
 */
#include "transfer/lrzszlog.h"

#include <QRegularExpression>

namespace {
constexpr int kWordsKept = 4;
constexpr qsizetype kLineLimit = 4096; // a line that never ends is cut here
} // namespace

void LrzszLog::add(QByteArrayView text) {
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            // A CR LF pair, or CR after CR, leaves an empty partial, which is skipped, so line()
            // sees no blank lines from line ends.
            if (!m_partial.isEmpty())
                line(QString::fromLocal8Bit(std::exchange(m_partial, {})).trimmed());
        } else if (m_partial.size() < kLineLimit) {
            // Bytes past the limit are dropped until the next line end: an endless line is cut,
            // not split into several.
            m_partial += c;
        }
    }
}

void LrzszLog::line(const QString &text) {
    if (text.isEmpty())
        return;
    // "Bytes Sent:   9216/1048576   BPS:...", "Bytes received: 1042432/1048576 ..."
    static const QRegularExpression bytes(
        QStringLiteral("^Bytes (?:Sent|received):\\s*(\\d+)(?:/\\s*(\\d+))?"));
    // XMODEM and YMODEM senders count 128-byte sectors.
    static const QRegularExpression sectors(
        QStringLiteral("^[XY]modem sectors/kbytes sent:\\s*(\\d+)/"));
    if (const auto m = bytes.match(text); m.hasMatch()) {
        m_bytes = m.captured(1).toLongLong();
        if (m.hasCaptured(2))
            m_total = m.captured(2).toLongLong();
        return;
    }
    if (const auto m = sectors.match(text); m.hasMatch()) {
        // Example: "Xmodem sectors/kbytes sent: 72/" gives 72 * 128 = 9216 bytes.
        m_bytes = m.captured(1).toLongLong() * 128;
        return;
    }
    if (text.startsWith(QLatin1String("Blocks received:")))
        return;
    // "rb waiting to receive.Receiving: name": no line end between them.
    for (QLatin1String start : {QLatin1String("Sending: "), QLatin1String("Receiving: ")})
        if (const qsizetype at = text.indexOf(start); at >= 0) {
            m_file = text.mid(at + start.size());
            m_bytes = 0;
            m_total = -1;
        }
    if (text.contains(QLatin1String("Security Violation")))
        m_refused = m_file;
    m_state = text;
    m_words << text;
    while (m_words.size() > kWordsKept)
        m_words.removeFirst();
}

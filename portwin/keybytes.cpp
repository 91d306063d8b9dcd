#include "portwin/keybytes.h"

namespace {

// The character a key stands for when the platform gave no text with it.
QString textForKey(int key, Qt::KeyboardModifiers modifiers) {
    if ((modifiers & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z)
        return QChar(key - Qt::Key_A + 1);
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return QChar(9);
    case Qt::Key_Escape:
        return QChar(27);
    case Qt::Key_Backspace:
        return QChar(8);
    default:
        return {};
    }
}

} // namespace

QByteArray lineEndBytes(LineEnd end) {
    switch (end) {
    case LineEnd::LF:
        return QByteArrayLiteral("\n");
    case LineEnd::CRLF:
        return QByteArrayLiteral("\r\n");
    case LineEnd::CR:
        break;
    }
    return QByteArrayLiteral("\r");
}

KeyBytes keyBytes(int key, Qt::KeyboardModifiers modifiers, const QString &text, LineEnd enter) {
    KeyBytes out;
    if (modifiers & Qt::AltModifier) // Alt combinations belong to the menus
        return out;
    // By its key, not its text: Ctrl+M gives the same text as Return.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        out.consumed = true;
        out.bytes = lineEndBytes(enter);
        out.whole = true;
        return out;
    }
    const QString chars = text.isEmpty() ? textForKey(key, modifiers) : text;
    if (chars.isEmpty())
        return out;
    out.consumed = true;
    for (const QChar ch : chars) {
        if (ch.unicode() < 256)
            out.bytes.append(char(ch.unicode()));
        else
            ++out.unsendable;
    }
    return out;
}

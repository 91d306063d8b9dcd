#pragma once

#include <QByteArray>
#include <QString>
#include <Qt>

// What Enter (Return or the keypad's Enter) sends in a window: Options/Enter
// Sends. Ctrl+M and Ctrl+J keep sending 13 and 10.
enum class LineEnd { CR, LF, CRLF };
QByteArray lineEndBytes(LineEnd end);

// What a key pressed in a port window sends, apart from the function keys (their
// strings belong to the program's table).
struct KeyBytes {
    bool consumed = false; // false: the key is not the line's (Alt for the menus, Shift alone)
    QByteArray bytes;      // one byte per character, each sent on its own
    bool whole = false;    // the bytes go out as one text (Enter's CR LF)
    int unsendable = 0;    // characters without a single-byte form, not sent
};

KeyBytes keyBytes(int key, Qt::KeyboardModifiers modifiers, const QString &text,
                  LineEnd enter = LineEnd::CR);

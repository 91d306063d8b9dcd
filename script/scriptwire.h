#pragma once

// What the window and a script's process say to each other over their
// socketpair (internal to script/). A frame is a 32-bit length (little
// endian, of what follows), a type byte and the payload. Neither side trusts
// the other's frames: a frame that is too long or does not decode ends the link.

#include "modemlines/modemlines.h"
#include "script/scriptstatus.h"
#include "serial/base/linesettings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

// A port as tty_search() lists it, in tio's words.
struct ScriptDevice {
    QString path, tid, driver, description;
    qint64 uptime = 0; // seconds since the device appeared
};

// A request the script makes of the port; the window serves it.
struct ScriptRequest {
    enum class Kind : quint8 {
        Send,
        SetLines,
        Lines,
        Break,
        ReadSettings,
        ApplySettings,
        Search,
        Transfer
    };
    enum class Want : quint8 { Keep, Off, On, Toggle };
    quint64 id = 0;
    Kind kind = Kind::Lines;
    QByteArray bytes;                        // Send
    Want dtr = Want::Keep, rts = Want::Keep; // SetLines
    LineSettings settings;                   // ApplySettings
    QString path, protocol;                  // Transfer: a file or folder, "zmodem"...
    bool receive = false;                    // Transfer
};

struct ScriptReply {
    quint64 id = 0;  // of the request it answers
    qint64 n = -1;   // Send: bytes taken, -1 when not all of them went
    bool ok = false; // the others
    QString why;     // when !ok
    ModemState lines;
    LineSettings settings;
    QList<ScriptDevice> devices; // Search
};

namespace ScriptWire {

enum class Type : quint8 {
    // window to script
    Received = 1, // u8 "older bytes were let go before these", then the bytes
    Lost = 2,     // the port is gone: what came before is forgotten
    Back = 3,
    Reply = 4,
    // script to window
    Request = 10,
    Status = 11, // where the script is; phase Ended is its last word
    Printed = 12,
    Write = 13, // a piece of a write: the bytes, then the request's id (u64, little endian)
};

// Larger frames are refused; a write travels in pieces of kWritePiece.
constexpr quint32 kMaxFrame = 4 * 1024 * 1024;
constexpr qsizetype kWritePiece = 256 * 1024;
// Pieces of one write on their way at once, so the line never waits for the
// next piece to cross.
constexpr int kPiecesAhead = 3;
// print() and error messages: the window shows a line up to this many
// characters, then "… N more bytes"; a print of more lines keeps the last.
constexpr int kLineChars = 4096;
constexpr int kPrintedLines = 200;

QByteArray frame(Type t, QByteArrayView payload = {});
// A Write frame, and its reading: the bytes come first so that taking the id
// off the end leaves them where they are, not copied again.
QByteArray writeFrame(quint64 id, QByteArrayView bytes);
bool takeWriteId(QByteArray *payload, quint64 *id);

QByteArray encode(const ScriptRequest &r);
QByteArray encode(const ScriptReply &r);
QByteArray encode(const ScriptStatus &s);
QByteArray encode(const QStringList &lines);
bool decode(QByteArrayView in, ScriptRequest *r);
bool decode(QByteArrayView in, ScriptReply *r);
bool decode(QByteArrayView in, ScriptStatus *s);
bool decode(QByteArrayView in, QStringList *lines);

// Bytes as one line of the Script window: UTF-8 when they are, else Latin-1;
// a CR at the end dropped; control bytes (not the tab) as <0D>; at most
// kLineChars characters, then "… N more bytes".
QString shownLine(QByteArrayView bytes);

// Collects what arrives on a stream and hands out whole frames.
class FrameReader {
public:
    enum class Next { Frame, NeedMore, Bad };
    void append(const char *data, qsizetype n) { buf_.append(data, n); }
    // Reads what the socket has now without waiting; returns what recv()
    // returned (0: end of stream, -1 with EAGAIN: nothing more now).
    qint64 readFrom(int fd);
    Next next(Type *type, QByteArray *payload);
    qsizetype pending() const { return buf_.size() - from_; }

private:
    QByteArray buf_;
    qsizetype from_ = 0;
};

// Writes all of `bytes` to a blocking descriptor; false when the other side is gone.
bool writeAll(int fd, QByteArrayView bytes);

} // namespace ScriptWire

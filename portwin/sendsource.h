#pragma once

#include <QByteArray>
#include <QString>

// Something that feeds a port window's one send path: typed keys and test
// strings, Repeat, a file, Send Bytes, a script.
//
// The session keeps one queue of pieces, each tagged with its source, and
// hands them to the port in order as the output has room. Echo, history,
// ACTIVITY and capture TX lines follow what the device took, whoever sent it.
// A source pushes bytes with PortSession::send(), or is pulled for more when
// the queue has run empty (a file reads ahead only as far as the line goes).
class SendSource {
public:
    virtual ~SendSource() = default;
    // What it is doing, for a refusal: "a file is being sent".
    virtual QString activity() const = 0;
    // While it runs, typed keys, F-keys and Repeat are refused (a beep).
    virtual bool holdsKeys() const { return false; }
    // Asked when the queue is empty: the next bytes to send, or none now.
    virtual QByteArray pull() { return {}; }
    // How far its bytes may go ahead of the line (bytes in the output queue);
    // negative: as far as the queue takes.
    virtual qsizetype lead() const { return -1; }
    // n more of its bytes entered the output queue.
    virtual void sent(qsizetype n) { (void)n; }
    // Its queued bytes that will never go (n of them): the port is gone.
    virtual void dropped(qsizetype n, const QString &why) {
        (void)n;
        (void)why;
    }
};

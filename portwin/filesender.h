#pragma once

#include "portwin/sendsource.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class PortSession;

// Send File: a source of the port window's send path that streams a file a
// chunk at a time, never the whole file in memory, no further ahead of the
// line than lead(), so that progress, a Cancel and a loss tell the truth to
// within about a quarter second of the line. While it runs it holds the keys.
//
// The file is opened and read on a thread of its own, a chunk or two ahead of
// the line: a hung disk or network mount never freezes the window. When the
// reader gives no answer for stallMs while the line waits for it, the send
// ends and says so; the reader is left to finish on its own and closes the
// file then. Only a regular file is sent (a device or FIFO named as the file
// is refused without being opened), and exactly the size it had when it was
// opened.
class FileSender : public QObject, public SendSource {
    Q_OBJECT
public:
    static constexpr qint64 kChunk = 64 * 1024; // what of the file is in memory at once
    static constexpr int kStallMs = 5000;

    explicit FileSender(PortSession *session, QObject *parent = nullptr);
    ~FileSender() override;

    // Attaches to the session and starts opening the file beside the window;
    // false with why when the session refuses (another source runs, the port
    // is not open). Whatever happens later comes as ended().
    bool start(const QString &path, QString *whyNot);
    void cancel(); // what the device has not taken stays unsent; ended() follows
    bool running() const { return m_running; }
    bool isOpen() const { return m_total >= 0; }
    qint64 sentBytes() const { return m_sent; }
    qint64 total() const { return m_total; } // -1 until open
    QString path() const { return m_path; }
    void setStallMs(int ms) { m_stall.setInterval(ms); }

    QString activity() const override { return QStringLiteral("a file is being sent"); }
    bool holdsKeys() const override { return true; }
    QByteArray pull() override;
    qsizetype lead() const override;
    void sent(qsizetype n) override;
    void dropped(qsizetype n, const QString &why) override;

Q_SIGNALS:
    void opened(qint64 total);
    void progress(qint64 sent, qint64 total); // bytes the device took
    // Over: whole, cancelled (sent < total, no why) or stopped with why;
    // `opened` is false when the file never opened (refused, or no answer).
    void ended(qint64 sent, qint64 total, const QString &why, bool opened);

private:
    struct Reader;
    void readerNews();
    void finish(const QString &why);
    void waitForReader();

    QPointer<PortSession> m_session;
    std::shared_ptr<Reader> m_reader; // shared with its thread, which may outlive this
    QString m_path;
    qint64 m_sent = 0;
    qint64 m_total = -1;
    qsizetype m_lead = kChunk;
    bool m_running = false;
    QTimer m_stall; // the line waits for the reader
};

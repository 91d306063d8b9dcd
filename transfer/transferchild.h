#pragma once

#include "transfer/lrzszlog.h"
#include "transfer/protocol.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <sys/types.h>

class QSocketNotifier;

namespace Transfer {

// One file transfer by one lrzsz program, in a process group of its own on a
// socketpair (its standard input and output) that its owner relays to the
// port: the program never sees the port. Its standard error is read for the
// state and the byte count.
//
// States, with the event, what is done, and the next state:
//
//   -          start(job)              checks the file or the folder (off
//                                      this thread)                  Preparing
//   Preparing  checked                 the program starts            Running
//   Preparing  refused                 finished(why)                 Ended
//   Running    output                  outputReady(); take() hands it on
//   Running    feed(bytes)             written to its input as it has room
//   Running    it exits                its last output is read; a receive
//                                      moves the files out (off this
//                                      thread)                       Finishing
//   Running    cancel(), or the owner  its group is killed           Finishing
//              goes
//   Finishing  done                    finished(result)              Ended
//
// No program outlives its owner or the program: the group is killed when
// this object goes, the child has PR_SET_PDEATHSIG, and ChildGroups kills
// what is left at exit.
class Child : public QObject {
    Q_OBJECT
public:
    struct Job {
        Protocol protocol = Protocol::Zmodem;
        Direction direction = Direction::Send;
        // The file to send; the folder to receive into (YMODEM, ZMODEM) or the
        // file to receive as (XMODEM).
        QString path;
    };
    struct Status {
        QString file;
        qint64 bytes = 0;
        qint64 total = -1; // unknown
        QString state;     // the program's last word: "Retry 2: Got TIMEOUT"
    };
    struct Result {
        bool ok = false;
        bool cancelled = false;
        QString why;       // when !ok
        QStringList files; // received, where they are now
        qint64 bytes = 0;
    };
    // What the owner sends after cancel(): lrzsz's own abort, ten CAN (ZMODEM
    // takes five, XMODEM and YMODEM two) and as many backspaces to rub them
    // out on a terminal.
    static QByteArray abortSequence();

    explicit Child(QObject *parent = nullptr);
    ~Child() override;

    // False with why when the program is not installed or a start runs.
    bool start(const Job &job, QString *whyNot);
    // Bytes from the line to the program.
    void feed(const QByteArray &bytes);
    // Up to max of the program's output for the line.
    QByteArray take(qsizetype max);
    qsizetype waiting() const { return m_out.size(); }
    // Ends the program now (its group is killed); finished() follows with
    // `cancelled`. The owner sends the abort.
    void cancel();
    // Ends it for a reason (the port is lost): finished() says why.
    void stop(const QString &why);
    bool running() const { return m_phase != Phase::Idle && m_phase != Phase::Ended; }
    const Job &job() const { return m_job; }
    Status status() const;
    pid_t pid() const { return m_pid; }

    static constexpr qsizetype kOutBuffer = 4096;  // read ahead of the line
    static constexpr qsizetype kInLimit = 1 << 20; // unwritten input kept at most

Q_SIGNALS:
    void outputReady();
    void statusChanged();
    void finished(const Transfer::Child::Result &result);

private:
    enum class Phase { Idle, Preparing, Running, Finishing, Ended };
    void prepared(qint64 size, const QString &dir, const QString &why);
    bool spawn(QString *why);
    void readOutput();
    void writeInput();
    void readLog();
    void exited();
    void killGroup();
    void closeLink();
    void maybeFinish();
    void finish(Result result);
    QString exitReason() const;

    Job m_job;
    Phase m_phase = Phase::Idle;
    QString m_program;
    QString m_privateDir; // of a receive
    qint64 m_size = -1;   // of a file sent
    pid_t m_pid = 0;
    int m_fd = -1;    // our end of its input and output
    int m_errFd = -1; // its standard error
    int m_pidFd = -1;
    QSocketNotifier *m_readable = nullptr;
    QSocketNotifier *m_writable = nullptr;
    QSocketNotifier *m_errReadable = nullptr;
    QSocketNotifier *m_exitNote = nullptr;
    QTimer m_reap; // where no pidfd tells of the end
    QByteArray m_out;
    QByteArray m_in;
    qint64 m_inDropped = 0;
    qint64 m_fed = 0;   // bytes from the line it took
    qint64 m_given = 0; // bytes of its output taken for the line
    LrzszLog m_log;
    bool m_outClosed = false;
    bool m_exited = false;
    int m_waitStatus = 0;
    bool m_cancelled = false;
    QString m_stopWhy;
};

} // namespace Transfer

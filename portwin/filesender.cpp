#include "portwin/filesender.h"

#include "files/userfile.h"
#include "portwin/portsession.h"
#include "serial/base/worker.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

// What the sender and its reader thread share. The thread owns the file; the
// sender may go first (a window closed during a hung read), and then the
// thread ends by itself as soon as its read returns.
struct FileSender::Reader {
    static constexpr int kAhead = 2; // chunks read before the line asks for them

    Worker::Link news;            // to the sender, while it lives and listens
    FileSender *sender = nullptr; // touched only on its own thread, through news
    std::mutex mutex;
    std::condition_variable wake;
    bool abandoned = false; // the sender let go: read no more
    bool answered = false;  // the open has answered
    qint64 size = -1;
    std::deque<QByteArray> chunks;
    bool done = false; // all of the file was read, or it failed
    QString error;

    // Tells the sender, unless it has gone or stopped listening.
    void post() {
        news.post([s = sender] { s->readerNews(); });
    }

    void run(const QString &path) {
        const Outcome<UserFile::Opened> opened = UserFile::openRegular(path, O_RDONLY);
        const UserFile::Opened f = opened ? opened.value() : UserFile::Opened{};
        {
            std::lock_guard lk(mutex);
            answered = true;
            size = f.size;
            if (!opened) {
                error = opened.error().message;
                done = true;
            }
            post();
            if (!opened)
                return;
        }
        qint64 read = 0;
        QString why;
        // Exactly the size it had when opened: a file growing meanwhile does
        // not push the send past the total it showed.
        while (read < f.size) {
            {
                std::unique_lock lk(mutex);
                wake.wait(lk, [this] { return abandoned || chunks.size() < size_t(kAhead); });
                if (abandoned)
                    break;
            }
            QByteArray chunk(qsizetype(std::min(kChunk, f.size - read)), Qt::Uninitialized);
            qsizetype got = 0;
            while (got < chunk.size()) {
                const ssize_t n = ::read(f.fd, chunk.data() + got, size_t(chunk.size() - got));
                if (n > 0)
                    got += n;
                else if (n < 0 && errno == EINTR)
                    continue;
                else {
                    why = n == 0 ? QStringLiteral("the file ended before its size")
                                 : QStringLiteral("cannot read %1: %2")
                                       .arg(path, UserFile::systemMessage(errno));
                    break;
                }
            }
            read += got;
            std::lock_guard lk(mutex);
            if (got > 0) {
                chunk.truncate(got);
                chunks.push_back(std::move(chunk));
            }
            if (!why.isEmpty()) {
                error = why;
                break;
            }
            if (read == f.size)
                break;
            post();
        }
        ::close(f.fd);
        std::lock_guard lk(mutex);
        done = true;
        post();
    }
};

FileSender::FileSender(PortSession *session, QObject *parent)
    : QObject(parent), m_session(session) {
    m_stall.setInterval(kStallMs);
    m_stall.setSingleShot(true);
    connect(&m_stall, &QTimer::timeout, this, [this] {
        finish(QStringLiteral("%1 did not answer for %2 s")
                   .arg(m_path, QString::number(double(m_stall.interval()) / 1000)));
    });
}

FileSender::~FileSender() {
    if (m_reader) {
        m_reader->news.cut();
        std::lock_guard lk(m_reader->mutex);
        m_reader->abandoned = true;
        m_reader->wake.notify_all();
    }
    if (m_session && m_session->attached(this))
        m_session->detach(this);
}

bool FileSender::start(const QString &path, QString *whyNot) {
    if (m_running || !m_session || !m_session->attach(this, whyNot))
        return false;
    m_path = path;
    m_sent = 0;
    m_total = -1;
    m_running = true;
    m_lead = qsizetype(std::clamp<qint64>(m_session->lineRate() / 10 / 4, 1024, kChunk));
    m_reader = std::make_shared<Reader>();
    m_reader->sender = this;
    m_reader->news = Worker::Link(this);
    // Nothing ever waits for it (a hung disk would keep us waiting).
    if (const Outcome<Worker::Thread> t =
            Worker::start([reader = m_reader, path] { reader->run(path); });
        !t) {
        QMetaObject::invokeMethod(
            this,
            [this, why = QStringLiteral("no thread to read %1: %2").arg(path, t.error().message)] {
                finish(why);
            },
            Qt::QueuedConnection);
        return true;
    }
    m_stall.start(); // the open must answer too
    return true;
}

// How far the file may go out ahead of the line: about a quarter second of
// it. The output queue's own bound would let a 115200-baud line go on for
// minutes after a Cancel.
qsizetype FileSender::lead() const {
    return m_lead;
}

void FileSender::readerNews() {
    if (!m_running)
        return;
    bool justOpened = false;
    bool haveChunk = false;
    QString error;
    bool done = false;
    {
        std::lock_guard lk(m_reader->mutex);
        if (m_total < 0 && m_reader->answered && m_reader->size >= 0 && m_reader->error.isEmpty()) {
            m_total = m_reader->size;
            justOpened = true;
        }
        haveChunk = !m_reader->chunks.empty();
        error = m_reader->error;
        done = m_reader->done;
    }
    if (!error.isEmpty() && !haveChunk) {
        finish(error);
        return;
    }
    if (justOpened) {
        Q_EMIT opened(m_total);
        if (m_total == 0) { // an empty file is out at once
            finish(QString());
            return;
        }
    }
    if (haveChunk || done)
        m_stall.stop();
    if (haveChunk)
        m_session->sourceReady();
}

QByteArray FileSender::pull() {
    // Nothing goes out before the size is known: progress needs the total.
    if (!m_running || m_total < 0)
        return {};
    QByteArray chunk;
    QString error;
    {
        std::lock_guard lk(m_reader->mutex);
        if (!m_reader->chunks.empty()) {
            chunk = std::move(m_reader->chunks.front());
            m_reader->chunks.pop_front();
            m_reader->wake.notify_all();
        } else {
            error = m_reader->error;
        }
    }
    if (chunk.isEmpty()) {
        if (!error.isEmpty()) // told from here on, not inside the send path
            QMetaObject::invokeMethod(this, &FileSender::readerNews, Qt::QueuedConnection);
        else if (m_total < 0 || m_sent < m_total)
            waitForReader();
    }
    return chunk;
}

void FileSender::waitForReader() {
    if (!m_stall.isActive())
        m_stall.start();
}

void FileSender::sent(qsizetype n) {
    m_sent += n;
    Q_EMIT progress(m_sent, m_total);
    if (m_total >= 0 && m_sent >= m_total)
        finish(QString());
}

void FileSender::dropped(qsizetype, const QString &why) {
    finish(why);
}

void FileSender::cancel() {
    finish(QString());
}

void FileSender::finish(const QString &why) {
    if (!m_running)
        return;
    m_running = false;
    m_stall.stop();
    m_reader->news.cut();
    {
        std::lock_guard lk(m_reader->mutex);
        m_reader->abandoned = true; // the reader stops and closes the file
        m_reader->wake.notify_all();
    }
    if (m_session)
        m_session->detach(this);
    Q_EMIT ended(m_sent, std::max<qint64>(m_total, 0), why, m_total >= 0);
}

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Reads what an lrzsz program says on standard error with -vv: lines ended by
// CR (its progress, rewritten in place) or LF. What can be followed is kept:
// the file it is on, its byte count and total, and its last word on the
// state (waiting for the other end, a retry and its reason).
class LrzszLog {
public:
    void add(QByteArrayView text);

    QString file() const { return m_file; }  // "Sending:"/"Receiving:" name
    qint64 bytes() const { return m_bytes; } // -1 until it said
    qint64 total() const { return m_total; } // -1 until it said
    QString state() const { return m_state; }
    // A name it refused for its path (restricted mode): empty unless so.
    QString refusedName() const { return m_refused; }
    // Its last lines that were not progress, oldest first.
    QStringList lastWords() const { return m_words; }

private:
    void line(const QString &text);

    QByteArray m_partial;
    QString m_file;
    qint64 m_bytes = -1;
    qint64 m_total = -1;
    QString m_state;
    QString m_refused;
    QStringList m_words;
};

/*
 * Each record becomes one text line: recordBegins closes any open line and writes the stamp and
 * the stream's label (or its number, if unlabelled), data appends each byte in LogFormatter's
 * form, and the line closes once the record's size is used up; event lines close any open line
 * first.
 */
#include "capture/burstlogencoder.h"

#include "capture/logformat.h"

void BurstLogEncoder::recordBegins(int stream, LogTime at, qsizetype size, quint8 tag,
                                   QByteArray &out) {
    Q_UNUSED(tag);
    endLine(out);
    out += LogFormatter::stamp(at.wallMs);
    out += ' ';
    out += stream >= 0 && stream < labels_.size() ? labels_[stream] : QByteArray::number(stream);
    out += ' ';
    open_ = true;
    stream_ = stream;
    left_ = size;
}

void BurstLogEncoder::data(int stream, const char *bytes, qsizetype size, LogTime at,
                           QByteArray &out) {
    // A piece with no open line or from another stream starts a new line, taking the piece's own
    // size as the record's.
    if (!open_ || stream != stream_)
        recordBegins(stream, at, size, 0, out);
    for (qsizetype i = 0; i < size; ++i)
        LogFormatter::appendForm(uchar(bytes[i]), out);
    lineBytes_ += size;
    left_ -= size;
    if (left_ <= 0)
        endLine(out);
}

void BurstLogEncoder::event(QStringView text, qint64 wallMs, QByteArray &out) {
    endLine(out);
    out += LogFormatter::stamp(wallMs);
    out += " -- ";
    out += text.toUtf8();
    out += '\n';
}

void BurstLogEncoder::endLine(QByteArray &out) {
    if (!open_)
        return;
    out += '\n';
    open_ = false;
    // Bytes count as encoded only once their line is closed, so takeEncodedBytes reports whole
    // lines only.
    encoded_ += lineBytes_;
    lineBytes_ = 0;
}

qint64 BurstLogEncoder::takeEncodedBytes() {
    const qint64 n = encoded_;
    encoded_ = 0;
    return n;
}

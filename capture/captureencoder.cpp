/*
 * RawEncoder copies received bytes out unchanged and drops sent ones, counting copied bytes until
 * takeEncodedBytes resets the count.
 */
#include "capture/captureencoder.h"

void RawEncoder::data(int stream, const char *bytes, qsizetype size, LogTime at, QByteArray &out) {
    Q_UNUSED(at);
    if (stream != Received)
        return;
    out.append(bytes, size);
    encoded_ += size;
}

qint64 RawEncoder::takeEncodedBytes() {
    const qint64 n = encoded_;
    encoded_ = 0;
    return n;
}

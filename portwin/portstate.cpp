/*
 * Applies the receive and transmit rules to PortWindowState: each chunk steps its activity light
 * and appends its display form to the history, and the characters cut from the front add to the
 * dropped count; the box-text variants then return the visible tail.
 */
#include "portwin/portstate.h"

QString PortWindowState::receive(QByteArrayView chunk) {
    received(chunk);
    return rxBoxText();
}

void PortWindowState::received(QByteArrayView chunk) {
    // An empty chunk leaves the light unstepped.
    if (chunk.isEmpty())
        return;
    rxLight.step(chunk.size());
    rxDropped += DisplayText::appendDisplayToHistory(sRxHistory, chunk, nRxLimit);
}

QString PortWindowState::recordSend(const QByteArray &s) {
    sLastSent = s;
    return recordQueued(s);
}

QString PortWindowState::recordQueued(QByteArrayView bytes) {
    queued(bytes);
    return txBoxText();
}

void PortWindowState::queued(QByteArrayView bytes) {
    txLight.step(bytes.size());
    txDropped += DisplayText::appendDisplayToHistory(sTxHistory, bytes, nTxLimit);
}

void PortWindowState::clear() {
    // Counted before clearing, so running positions keep growing: a 30-character history with
    // rxDropped 5 leaves rxDropped 35.
    rxDropped += sRxHistory.size();
    txDropped += sTxHistory.size();
    sRxHistory.clear();
    sTxHistory.clear();
}

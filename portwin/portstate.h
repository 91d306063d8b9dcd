#pragma once

#include "portwin/activity.h"
#include "portwin/display.h"

#include <QByteArray>
#include <QString>

// The per-window state of a port window and the receive/transmit rules that
// change it, free of any widget.
struct PortWindowState {
    qint16 nRxLimit = DisplayText::kHistoryLimit;
    qint16 nTxLimit = DisplayText::kHistoryLimit;
    qint16 nRxVisible = 0;
    qint16 nTxVisible = 0;
    QString sRxHistory;
    QString sTxHistory;
    // Characters cut from the front of each history so far (Clear included):
    // the boxes keep a selection in these running positions.
    qint64 rxDropped = 0;
    qint64 txDropped = 0;
    QByteArray sLastSent = QByteArrayLiteral("U");
    bool bRepeat = false;
    bool bLastRTS = true;
    bool bLastDTR = true;
    bool bLastDSR = true;
    bool bLastCTS = true;
    bool bLastCD = true;
    ActivityRow txLight; // nTxLight is txLight.n
    ActivityRow rxLight; // nRxLight is rxLight.n

    // A received chunk: light steps, display form, history cut. Returns the
    // text the Receive box shows now.
    QString receive(QByteArrayView chunk);
    // The same, without building the box text: the window reads rxBoxView().
    void received(QByteArrayView chunk);
    // The echo half of a send: sLastSent, light steps, history. Returns the
    // text the Transmit box shows now. The caller writes the bytes afterwards.
    QString recordSend(const QByteArray &s);
    // The echo half alone, for bytes as they enter the output queue.
    QString recordQueued(QByteArrayView bytes);
    void queued(QByteArrayView bytes);
    // Window/Clear: both histories empty; lights, sLastSent, Repeat untouched.
    void clear();

    QString rxBoxText() const { return DisplayText::boxTail(sRxHistory, nRxVisible); }
    QString txBoxText() const { return DisplayText::boxTail(sTxHistory, nTxVisible); }
    QStringView rxBoxView() const { return DisplayText::boxTailView(sRxHistory, nRxVisible); }
    QStringView txBoxView() const { return DisplayText::boxTailView(sTxHistory, nTxVisible); }
};

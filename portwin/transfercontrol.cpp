/*
 * Runs protocol file transfers for a port window. Receive File… opens a dialog, and Send File…
 * with a protocol arrives through send(); both go through start(). start() refuses while another
 * transfer or an excluding activity runs, and otherwise creates a TransferSource and a non-modal
 * progress window. The source's progress signal refreshes that window's label and bar from its
 * status and the elapsed clock. Its ended signal disposes of both and, for a failure or a finished
 * receive, tells the user once control is back in the event loop. m_lastFolder carries the last
 * receive location into the next dialog.
 */
#include "portwin/transfercontrol.h"

#include "portwin/featurehost.h"
#include "portwin/portsession.h"
#include "portwin/receivefiledialog.h"
#include "portwin/transfersource.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <utility>

using Transfer::Direction;
using Transfer::Protocol;

TransferControl::TransferControl(PortSession *session, FeatureHost *host, Excluder excludedBy,
                                 QObject *parent)
    : QObject(parent), m_session(session), m_host(host), m_excludedBy(std::move(excludedBy)),
      m_receive(new QAction(QStringLiteral("Receive File…"), this)),
      m_lastFolder(QDir::currentPath()) {
    m_receive->setObjectName(QStringLiteral("mnuOptionsReceiveFile"));
    connect(m_receive, &QAction::triggered, this, &TransferControl::chooseReceive);
}

TransferControl::~TransferControl() {
    delete m_progress;
    delete m_transfer; // its program goes with it
}

TransferSource *TransferControl::transfer() const {
    return m_transfer;
}

void TransferControl::sync() {
    showAvailability(m_receive, m_session->sendUnavailable());
}

void TransferControl::chooseReceive() {
    // Refused with only a beep and no message, as typed keys are while a source holds them.
    if (m_session->keyHolder()) { // a file send or a transfer runs
        m_host->beep();
        return;
    }
    // The excluder's text goes into the message as it stands, for example "Cannot receive a file:
    // a script is running."
    if (const QString other = m_excludedBy ? m_excludedBy() : QString(); !other.isEmpty()) {
        m_host->beep();
        m_host->warn(QStringLiteral("Receive File"),
                     QStringLiteral("Cannot receive a file: %1.").arg(other));
        return;
    }
    ReceiveFileDialog dlg(m_lastFolder, m_host->dialogParent());
    // A dialog that is not accepted starts nothing and leaves m_lastFolder as it was.
    if (m_host->execPlaced(&dlg) != QDialog::Accepted)
        return;
    QString why;
    if (!receive(dlg.protocol(), dlg.path(), &why))
        m_host->warn(QStringLiteral("Receive File"),
                     QStringLiteral("Cannot receive a file: %1.").arg(why));
}

// Only a refused start is reported here, with the path in native separators; how the transfer ends
// is reported later by ended().
void TransferControl::send(Protocol protocol, const QString &path) {
    QString why;
    if (!start(Direction::Send, protocol, path, &why))
        m_host->warn(
            QStringLiteral("Send File"),
            QStringLiteral("Cannot send %1: %2.").arg(QDir::toNativeSeparators(path), why));
}

bool TransferControl::receive(Protocol protocol, const QString &path, QString *whyNot) {
    if (!start(Direction::Receive, protocol, path, whyNot))
        return false;
    // The location is remembered only after a successful start. For a protocol that carries names,
    // the path is a folder and is kept whole; otherwise it names a file, and its folder is kept.
    const QFileInfo where(path);
    m_lastFolder =
        Transfer::carriesNames(protocol) ? where.absoluteFilePath() : where.absolutePath();
    return true;
}

bool TransferControl::start(Direction d, Protocol p, const QString &path, QString *whyNot) {
    // Checks run in this order: a transfer still running reports its own activity, then the
    // excluder is asked.
    if (m_transfer && m_transfer->running()) {
        *whyNot = m_transfer->activity();
        return false;
    }
    if (const QString other = m_excludedBy ? m_excludedBy() : QString(); !other.isEmpty()) {
        *whyNot = other;
        return false;
    }
    // Any earlier source still held is deleted before the new one. A refused start leaves
    // m_transfer null, so no progress window or connections exist for it.
    delete m_transfer;
    auto *transfer = new TransferSource(m_session, this);
    if (!transfer->start({p, d, path}, whyNot)) {
        delete transfer;
        return false;
    }
    m_transfer = transfer;
    connect(transfer, &TransferSource::progress, this, &TransferControl::updateProgress);
    connect(transfer, &TransferSource::ended, this, &TransferControl::ended);
    // The clock starts with the transfer and feeds the bytes/s rate in updateProgress().
    m_clock.start();
    showProgress();
    return true;
}

void TransferControl::showProgress() {
    const bool send = m_transfer->job().direction == Direction::Send;
    // The title names the direction. The bar runs from 0 to 1000, in tenths of a percent, and is
    // set from bytes and total in updateProgress().
    const QString title = send ? QStringLiteral("Send File") : QStringLiteral("Receive File");
    // As Send File's: non-modal, and it never takes the keys from the line.
    m_progress = new QProgressDialog(
        QStringLiteral("%1: starting").arg(Transfer::protocolName(m_transfer->job().protocol)),
        QStringLiteral("Cancel"), 0, 1000, m_host->portWindow());
    m_progress->setWindowTitle(title + QStringLiteral(" - ") + m_session->portName());
    m_progress->setObjectName(QStringLiteral("transferProgress"));
    m_progress->setWindowModality(Qt::NonModal);
    // Neither auto-close nor auto-reset, so reaching the maximum does not hide or reset the window
    // before ended() reports the result.
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);
    // The window shows at once instead of after Qt's default delay.
    m_progress->setMinimumDuration(0);
    // It appears without taking activation from the port window, so typing stays there.
    m_progress->setAttribute(Qt::WA_ShowWithoutActivating);
    // The Cancel button is not a default button, so Enter pressed while the window has focus does
    // not cancel the transfer.
    if (auto *cancel = m_progress->findChild<QPushButton *>()) {
        cancel->setAutoDefault(false);
        cancel->setDefault(false);
    }
    // Cancel only asks the source to cancel. The window stays until ended() removes it.
    connect(m_progress, &QProgressDialog::canceled, m_transfer, &TransferSource::cancel);
    m_progress->setMinimumWidth(420);
    m_host->placeDialog(m_progress);
    m_progress->setValue(0);
    m_progress->show();
}

void TransferControl::updateProgress() {
    if (!m_progress || !m_transfer)
        return;
    const auto s = m_transfer->status();
    // Elapsed time is at least 1 ms, so the rate never divides by zero: 5000 bytes after 2000 ms
    // reads 2500 bytes/s.
    const double seconds = std::max<qint64>(m_clock.elapsed(), 1) / 1000.0;
    QString text = s.total > 0 ? QStringLiteral("%1 of %2 bytes").arg(s.bytes).arg(s.total)
                               : QStringLiteral("%1 bytes").arg(s.bytes);
    text += QStringLiteral(", %1 bytes/s").arg(qint64(double(s.bytes) / seconds));
    if (!s.file.isEmpty())
        text.prepend(QFileInfo(s.file).fileName() + QStringLiteral(": "));
    // A state that only repeats the sending or receiving line is left out; any other state gets a
    // second line.
    if (!s.state.isEmpty() && !s.state.startsWith(QLatin1String("Sending: ")) &&
        !s.state.startsWith(QLatin1String("Receiving: ")))
        text += QStringLiteral("\n") + s.state;
    m_progress->setLabelText(text);
    // The bar is in thousandths, capped at 1000: 1024 of 4096 bytes gives 250. With no known total
    // it stays at 0.
    m_progress->setValue(s.total > 0 ? int(std::min<qint64>(s.bytes * 1000 / s.total, 1000)) : 0);
}

void TransferControl::ended() {
    if (!m_transfer)
        return;
    // Result, direction and status are read before the source is given up.
    const TransferSource::Result r = m_transfer->result();
    const bool send = m_transfer->job().direction == Direction::Send;
    const auto s = m_transfer->status();
    // deleteLater rather than delete, because this runs from the source's own ended signal.
    std::exchange(m_transfer, nullptr)->deleteLater();
    if (m_progress) {
        m_progress->hide();
        std::exchange(m_progress, nullptr)->deleteLater();
    }
    const QString title = send ? QStringLiteral("Send File") : QStringLiteral("Receive File");
    QString text;
    // Only a failure that is not a cancel, or a successful receive, produces a message; a
    // successful send or a cancel ends silently.
    if (!r.ok && !r.cancelled) {
        const QString far = s.total > 0 ? QStringLiteral("%1 of %2 bytes").arg(s.bytes).arg(s.total)
                                        : QStringLiteral("%1 bytes").arg(s.bytes);
        text = QStringLiteral("The transfer stopped: %1. %2 were %3.")
                   .arg(r.why, far, send ? QStringLiteral("sent") : QStringLiteral("received"));
    } else if (r.ok && !send) {
        QStringList names;
        for (const QString &f : r.files)
            names << QDir::toNativeSeparators(f);
        // A success with an empty file list says that nothing was received.
        text = names.isEmpty()
                   ? QStringLiteral("No file was received.")
                   : QStringLiteral("Received %1.").arg(names.join(QStringLiteral(", ")));
    }
    if (text.isEmpty())
        return;
    // From the event loop: this may run inside the send path or a loss.
    QTimer::singleShot(0, this, [this, title, text] { m_host->warn(title, text); });
}

#include "portwin/sendfilecontrol.h"

#include "portwin/featurehost.h"
#include "portwin/filesender.h"
#include "portwin/portsession.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <utility>

SendFileControl::SendFileControl(PortSession *session, FeatureHost *host, Excluder excludedBy,
                                 QObject *parent)
    : QObject(parent), m_session(session), m_host(host), m_excludedBy(std::move(excludedBy)),
      m_action(new QAction(QStringLiteral("Send File…"), this)) {
    m_action->setObjectName(QStringLiteral("mnuOptionsSendFile"));
    connect(m_action, &QAction::triggered, this, &SendFileControl::choose);
}

FileSender *SendFileControl::sender() const {
    return m_sender;
}

void SendFileControl::sync() {
    showAvailability(m_action, m_session->sendUnavailable());
}

// Plain (the file's bytes as they are) or a protocol, under the file
// dialog's own fields.
static QComboBox *addProtocolChoice(QFileDialog *dlg) {
    auto *grid = qobject_cast<QGridLayout *>(dlg->layout());
    if (!grid)
        return nullptr;
    auto *choice = new QComboBox(dlg);
    choice->setObjectName(QStringLiteral("protocol"));
    choice->addItem(QStringLiteral("Plain"), -1);
    for (Transfer::Protocol p : {Transfer::Protocol::Xmodem, Transfer::Protocol::Xmodem1k,
                                 Transfer::Protocol::Ymodem, Transfer::Protocol::Zmodem})
        choice->addItem(Transfer::protocolName(p), int(p));
    const int row = grid->rowCount();
    grid->addWidget(new QLabel(QStringLiteral("Protocol:"), dlg), row, 0);
    grid->addWidget(choice, row, 1);
    return choice;
}

void SendFileControl::choose() {
    if (m_session->keyHolder()) { // a file is being sent already
        m_host->beep();
        return;
    }
    if (const QString other = m_excludedBy ? m_excludedBy() : QString(); !other.isEmpty()) {
        m_host->beep();
        m_host->warn(QStringLiteral("Send File"),
                     QStringLiteral("Cannot send a file: %1.").arg(other));
        return;
    }
    QFileDialog dlg(m_host->dialogParent(), QStringLiteral("Send File"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    QComboBox *protocol = m_sendWith ? addProtocolChoice(&dlg) : nullptr;
    if (m_host->execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    const QString path = dlg.selectedFiles().constFirst();
    if (protocol && protocol->currentIndex() > 0) {
        m_sendWith(Transfer::Protocol(protocol->currentData().toInt()), path);
        return;
    }
    auto *sender = new FileSender(m_session, m_session);
    QString why;
    if (!sender->start(path, &why)) {
        delete sender;
        m_host->warn(
            QStringLiteral("Send File"),
            QStringLiteral("Cannot send %1: %2.").arg(QDir::toNativeSeparators(path), why));
        return;
    }
    m_sender = sender;
    connect(sender, &FileSender::ended, this, &SendFileControl::ended);
    showProgress(path);
}

void SendFileControl::showProgress(const QString &path) {
    // Non-modal: the window goes on showing what comes back.
    m_progress = new QProgressDialog(QStringLiteral("opening %1").arg(QFileInfo(path).fileName()),
                                     QStringLiteral("Cancel"), 0, 1000, m_host->portWindow());
    // Named after its port, as the Script and Send Bytes windows are: two
    // sends in two windows are told apart.
    m_progress->setWindowTitle(QStringLiteral("Send File - ") + m_session->portName());
    m_progress->setObjectName(QStringLiteral("sendFileProgress"));
    m_progress->setWindowModality(Qt::NonModal);
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);
    m_progress->setMinimumDuration(0);
    // The keys stay with the port window, where they beep during the send: a
    // key typed on must not press Cancel. Only a click there, or a choice made
    // in it once the user went there, cancels.
    m_progress->setAttribute(Qt::WA_ShowWithoutActivating);
    // Its own button kept: a replaced one would leave two Esc shortcuts, and
    // an ambiguous shortcut fires neither.
    if (auto *cancel = m_progress->findChild<QPushButton *>()) {
        cancel->setAutoDefault(false);
        cancel->setDefault(false);
    }
    FileSender *sender = m_sender;
    connect(m_progress, &QProgressDialog::canceled, sender, &FileSender::cancel);
    connect(sender, &FileSender::progress, m_progress, [this](qint64 sent, qint64 total) {
        // In thousandths: the bar's int range holds any file size.
        m_progress->setValue(int(total > 0 ? sent * 1000 / total : 1000));
        m_progress->setLabelText(QStringLiteral("%1 of %2 bytes sent")
                                     .arg(QString::number(sent), QString::number(total)));
    });
    connect(sender, &FileSender::opened, m_progress, [this](qint64 total) {
        m_progress->setLabelText(QStringLiteral("0 of %1 bytes sent").arg(total));
    });
    // Whether the keys are in the progress window. Its Cancel hides it before
    // the send ends, which takes the keys away from it: that loss still counts
    // as having them; the user going to another application does not.
    m_progressHasKeys = false;
    connect(qApp, &QApplication::focusChanged, m_progress, [this](QWidget *, QWidget *now) {
        if (now)
            m_progressHasKeys = now->window() == m_progress;
        else if (m_progress && !m_progress->isHidden())
            m_progressHasKeys = false;
    });
    m_progress->adjustSize();
    m_host->placeDialog(m_progress);
    m_progress->setValue(0);
    m_progress->show();
}

void SendFileControl::ended(qint64 sent, qint64 total, const QString &why, bool opened) {
    const QString path = m_sender ? m_sender->path() : QString();
    if (m_sender) {
        m_sender->disconnect(this);
        std::exchange(m_sender, nullptr)->deleteLater();
    }
    if (m_progress) {
        // Gone now, not once a message box below is dismissed.
        m_progress->hide();
        std::exchange(m_progress, nullptr)->deleteLater();
        // It had the keys (Cancel was clicked there).
        if (std::exchange(m_progressHasKeys, false))
            m_host->giveKeysBack();
    }
    if (why.isEmpty())
        return;
    const QString text =
        opened ? QStringLiteral("The file send stopped: %1. %2 of %3 bytes were sent.")
                     .arg(why, QString::number(sent), QString::number(total))
               : QStringLiteral("Cannot send %1: %2.").arg(QDir::toNativeSeparators(path), why);
    // Told from the event loop: this may run inside the send path or the
    // handling of a lost port, which must finish (and log) before a box waits.
    QTimer::singleShot(0, this, [this, text] { m_host->warn(QStringLiteral("Send File"), text); });
}

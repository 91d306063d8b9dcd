/*
 * Drives the Capture to File menu item around a PortCapture. choose and startFile pick a path and
 * format with CaptureFormat and start the capture. The capture's opened, refused and failed
 * signals then bring the item back into step. The item is disabled from the moment a start is
 * requested until opened or refused arrives, and it is checked only after opened.
 */
#include "portwin/capturecontrol.h"

#include "capture/captureformat.h"
#include "portwin/featurehost.h"
#include "portwin/portcapture.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>

namespace {

const QList<CaptureFormat::Choice> &formats() {
    // Built once; the same list supplies both the dialog's filters and the decision about the
    // chosen name.
    static const QList<CaptureFormat::Choice> c =
        CaptureFormat::choices(QStringLiteral("Raw received bytes (*.bin)"));
    return c;
}

} // namespace

CaptureControl::CaptureControl(PortSession *session, FeatureHost *host, QObject *parent)
    : QObject(parent), m_host(host), m_capture(new PortCapture(session, this)),
      m_action(new QAction(QStringLiteral("Capture to File…"), this)) {
    m_action->setObjectName(QStringLiteral("mnuOptionsCapture"));
    m_action->setCheckable(true);
    connect(m_action, &QAction::triggered, this, &CaptureControl::choose);
    connect(m_capture, &PortCapture::opened, this, &CaptureControl::opened);
    connect(m_capture, &PortCapture::refused, this, &CaptureControl::refused);
    connect(m_capture, &PortCapture::failed, this, &CaptureControl::failed);
}

CaptureControl::~CaptureControl() {
    delete m_capture; // before the item it reports to
}

void CaptureControl::choose() {
    // A checkable item has already toggled itself by the time it triggers, so both branches set
    // its check state explicitly.
    if (m_capture->capturing()) { // the checked item again: stop
        m_capture->stop();
        m_action->setChecked(false);
        return;
    }
    m_action->setChecked(false); // until a file is open
    QFileDialog dlg(m_host->dialogParent(), QStringLiteral("Capture to File"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);  // the label below must show
    dlg.setOption(QFileDialog::DontConfirmOverwrite); // nothing is overwritten
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setNameFilters(CaptureFormat::filters(formats()));
    dlg.setLabelText(QFileDialog::FileName,
                     QStringLiteral("File name (an existing file is appended to):"));
    // The filter follows a name whose suffix says which, as it is typed.
    if (auto *name = dlg.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        connect(name, &QLineEdit::textChanged, &dlg, [&dlg](const QString &text) {
            // The filter moves only for a name whose suffix matches a format, and only when it
            // differs, so a name without a known suffix leaves the user's filter alone.
            const auto c = CaptureFormat::byName(formats(), text);
            if (c && dlg.selectedNameFilter() != c->filter)
                dlg.selectNameFilter(c->filter);
        });
    // Cancel or an empty selection returns with the item unchecked and no capture started.
    if (m_host->execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    const QString chosen = dlg.selectedFiles().constFirst();
    // The final path and format come from both the typed name and the filter the user left
    // selected.
    const CaptureFormat::Decision d =
        CaptureFormat::decide(formats(), chosen, dlg.selectedNameFilter());
    // Opened beside the window (a hung disk must not freeze it): greyed until
    // the file is open or refused.
    m_action->setEnabled(false);
    m_capture->start(d.path, d.format);
}

void CaptureControl::startFile(const QString &path) {
    // An empty filter leaves the choice to the name's suffix alone.
    const CaptureFormat::Decision d = CaptureFormat::decide(formats(), path, QString());
    m_action->setEnabled(false);
    m_capture->start(d.path, d.format);
}

void CaptureControl::opened() {
    // Enabled again because choose and startFile disabled the item while the file was being
    // opened.
    m_action->setEnabled(true);
    m_action->setChecked(true);
}

void CaptureControl::refused(const QString &path, const QString &why) {
    m_action->setEnabled(true);
    // Unchecked because the file never opened; the warning shows the path with the platform's
    // separators.
    m_action->setChecked(false);
    m_host->warn(
        QStringLiteral("Capture to File"),
        QStringLiteral("Cannot capture to %1: %2.").arg(QDir::toNativeSeparators(path), why));
}

void CaptureControl::failed(const QString &why, qint64 bytesNotWritten) {
    m_action->setEnabled(true);
    m_action->setChecked(false);
    // The capture is stopped explicitly before the user is told, although it stopped writing by
    // itself.
    m_capture->stop();
    m_host->warn(QStringLiteral("Capture to File"),
                 QStringLiteral("The capture stopped: %1. %2 bytes were not written.")
                     .arg(why, QString::number(bytesNotWritten)));
}

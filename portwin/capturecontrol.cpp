#include "portwin/capturecontrol.h"

#include "portwin/featurehost.h"
#include "portwin/portcapture.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include <optional>

namespace {

const QString kLogFilter = QStringLiteral("Text log (*.log)");
const QString kRawFilter = QStringLiteral("Raw received bytes (*.bin)");

// Raw or log by the name alone, when its suffix says.
std::optional<bool> rawByName(const QString &name) {
    if (name.endsWith(QLatin1String(".bin")))
        return true;
    if (name.endsWith(QLatin1String(".log")))
        return false;
    return std::nullopt;
}

// A name ending in .log or .bin says which whatever filter is selected;
// the selected filter decides otherwise.
CaptureWriter::Format formatFor(const QString &name, bool rawSelected) {
    return rawByName(name).value_or(rawSelected) ? CaptureWriter::Format::Raw
                                                 : CaptureWriter::Format::Log;
}

// A name without a suffix gets the format's.
QString withSuffix(const QString &path, CaptureWriter::Format format) {
    if (!QFileInfo(path).suffix().isEmpty())
        return path;
    return path +
           (format == CaptureWriter::Format::Raw ? QStringLiteral(".bin") : QStringLiteral(".log"));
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
    dlg.setNameFilters({kLogFilter, kRawFilter});
    dlg.setLabelText(QFileDialog::FileName,
                     QStringLiteral("File name (an existing file is appended to):"));
    // The filter follows a name whose suffix says which, as it is typed.
    if (auto *name = dlg.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        connect(name, &QLineEdit::textChanged, &dlg, [&dlg](const QString &text) {
            const std::optional<bool> raw = rawByName(text);
            const QString filter = raw && *raw ? kRawFilter : kLogFilter;
            if (raw && dlg.selectedNameFilter() != filter)
                dlg.selectNameFilter(filter);
        });
    if (m_host->execPlaced(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    const QString chosen = dlg.selectedFiles().constFirst();
    const CaptureWriter::Format format = formatFor(chosen, dlg.selectedNameFilter() == kRawFilter);
    // Opened beside the window (a hung disk must not freeze it): greyed until
    // the file is open or refused.
    m_action->setEnabled(false);
    m_capture->start(withSuffix(chosen, format), format);
}

void CaptureControl::opened() {
    m_action->setEnabled(true);
    m_action->setChecked(true);
}

void CaptureControl::refused(const QString &path, const QString &why) {
    m_action->setEnabled(true);
    m_action->setChecked(false);
    m_host->warn(
        QStringLiteral("Capture to File"),
        QStringLiteral("Cannot capture to %1: %2.").arg(QDir::toNativeSeparators(path), why));
}

void CaptureControl::failed(const QString &why, qint64 bytesNotWritten) {
    m_action->setEnabled(true);
    m_action->setChecked(false);
    m_capture->stop();
    m_host->warn(QStringLiteral("Capture to File"),
                 QStringLiteral("The capture stopped: %1. %2 bytes were not written.")
                     .arg(why, QString::number(bytesNotWritten)));
}

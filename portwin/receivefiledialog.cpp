/*
 * Asks for a receive protocol and a destination: a combo box of four protocols, a path field with
 * Browse…, and OK/Cancel. The path's label and contents follow whether the chosen protocol carries
 * file names (folder) or not (file), both when the protocol changes and when Browse picks its
 * mode. protocol() reads back the combo's item data; path() returns the trimmed text with forward
 * slashes.
 */
#include "portwin/receivefiledialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using Transfer::Protocol;

ReceiveFileDialog::ReceiveFileDialog(const QString &startIn, QWidget *parent)
    : QDialog(parent), m_protocol(new QComboBox(this)), m_pathLabel(new QLabel(this)),
      m_path(new QLineEdit(this)), m_startIn(startIn) {
    setWindowTitle(QStringLiteral("Receive File"));
    setObjectName(QStringLiteral("receiveFileDialog"));
    m_protocol->setObjectName(QStringLiteral("protocol"));
    m_path->setObjectName(QStringLiteral("path"));
    // Each item carries its enum as an int, which protocol() casts back; Zmodem, listed first, is
    // the initial choice.
    for (Protocol p : {Protocol::Zmodem, Protocol::Ymodem, Protocol::Xmodem, Protocol::Xmodem1k})
        m_protocol->addItem(Transfer::protocolName(p), int(p));
    auto *browse = new QPushButton(QStringLiteral("Browse…"), this);
    browse->setObjectName(QStringLiteral("browse"));
    browse->setAutoDefault(false);
    auto *where = new QHBoxLayout;
    where->addWidget(m_path);
    where->addWidget(browse);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto *form = new QFormLayout(this);
    form->addRow(QStringLiteral("Protocol:"), m_protocol);
    form->addRow(m_pathLabel, where);
    form->addRow(buttons);
    m_path->setText(QDir::toNativeSeparators(startIn));
    connect(m_protocol, &QComboBox::currentIndexChanged, this, &ReceiveFileDialog::protocolChanged);
    connect(browse, &QPushButton::clicked, this, &ReceiveFileDialog::browse);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Follows edits made after this connection: OK is disabled while the field is empty or only
    // whitespace.
    connect(m_path, &QLineEdit::textChanged, this, [this, buttons] {
        buttons->button(QDialogButtonBox::Ok)->setEnabled(!m_path->text().trimmed().isEmpty());
    });
    // Run once by hand so the label matches the initial protocol; the connection above only
    // catches later changes.
    protocolChanged();
}

Protocol ReceiveFileDialog::protocol() const {
    return Protocol(m_protocol->currentData().toInt());
}

QString ReceiveFileDialog::path() const {
    return QDir::fromNativeSeparators(m_path->text().trimmed());
}

void ReceiveFileDialog::protocolChanged() {
    const bool folder = Transfer::carriesNames(protocol());
    m_pathLabel->setText(folder ? QStringLiteral("Into folder:") : QStringLiteral("As file:"));
    // XMODEM carries no name: a folder chosen before gets one.
    const QFileInfo now(path());
    // isDir asks the file system, so a path that does not exist counts as a file. Example:
    // switching to XMODEM with "in" an existing folder gives "in/received.bin"; switching back
    // with "in/x.bin" gives x.bin's absolute folder.
    if (!folder && now.isDir())
        m_path->setText(QDir::toNativeSeparators(now.filePath() + QStringLiteral("/received.bin")));
    else if (folder && !now.isDir() && !path().isEmpty())
        m_path->setText(QDir::toNativeSeparators(now.absolutePath()));
}

void ReceiveFileDialog::browse() {
    QFileDialog dlg(this, QStringLiteral("Receive File"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    const bool folder = Transfer::carriesNames(protocol());
    dlg.setFileMode(folder ? QFileDialog::Directory : QFileDialog::AnyFile);
    if (folder)
        dlg.setOption(QFileDialog::ShowDirsOnly);
    dlg.setAcceptMode(folder ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // An existing file is never overwritten: the receive numbers its name.
    dlg.setOption(QFileDialog::DontConfirmOverwrite);
    const QFileInfo now(path());
    // Browse opens in the current path itself when it is a folder, else in the folder that holds
    // it.
    dlg.setDirectory(now.isDir() ? now.filePath() : now.absolutePath());
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
        m_path->setText(QDir::toNativeSeparators(dlg.selectedFiles().constFirst()));
}

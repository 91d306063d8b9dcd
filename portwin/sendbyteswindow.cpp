#include "portwin/sendbyteswindow.h"

#include "layout/programdialog.h"
#include "layout/twips.h"
#include "portwin/bytetext.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

SendBytesWindow::SendBytesWindow(const QString &portName, Sender send, QWidget *portWindow)
    : QDialog(portWindow), m_send(std::move(send)), m_line(new QComboBox(this)),
      m_count(new QLabel(this)), m_sendButton(new QPushButton(QStringLiteral("Send"), this)) {
    setObjectName(QStringLiteral("sendBytes"));
    setWindowTitle(QStringLiteral("Send Bytes - ") + portName);
    setModal(false);
    setFont(dialogFont());

    m_line->setObjectName(QStringLiteral("line"));
    m_line->setAccessibleName(QStringLiteral("Bytes"));
    m_line->setEditable(true);
    m_line->setInsertPolicy(QComboBox::NoInsert); // the list holds what went out
    m_line->setMaxCount(kHistory);
    // Completing from the list would send bytes nobody typed.
    m_line->setCompleter(nullptr);
    // As many characters as a test string holds; a longer paste is cut and
    // the count says the line is full.
    m_line->lineEdit()->setMaxLength(kMaxLine);
    m_line->setFont(portWindow->font()); // the boxes' font: the text looks as it did there
    m_count->setObjectName(QStringLiteral("count"));
    m_sendButton->setObjectName(QStringLiteral("send"));
    m_sendButton->setDefault(true);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));

    // However long the line or the message, the window keeps its size.
    m_line->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_line->setMinimumContentsLength(24);
    m_count->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_sendButton);
    buttons->addWidget(close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_line);
    layout->addWidget(m_count);
    layout->addLayout(buttons);

    connect(m_line, &QComboBox::editTextChanged, this, &SendBytesWindow::lineEdited);
    connect(m_sendButton, &QPushButton::clicked, this, &SendBytesWindow::send);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    lineEdited(QString());
    resize(Twips::toPxX(5400), sizeHint().height());
}

QStringList SendBytesWindow::history() const {
    QStringList items;
    for (int i = 0; i < m_line->count(); ++i)
        items << m_line->itemText(i);
    return items;
}

void SendBytesWindow::lineEdited(const QString &text) {
    const ByteText::Parsed p = ByteText::parse(text);
    if (!p.ok())
        m_count->setText(
            QStringLiteral("No byte for %1: not Latin-1").arg(ByteText::describe(p.bad)));
    else if (text.size() >= m_line->lineEdit()->maxLength()) // a longer paste was cut here
        m_count->setText(QStringLiteral("%1 bytes; the line is full (%2 characters)")
                             .arg(p.bytes.size())
                             .arg(text.size()));
    else
        m_count->setText(p.bytes.size() == 1 ? QStringLiteral("1 byte")
                                             : QStringLiteral("%1 bytes").arg(p.bytes.size()));
    m_sendButton->setEnabled(p.ok() && !p.bytes.isEmpty());
}

void SendBytesWindow::send() {
    const QString text = m_line->currentText();
    const ByteText::Parsed p = ByteText::parse(text);
    if (!p.ok() || p.bytes.isEmpty())
        return;
    const bool hadKeys = isActiveWindow();
    if (m_send(p.bytes))
        remember(text);
    if (hadKeys)
        giveKeysBack();
}

// Newest first, each line once.
void SendBytesWindow::remember(const QString &text) {
    for (int i = m_line->count() - 1; i >= 0; --i)
        if (m_line->itemText(i) == text)
            m_line->removeItem(i);
    if (m_line->count() == kHistory)
        m_line->removeItem(kHistory - 1);
    m_line->insertItem(0, text);
    m_line->setCurrentIndex(0);
    m_line->setEditText(text);
}

void SendBytesWindow::done(int result) {
    const bool hadKeys = isActiveWindow();
    QDialog::done(result);
    if (hadKeys)
        giveKeysBack();
}

void SendBytesWindow::giveKeysBack() {
    if (QWidget *owner = parentWidget())
        owner->window()->activateWindow();
}

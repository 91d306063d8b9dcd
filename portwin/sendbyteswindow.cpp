#include "portwin/sendbyteswindow.h"

#include "layout/programdialog.h"
#include "layout/twips.h"
#include "portwin/bytetext.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>

#include <functional>
#include <limits>

namespace {

// Refuses a change that would make the line longer than its limit; the line
// edit then undoes it whole (a paste, a drop, a key).
class LineLimit : public QValidator {
public:
    LineLimit(qsizetype limit, std::function<void(qsizetype)> refused, QObject *parent)
        : QValidator(parent), m_limit(limit), m_refused(std::move(refused)) {}
    State validate(QString &text, int &) const override {
        if (text.size() <= m_limit)
            return Acceptable;
        m_refused(text.size());
        return Invalid;
    }

private:
    qsizetype m_limit;
    std::function<void(qsizetype)> m_refused;
};

} // namespace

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
    // As many characters as a test string holds. The limit is the validator's:
    // the line edit's own would cut a paste, and a cut can end inside a group.
    m_line->lineEdit()->setMaxLength(std::numeric_limits<int>::max());
    m_line->lineEdit()->setValidator(new LineLimit(
        kMaxLine, [this](qsizetype size) { tooLong(size); }, this));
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
    else if (text.size() >= kMaxLine)
        m_count->setText(QStringLiteral("%1 bytes; the line is full (%2 characters)")
                             .arg(QString::number(p.bytes.size()), QString::number(text.size())));
    else
        m_count->setText(p.bytes.size() == 1 ? QStringLiteral("1 byte")
                                             : QStringLiteral("%1 bytes").arg(p.bytes.size()));
    m_sendButton->setEnabled(p.ok() && !p.bytes.isEmpty());
}

// The line is left as it was; the count says why.
void SendBytesWindow::tooLong(qsizetype size) {
    m_count->setText(QStringLiteral("Not taken: that makes %1 characters, a line holds %2")
                         .arg(QString::number(size), QString::number(kMaxLine)));
}

void SendBytesWindow::send() {
    const QString text = m_line->currentText();
    const ByteText::Parsed p = ByteText::parse(text);
    if (!p.ok() || p.bytes.isEmpty())
        return;
    const bool hadKeys = isActiveWindow();
    if (m_send(p.bytes))
        remember(text);
    // A click on Send gave it the focus: coming back, keys go to the line.
    m_line->setFocus();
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

#pragma once

#include <QDialog>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;

// Options/Send Bytes: one line in the boxes' own form ("<0D>" is byte 13,
// any other character its Latin-1 byte) sent through its port window's send
// path. Non-modal, one per port window, closed with it. Its list holds the
// last lines it sent in this run, newest first.
//
// The keys belong to the port window: after Send or Close a window that had
// them hands them back to the frame, which gives them to its active port
// window (without a window manager nobody else would, and typed keys would
// go nowhere).
class SendBytesWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int kHistory = 20;
    // Characters in the line. A paste that would make it longer is refused
    // whole: cut, it could end inside a "<41>" group and send other bytes.
    static constexpr int kMaxLine = 32767;
    // Hands the bytes to the send path; false when it refused them.
    using Sender = std::function<bool(const QByteArray &)>;

    SendBytesWindow(const QString &portName, Sender send, QWidget *portWindow);

    QComboBox *line() const { return m_line; }
    QLabel *count() const { return m_count; }
    QPushButton *sendButton() const { return m_sendButton; }
    QStringList history() const;

protected:
    void done(int result) override;

private:
    void lineEdited(const QString &text);
    void tooLong(qsizetype size);
    void send();
    void remember(const QString &text);
    void giveKeysBack();

    Sender m_send;
    QComboBox *m_line;
    QLabel *m_count;
    QPushButton *m_sendButton;
};

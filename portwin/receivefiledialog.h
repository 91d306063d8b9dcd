#pragma once

#include "transfer/protocol.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;

// Receive File…: the protocol and where the file goes, a folder for YMODEM
// and ZMODEM (they carry names) or a file for XMODEM. Hands back its choice;
// the receive itself is the caller's.
class ReceiveFileDialog : public QDialog {
    Q_OBJECT
public:
    explicit ReceiveFileDialog(const QString &startIn, QWidget *parent = nullptr);
    Transfer::Protocol protocol() const;
    QString path() const;

private:
    void protocolChanged();
    void browse();

    QComboBox *m_protocol;
    QLabel *m_pathLabel;
    QLineEdit *m_path;
    QString m_startIn;
};

#pragma once

#include <QMessageBox>

// Every message box of the program. Its text often carries what others wrote
// (the name of a process holding a port, a server's words, a device path, a
// system error), so it is shown as written, never read as markup.
class MessageBox : public QMessageBox {
public:
    MessageBox(Icon icon, const QString &title, const QString &text, QWidget *parent)
        : QMessageBox(icon, title, QString(), QMessageBox::Ok, parent) {
        setTextFormat(Qt::PlainText);
        setText(text);
    }
};

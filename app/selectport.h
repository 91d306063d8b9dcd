#pragma once

#include "layout/programdialog.h"

class QComboBox;
class QPushButton;

// Lists the ports that can be opened right now. Its load step (the
// constructor) checks COM1..COM32 without opening any; the selected index is
// its result.
class SelectPort : public ProgramDialog {
    Q_OBJECT
public:
    explicit SelectPort(QWidget *parent = nullptr);

    int selectedIndex() const; // -1: no port chosen
    QString entryText(int index) const;
    int portNumber(int index) const; // the COM number of the entry

    QComboBox *Port;
    QPushButton *OKButton, *CancelButton;

public Q_SLOTS:
    void reject() override;
};

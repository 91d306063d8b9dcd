#pragma once

#include "layout/programdialog.h"

class QComboBox;
class QPushButton;

#include <functional>

namespace PortProbe {
class Run;
struct Request;
} // namespace PortProbe

// Lists the ports that can be opened right now. Its load step (the
// constructor) checks COM1..COM32 without opening any; the selected index is
// its result. The check runs off the GUI thread: on an ordinary machine the
// list is there when the dialog shows, on a busy one it fills in a moment
// later. OK before then waits for the list and takes its first port: nothing
// is chosen that was not checked.
class SelectPort : public ProgramDialog {
    Q_OBJECT
public:
    // How long the constructor waits for the check before showing the dialog
    // without its list.
    static constexpr int kListWaitMs = 20;

    explicit SelectPort(QWidget *parent = nullptr);
    ~SelectPort() override;

    int selectedIndex() const; // -1: no port chosen
    QString entryText(int index) const;
    int portNumber(int index) const; // the COM number of the entry

    bool isListed() const { return listed_; }
    // Sees every check request before it starts (tests: a check that takes long).
    static std::function<void(PortProbe::Request &)> &requestHook();
    // Blocks for at most `ms` for the list (tests, benchmarks); true once it is in.
    bool waitListed(int ms = 10000);

    QComboBox *Port;
    QPushButton *OKButton, *CancelButton;

public Q_SLOTS:
    void accept() override;
    void reject() override;

Q_SIGNALS:
    void listed();

private:
    void fill();

    PortProbe::Run *probe_ = nullptr;
    bool listed_ = false;
    bool acceptWhenListed_ = false;
    bool cancelled_ = false;
};

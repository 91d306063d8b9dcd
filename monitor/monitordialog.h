#pragma once

#include "monitor/monitorsession.h"

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace PortProbe {
class Run;
}

// Port/Monitor…: side A, side B, the mode, one set of line settings for both
// sides and the gap. Lists the ports that can be opened now, as Port/Open
// does (ports this program holds, in a window or a monitor, are not offered).
// Hands back a MonitorConfig; opening is the caller's.
class MonitorDialog : public QDialog {
    Q_OBJECT
public:
    explicit MonitorDialog(QWidget *parent = nullptr);
    ~MonitorDialog() override;

    MonitorConfig config() const;
    // Why OK is greyed (A and B the same, a gap that is no number), or empty.
    QString problem() const;
    bool isListed() const { return listed_; }
    // Waits up to `ms` for the list (tests); true once it is there.
    bool waitListed(int ms = 10000);

private:
    void fill();
    void update();

    QComboBox *portA_;
    QComboBox *portB_;
    QRadioButton *tap_;
    QRadioButton *bridge_;
    QCheckBox *linesFollow_;
    QComboBox *baud_;
    QComboBox *parity_;
    QComboBox *dataBits_;
    QComboBox *stopBits_;
    QLineEdit *gap_;
    QLabel *problem_;
    QPushButton *ok_;
    PortProbe::Run *probe_ = nullptr;
    bool listed_ = false;
};

#include "app/selectport.h"

#include "serial/portmap.h"
#include "serial/portprobe.h"
#include "layout/twips.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>

SelectPort::SelectPort(QWidget *parent)
    : ProgramDialog(parent, QStringLiteral("SelectPort"), QStringLiteral("Select Port"), 3240,
                    1440) {
    OKButton =
        addButton(QStringLiteral("OKButton"), QStringLiteral("&OK"), 480, 960, 975, 375, true);
    CancelButton =
        addButton(QStringLiteral("CancelButton"), QStringLiteral("&Cancel"), 1680, 960, 975, 375);
    Port = new QComboBox(this);
    Port->setObjectName(QStringLiteral("Port"));
    Port->setAccessibleName(QStringLiteral("Port"));
    Port->setGeometry(Twips::rect(120, 120, 2055, 315));
    setTabOrder(OKButton, CancelButton);
    setTabOrder(CancelButton, Port);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &SelectPort::reject);
    // The tooltip names the device behind the port shown.
    connect(Port, &QComboBox::currentIndexChanged, this, [this](int i) {
        Port->setToolTip(i < 0 ? QString() : Port->itemData(i, Qt::ToolTipRole).toString());
    });

    // Load step: list every port that could be opened now, without opening any: an
    // open raises DTR and RTS, which resets many boards.
    bool found = false;
    const QMap<int, QString> &map = PortMap::current();
    const QMap<int, PortProbe::Verdict> verdicts = PortProbe::check(map);
    for (auto it = verdicts.cbegin(); it != verdicts.cend(); ++it) {
        if (it.value() != PortProbe::Verdict::Listable)
            continue;
        found = true;
        Port->addItem(QStringLiteral("COM%1").arg(it.key()), it.key());
        Port->setItemData(Port->count() - 1, map.value(it.key()), Qt::ToolTipRole);
    }
    Port->setCurrentIndex(found ? 0 : -1);
    OKButton->setFocus();
}

int SelectPort::selectedIndex() const {
    return Port->currentIndex();
}

QString SelectPort::entryText(int index) const {
    return Port->itemText(index);
}

int SelectPort::portNumber(int index) const {
    return Port->itemData(index).toInt();
}

void SelectPort::reject() {
    // Cancel, and closing by the frame, choose nothing.
    Port->setCurrentIndex(-1);
    QDialog::reject();
}

#include "app/selectport.h"

#include "layout/twips.h"
#include "serial/ports/portclaims.h"
#include "serial/ports/portmap.h"
#include "serial/ports/portprobe.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextDocument>

namespace {

QString tipAt(const QComboBox *box, int i) {
    return i < 0 ? QString() : box->itemData(i, Qt::ToolTipRole).toString();
}

// A tooltip that looks like HTML is shown as HTML; the port map file's text
// is shown as written, markup and all.
QString plainTip(const QString &text) {
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

} // namespace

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
    connect(OKButton, &QPushButton::clicked, this, &SelectPort::accept);
    connect(CancelButton, &QPushButton::clicked, this, &SelectPort::reject);
    // The tooltip names the device behind the port shown, with its description.
    connect(Port, &QComboBox::currentIndexChanged, this,
            [this](int i) { Port->setToolTip(tipAt(Port, i)); });
    OKButton->setFocus();

    // Load step: list every port that could be opened now, without opening any: an
    // open raises DTR and RTS, which resets many boards. Ports our own windows
    // hold or wait for are not offered again.
    PortProbe::Request request;
    request.map = PortMap::current();
    request.ours = PortClaims::snapshot();
    if (requestHook())
        requestHook()(request);
    probe_ = new PortProbe::Run(request, this);
    connect(probe_, &PortProbe::Run::done, this, &SelectPort::fill);
    if (probe_->waitForDone(kListWaitMs)) {
        fill();
    } else {
        Port->setEnabled(false);
        Port->setPlaceholderText(QStringLiteral("checking ports..."));
    }
}

SelectPort::~SelectPort() = default;

std::function<void(PortProbe::Request &)> &SelectPort::requestHook() {
    static std::function<void(PortProbe::Request &)> hook;
    return hook;
}

void SelectPort::fill() {
    if (listed_ || !probe_->isDone())
        return;
    listed_ = true;
    bool found = false;
    const QMap<int, PortMap::Entry> entries = PortMap::entries();
    const QMap<int, PortProbe::Verdict> &verdicts = probe_->verdicts();
    for (auto it = verdicts.cbegin(); it != verdicts.cend(); ++it) {
        if (it.value() != PortProbe::Verdict::Listable)
            continue;
        found = true;
        Port->addItem(QStringLiteral("COM%1").arg(it.key()), it.key());
        // The device, and beside it what the port map file says it is.
        const PortMap::Entry e = entries.value(it.key());
        const QString tip = e.description.isEmpty()
                                ? e.device
                                : e.device + QStringLiteral(" \u2014 ") + e.description;
        Port->setItemData(Port->count() - 1, plainTip(tip), Qt::ToolTipRole);
    }
    Port->setPlaceholderText(QString());
    Port->setEnabled(true);
    Port->setCurrentIndex(found && !cancelled_ ? 0 : -1); // a late list changes no answer
    // The first entry became current as it was added, before it had its tooltip.
    Port->setToolTip(tipAt(Port, Port->currentIndex()));
    Q_EMIT listed();
    if (acceptWhenListed_)
        QDialog::accept();
}

bool SelectPort::waitListed(int ms) {
    if (!listed_ && probe_->waitForDone(ms))
        fill();
    return listed_;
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

void SelectPort::accept() {
    if (!listed_) {
        acceptWhenListed_ = true; // the first checked port, once there is a list
        return;
    }
    QDialog::accept();
}

void SelectPort::reject() {
    // Cancel, and closing by the frame, choose nothing.
    acceptWhenListed_ = false;
    cancelled_ = true;
    Port->setCurrentIndex(-1);
    QDialog::reject();
}

/*
 * Lets the user pick two ports, a tap or bridge mode, line settings and a burst gap, and turns the
 * choices into a MonitorConfig. The port lists come from a PortProbe run started in the
 * constructor. fill adds the ports the run reports as listable, either at once if the run finishes
 * within a second or later from its done signal. Every control change reruns update, which shows
 * problem()'s complaint and enables OK only when there is none.
 */
#include "monitor/monitordialog.h"

#include "portconfig/configmap.h"
#include "serial/ports/portclaims.h"
#include "serial/ports/portmap.h"
#include "serial/ports/portprobe.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// The settings combos are later read by index, not text: config() passes their current indexes to
// ConfigMap::applyTo.
QComboBox *choices(const QStringList &entries, const QString &current, QWidget *parent) {
    auto *c = new QComboBox(parent);
    c->addItems(entries);
    c->setCurrentText(current);
    return c;
}

} // namespace

MonitorDialog::MonitorDialog(QWidget *parent)
    : QDialog(parent), portA_(new QComboBox(this)), portB_(new QComboBox(this)),
      tap_(new QRadioButton(QStringLiteral("&Tap: both ports only listen"), this)),
      bridge_(
          new QRadioButton(QStringLiteral("&Bridge: each port's bytes go out on the other"), this)),
      linesFollow_(new QCheckBox(QStringLiteral("&Lines follow (DTR/RTS follow the other "
                                                "side's DSR/CTS)"),
                                 this)),
      baud_(choices(ConfigMap::baudEntries(), QStringLiteral("9600"), this)),
      parity_(choices(ConfigMap::parityEntries(), QStringLiteral("None"), this)),
      dataBits_(choices(ConfigMap::dataBitsEntries(), QStringLiteral("8"), this)),
      stopBits_(choices(ConfigMap::stopBitsEntries(), QStringLiteral("1"), this)),
      gap_(new QLineEdit(this)), problem_(new QLabel(this)) {
    setObjectName(QStringLiteral("MonitorDialog"));
    setWindowTitle(QStringLiteral("Monitor"));
    portA_->setObjectName(QStringLiteral("sideA"));
    portB_->setObjectName(QStringLiteral("sideB"));
    portA_->setAccessibleName(QStringLiteral("Side A"));
    portB_->setAccessibleName(QStringLiteral("Side B"));
    tap_->setObjectName(QStringLiteral("modeTap"));
    bridge_->setObjectName(QStringLiteral("modeBridge"));
    linesFollow_->setObjectName(QStringLiteral("linesFollow"));
    gap_->setObjectName(QStringLiteral("gap"));
    // Tap is the default. Lines follow starts checked, but update enables it only in bridge mode.
    tap_->setChecked(true);
    linesFollow_->setChecked(true);
    gap_->setPlaceholderText(QStringLiteral("3.5 characters, at least 1"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Side &A:"), portA_);
    form->addRow(QStringLiteral("Side &B:"), portB_);
    form->addRow(tap_);
    form->addRow(bridge_);
    form->addRow(linesFollow_);
    auto *line = new QHBoxLayout;
    for (QComboBox *c : {baud_, parity_, dataBits_, stopBits_})
        line->addWidget(c);
    baud_->setAccessibleName(QStringLiteral("Baud rate"));
    parity_->setAccessibleName(QStringLiteral("Parity"));
    dataBits_->setAccessibleName(QStringLiteral("Data bits"));
    stopBits_->setAccessibleName(QStringLiteral("Stop bits"));
    form->addRow(QStringLiteral("&Settings:"), line);
    form->addRow(QStringLiteral("&Gap (ms):"), gap_);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Kept so that update can disable OK while problem() reports something.
    ok_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addWidget(problem_);
    top->addWidget(buttons);

    // Connected after every widget exists, because update reads all of them.
    for (QComboBox *c : {portA_, portB_})
        connect(c, &QComboBox::currentIndexChanged, this, &MonitorDialog::update);
    connect(bridge_, &QRadioButton::toggled, this, &MonitorDialog::update);
    connect(gap_, &QLineEdit::textChanged, this, &MonitorDialog::update);
    for (QComboBox *c : {baud_, parity_, dataBits_, stopBits_})
        connect(c, &QComboBox::currentIndexChanged, this, &MonitorDialog::update);

    // Nothing is opened to list the ports; those this program holds are left out.
    PortProbe::Request request;
    request.map = PortMap::current();
    request.ours = PortClaims::snapshot();
    probe_ = new PortProbe::Run(request, this);
    connect(probe_, &PortProbe::Run::done, this, &MonitorDialog::fill);
    // Blocks for up to 1000 ms. If the probe finishes in time, the lists are filled before the
    // dialog shows; otherwise the placeholders stand until done arrives.
    if (probe_->waitForDone(1000)) {
        // done may call fill as well; listed_ makes any later call do nothing.
        fill();
    } else {
        portA_->setPlaceholderText(QStringLiteral("checking ports..."));
        portB_->setPlaceholderText(QStringLiteral("checking ports..."));
        update();
    }
}

MonitorDialog::~MonitorDialog() = default;

void MonitorDialog::fill() {
    if (listed_)
        return;
    listed_ = true;
    // Keys are port numbers. Each Listable one becomes "COM<n>" with the number as item data, in
    // both combos in the same order.
    for (auto it = probe_->verdicts().cbegin(); it != probe_->verdicts().cend(); ++it) {
        if (it.value() != PortProbe::Verdict::Listable)
            continue;
        for (QComboBox *c : {portA_, portB_})
            c->addItem(QStringLiteral("COM%1").arg(it.key()), it.key());
    }
    portA_->setPlaceholderText({});
    portB_->setPlaceholderText({});
    // A defaults to the first port and B to the second, so they differ. With one port B stays at
    // -1, and problem() asks for two.
    portA_->setCurrentIndex(portA_->count() > 0 ? 0 : -1);
    portB_->setCurrentIndex(portB_->count() > 1 ? 1 : -1);
    update();
}

bool MonitorDialog::waitListed(int ms) {
    // Lets a caller wait for the lists. It returns at once once listed, otherwise waits up to `ms`
    // and fills if the probe finishes.
    if (!listed_ && probe_->waitForDone(ms))
        fill();
    return listed_;
}

QString MonitorDialog::problem() const {
    // An index of -1 before the probe finishes reads as "Checking ports..." rather than as a
    // missing port.
    if (portA_->currentIndex() < 0 || portB_->currentIndex() < 0)
        return listed_ ? QStringLiteral("Two ports that can be opened are needed.")
                       : QStringLiteral("Checking ports...");
    // Compares the port numbers stored as item data.
    if (portA_->currentData() == portB_->currentData())
        return QStringLiteral("A and B must be two different ports.");
    // The settings are built exactly as config() returns them; the reason gets a full stop.
    if (const QString why = unusableReason(config().settings); !why.isEmpty())
        return why + QLatin1Char('.');
    if (!gap_->text().trimmed().isEmpty()) {
        bool ok = false;
        const double ms = gap_->text().trimmed().toDouble(&ok);
        // Example: "0.5" parses but is under 1, so it is refused. Empty text skips this check.
        if (!ok || ms < 1 || ms > 60000)
            return QStringLiteral("The gap is a number of milliseconds from 1 to 60000.");
    }
    return {};
}

void MonitorDialog::update() {
    // Lines follow is enabled only while bridge is checked.
    linesFollow_->setEnabled(bridge_->isChecked());
    const QString why = problem();
    problem_->setText(why);
    ok_->setEnabled(why.isEmpty());
}

MonitorConfig MonitorDialog::config() const {
    MonitorConfig c;
    // The port number fill stored. With nothing selected the data is invalid, and toInt gives 0.
    c.portA = portA_->currentData().toInt();
    c.portB = portB_->currentData().toInt();
    c.mode = bridge_->isChecked() ? MonitorConfig::Mode::Bridge : MonitorConfig::Mode::Tap;
    c.linesFollow = linesFollow_->isChecked();
    c.settings =
        ConfigMap::applyTo(LineSettings{}, {baud_->currentIndex(), parity_->currentIndex(),
                                            dataBits_->currentIndex(), stopBits_->currentIndex()});
    const QString gap = gap_->text().trimmed();
    // Milliseconds to microseconds, truncated: "2.5" gives 2500, and empty text gives 0.
    c.gapUs = gap.isEmpty() ? 0 : qint64(gap.toDouble() * 1000);
    return c;
}

/*
 * Drives a port window's Configure dialog end to end through the window fixture, with COM1 mapped
 * to a pseudo-terminal and COM2 to the loopback plug. Modal::runner is replaced by a Runner that
 * records what each dialog showed and each message box's text, picks combo entries, and ends the
 * dialog with OK, Cancel or the close box. cleanup clears the hook so no later test reaches a
 * destroyed Runner. Results are read three ways: the window caption, the LineSettings the port
 * reports, and, for the pty, the kernel's termios or stty. The last test uses the dialog alone to
 * check focus order and Escape.
 */
#include "tests/portwin/portwindowfixture.h"
#include "tests/support/outcomes.h"

#include "portconfig/configmap.h"
#include "portconfig/configuredialog.h"

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

// Entry texts to pick in each combo; an empty text keeps the preset.
struct Choice {
    QString baud, parity, data, stop;
};

// What one dialog showed when it came up.
struct Seen {
    QString title, baud, parity, data, stop;
};

// Runs the configuration dialog of `w` with `choose` applied and ended by
// `ending` ("ok", "cancel", "close"); message boxes are recorded and accepted.
struct Runner {
    // One entry per Configure dialog run, in order, across every install on this Runner.
    QList<Seen> dialogs;
    QStringList messages;

    void install(const Choice &choose, const QString &ending) {
        // The lambda captures this, so the Runner must outlive every dialog it handles. Message
        // boxes are answered Ok and never shown.
        Modal::runner() = [this, choose, ending](QDialog *d) {
            if (auto *box = qobject_cast<QMessageBox *>(d)) {
                messages << box->text();
                return int(QMessageBox::Ok);
            }
            auto *c = qobject_cast<Configure *>(d);
            if (!c)
                return int(QDialog::Rejected);
            dialogs << Seen{c->windowTitle(), c->BaudRate->currentText(), c->Parity->currentText(),
                            c->DataBits->currentText(), c->StopBits->currentText()};
            c->show();
            auto pick = [](QComboBox *box, const QString &text) {
                if (!text.isEmpty())
                    box->setCurrentIndex(box->findText(text));
            };
            pick(c->BaudRate, choose.baud);
            pick(c->Parity, choose.parity);
            pick(c->DataBits, choose.data);
            pick(c->StopBits, choose.stop);
            // Clicking OK or Cancel, or closing the dialog, sets its result, which is returned in
            // place of what exec would give.
            if (ending == QStringLiteral("ok"))
                c->OKButton->click();
            else if (ending == QStringLiteral("cancel"))
                c->CancelButton->click();
            else
                c->close(); // the close box
            return c->result();
        };
    }
};

// The rate stty reads from the pty's master side (which reports the slave's
// settings), so the port itself is not opened a second time.
QString sttySpeed(int master) {
    QProcess stty;
    // The modifier runs in the child before stty starts and puts the master on its standard input,
    // the terminal stty speed reports on.
    stty.setChildProcessModifier([master] { ::dup2(master, STDIN_FILENO); });
    stty.start(u"stty"_s, {u"speed"_s});
    // A failure comes back as text, so the QCOMPARE against the rate shows stty's error.
    if (!stty.waitForFinished(10000) || stty.exitCode() != 0)
        return u"stty failed: "_s + QString::fromLocal8Bit(stty.readAllStandardError());
    return QString::fromLatin1(stty.readAllStandardOutput()).trimmed();
}

LineSettings portSettings(MDIChild1 *w) {
    LineSettings ls;
    // Reads what the port's comm object reports now, not what the dialog last chose.
    testport::into(w->comm()->readLineSettings(), ls);
    return ls;
}

} // namespace

class tst_Configure : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { Modal::runner() = nullptr; }

    void presetsAndCaption();
    void applies_data();
    void applies();
    void fastRatesReadBack_data();
    void fastRatesReadBack();
    void presetsComeFromThePort();
    void nothingAppliedWithoutOk_data();
    void nothingAppliedWithoutOk();
    void refusedCombination_data();
    void refusedCombination();
    void portNotOpen();
    void portVanishesWhileOpen();
    void tabOrderAndEscape();

private:
    std::unique_ptr<Pty> pty;
};

void tst_Configure::init() {
    pty = std::make_unique<Pty>();
    QVERIFY(pty->ok());
    // Each test gets a fresh pty as COM1. COM2 is the loopback plug, used for framings the pty
    // forces back to 8 bits without parity.
    PortMap::setCurrent({{1, pty->slave}, {2, QStringLiteral("loopback")}});
}

void tst_Configure::presetsAndCaption() {
    Frame f;
    MDIChild1 *w = f.open(1);
    Runner r;
    r.install({}, QStringLiteral("ok"));
    w->mnuFileConfigure_Click();
    QCOMPARE(r.dialogs.size(), 1);
    QCOMPARE(r.dialogs[0].title, QStringLiteral("Configure COM1"));
    QCOMPARE(r.dialogs[0].baud, QStringLiteral("9600"));
    QCOMPARE(r.dialogs[0].parity, QStringLiteral("None"));
    QCOMPARE(r.dialogs[0].data, QStringLiteral("8"));
    QCOMPARE(r.dialogs[0].stop, QStringLiteral("1"));
    // OK with nothing changed still writes the settings into the caption, three spaces after the
    // name.
    QCOMPARE(w->windowTitle(), QStringLiteral("COM1   9600, None, 8, 1"));
    QCOMPARE(f.host.placed, 1);
    QVERIFY(r.messages.isEmpty());

    // Again: the caption is rebuilt from the name, not appended to.
    w->action("mnuFileConfigure")->trigger();
    // The menu action takes the same path as the click handler. The dialog's title is built from
    // the current caption.
    QCOMPARE(r.dialogs[1].title, QStringLiteral("Configure COM1   9600, None, 8, 1"));
    QCOMPARE(w->windowTitle(), QStringLiteral("COM1   9600, None, 8, 1"));
}

void tst_Configure::applies_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("caption");

    // A Linux pty keeps rate and stop bits but forces 8 bits without parity,
    // so the other framings are checked on the loopback plug.
    QTest::newRow("pty 115200 None 8 2") << 1 << "115200"
                                         << "None"
                                         << "8"
                                         << "2"
                                         << "COM1   115200, None, 8, 2";
    // 150 is index 0, the slowest entry.
    QTest::newRow("pty 150 None 8 1") << 1 << "150"
                                      << "None"
                                      << "8"
                                      << "1"
                                      << "COM1   150, None, 8, 1";
    QTest::newRow("loopback 115200 Mark 5 1.5") << 2 << "115200"
                                                << "Mark"
                                                << "5"
                                                << "1.5"
                                                << "COM2   115200, Mark, 5, 1.5";
    QTest::newRow("loopback 300 Even 7 2") << 2 << "300"
                                           << "Even"
                                           << "7"
                                           << "2"
                                           << "COM2   300, Even, 7, 2";
    QTest::newRow("loopback 57600 Space 6 1") << 2 << "57600"
                                              << "Space"
                                              << "6"
                                              << "1"
                                              << "COM2   57600, Space, 6, 1";
}

void tst_Configure::applies() {
    QFETCH(int, port);
    QFETCH(QString, baud);
    QFETCH(QString, parity);
    QFETCH(QString, data);
    QFETCH(QString, stop);
    QFETCH(QString, caption);
    Frame f;
    MDIChild1 *w = f.open(qint16(port));
    QVERIFY(w->comm()->PortOpen());
    Runner r;
    r.install({baud, parity, data, stop}, QStringLiteral("ok"));
    w->mnuFileConfigure_Click();
    QCOMPARE(w->windowTitle(), caption);
    QVERIFY(r.messages.isEmpty());

    const LineSettings ls = portSettings(w);
    QCOMPARE(ls.baud, baud.toUInt());
    // Parity and stop bits are compared as their positions in the dialog lists, which match the
    // enum codes.
    QCOMPARE(int(ls.parity),
             QStringList({u"None"_s, u"Odd"_s, u"Even"_s, u"Mark"_s, u"Space"_s}).indexOf(parity));
    // Only None leaves the check flag off.
    QCOMPARE(ls.parityCheck, parity != QStringLiteral("None"));
    QCOMPARE(int(ls.dataBits), data.toInt());
    QCOMPARE(int(ls.stopBits), QStringList({u"1"_s, u"1.5"_s, u"2"_s}).indexOf(stop));
    if (port == 1) { // what the device itself runs
        const termios t = pty->settings();
        // Only the two pty rows reach here, so the rate is either 150 or 115200.
        speed_t want = baud == QStringLiteral("150") ? B150 : B115200;
        QCOMPARE(cfgetospeed(&t), want);
        QCOMPARE(bool(t.c_cflag & CSTOPB), stop == QStringLiteral("2"));
        // CS8 without PARENB is what these rows choose, and it is also what a Linux pty forces.
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(!(t.c_cflag & PARENB));
        QVERIFY(t.c_cflag & CLOCAL); // the rest of the settings stayed
    }
}

void tst_Configure::fastRatesReadBack_data() {
    QTest::addColumn<QString>("baud");
    const QStringList &list = ConfigMap::baudEntries();
    // One row per rate above 115200 in the list, from 230400 to 4000000.
    for (qsizetype i = list.indexOf(u"115200"_s) + 1; i < list.size(); ++i)
        QTest::newRow(qPrintable(list.at(i))) << list.at(i);
}

void tst_Configure::fastRatesReadBack() {
    QFETCH(QString, baud);
    // Index 6 is the fallback an unlisted rate presets, so a rate that failed to read back would
    // show as 9600 rather than the chosen rate.
    QCOMPARE(ConfigMap::baudEntries().at(6), u"9600"_s);
    for (int port : {1, 2}) { // the pty, then the loopback plug
        Frame f;
        MDIChild1 *w = f.open(qint16(port));
        QVERIFY(w->comm()->PortOpen());
        Runner r;
        r.install({baud, u"None"_s, u"8"_s, u"1"_s}, u"ok"_s);
        w->mnuFileConfigure_Click();
        QVERIFY2(r.messages.isEmpty(), qPrintable(r.messages.join(u'\n')));
        const LineSettings ls = portSettings(w);
        QCOMPARE(ls.baud, baud.toUInt());
        // The caption is compared with ConfigMap's own text for what the port reports.
        QCOMPARE(w->windowTitle(), ConfigMap::caption(u"COM%1"_s.arg(port), ls));
        if (port == 1)
            QCOMPARE(sttySpeed(pty->master), baud); // what the kernel runs

        // Opened again, the dialog presets the rate the port runs.
        r.install({}, u"cancel"_s);
        // Installing again replaces the hook but keeps the recorded dialogs, so last() is this
        // cancelled run.
        w->mnuFileConfigure_Click();
        QCOMPARE(r.dialogs.last().baud, baud);
    }
}

void tst_Configure::presetsComeFromThePort() {
    Frame f;
    MDIChild1 *w = f.open(2);
    Runner r;
    r.install(
        {QStringLiteral("19200"), QStringLiteral("Even"), QStringLiteral("7"), QStringLiteral("2")},
        QStringLiteral("ok"));
    // The first run sets 19200, Even, 7 and 2; the second changes only the parity, to None; the
    // third only looks.
    w->mnuFileConfigure_Click();
    r.install({QString(), QStringLiteral("None"), QString(), QString()}, QStringLiteral("ok"));
    w->mnuFileConfigure_Click();
    r.install({}, QStringLiteral("cancel"));
    w->mnuFileConfigure_Click();
    QCOMPARE(r.dialogs.size(), 3);
    // The second dialog presets what the first one applied.
    QCOMPARE(r.dialogs[1].baud, QStringLiteral("19200"));
    QCOMPARE(r.dialogs[1].parity, QStringLiteral("Even"));
    QCOMPARE(r.dialogs[1].data, QStringLiteral("7"));
    QCOMPARE(r.dialogs[1].stop, QStringLiteral("2"));
    QCOMPARE(r.dialogs[2].parity, QStringLiteral("None"));

    // A rate the list does not offer shows 9600; OK then sets 9600.
    LineSettings ls = portSettings(w);
    // 1800 is written straight through the comm, bypassing the dialog, to get a rate the list
    // lacks.
    ls.baud = 1800;
    QVERIFY(w->comm()->writeLineSettings(ls));
    r.install({}, QStringLiteral("ok"));
    w->mnuFileConfigure_Click();
    // dialogs[3] is the fourth run; its OK writes the 9600 it preset.
    QCOMPARE(r.dialogs[3].baud, QStringLiteral("9600"));
    QCOMPARE(portSettings(w).baud, 9600u);
}

void tst_Configure::nothingAppliedWithoutOk_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("Cancel") << QStringLiteral("cancel");
    QTest::newRow("close box") << QStringLiteral("close");
}

void tst_Configure::nothingAppliedWithoutOk() {
    QFETCH(QString, ending);
    Frame f;
    MDIChild1 *w = f.open(1);
    const termios before = pty->settings();
    Runner r;
    // Rate and stop bits would change if applied; parity and data bits keep their presets.
    r.install({QStringLiteral("115200"), QString(), QString(), QStringLiteral("2")}, ending);
    w->mnuFileConfigure_Click();
    QCOMPARE(r.dialogs.size(), 1);
    // Without OK, the caption stays the bare name the window opened with.
    QCOMPARE(w->windowTitle(), QStringLiteral("COM1"));
    const termios after = pty->settings();
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
    QCOMPARE(after.c_cflag, before.c_cflag);
    // The port still runs 9600, the rate presetsAndCaption shows a freshly opened port presetting.
    QCOMPARE(portSettings(w).baud, 9600u);
}

void tst_Configure::refusedCombination_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("stop");

    // Each row is a framing that the given port refuses.
    QTest::newRow("5 data bits, 2 stop bits (pty)") << 1 << "5"
                                                    << "None"
                                                    << "2";
    QTest::newRow("8 data bits, 1.5 stop bits (pty)") << 1 << "8"
                                                      << "None"
                                                      << "1.5";
    QTest::newRow("5 data bits, 2 stop bits (loopback)") << 2 << "5"
                                                         << "None"
                                                         << "2";
    QTest::newRow("Mark parity the pty cannot run") << 1 << "8"
                                                    << "Mark"
                                                    << "1";
}

void tst_Configure::refusedCombination() {
    QFETCH(int, port);
    QFETCH(QString, data);
    QFETCH(QString, parity);
    QFETCH(QString, stop);
    Frame f;
    MDIChild1 *w = f.open(qint16(port));
    Runner r;
    // 4800 goes along with the refused framing, so a partial apply would show up in the rate.
    r.install({QStringLiteral("4800"), parity, data, stop}, QStringLiteral("ok"));
    // termios is read from the pty on every row, but only port 1 compares it.
    const termios before = pty->settings();
    const LineSettings had = portSettings(w);
    w->mnuFileConfigure_Click();

    QCOMPARE(r.messages.size(), 1); // the refusal is shown
    const QString name = QStringLiteral("COM%1").arg(port);
    QVERIFY2(r.messages[0].contains(name), qPrintable(r.messages[0]));
    QCOMPARE(portSettings(w), had);
    // The caption is still rewritten on refusal, from the settings the port runs rather than the
    // ones asked for.
    QCOMPARE(w->windowTitle(), name + QStringLiteral("   9600, None, 8, 1")); // what it runs
    if (port == 1) {
        const termios after = pty->settings();
        QCOMPARE(after.c_cflag, before.c_cflag);
        QCOMPARE(cfgetospeed(&after), speed_t(B9600));
    }
    // A refusal leaves the port open.
    QVERIFY(w->comm()->PortOpen());
}

void tst_Configure::portNotOpen() {
    Frame f;
    // COM9 has no mapping, so the window opens without an open port.
    MDIChild1 *w = f.open(9, QStringLiteral("COM9"));
    Runner r;
    r.install({}, QStringLiteral("ok"));
    w->mnuFileConfigure_Click();
    // With no open port, the dialog never runs; only the one message does.
    QVERIFY(r.dialogs.isEmpty());
    QCOMPARE(r.messages.size(), 1);
    QCOMPARE(w->windowTitle(), QStringLiteral("COM9"));
}

void tst_Configure::portVanishesWhileOpen() {
    Frame f;
    MDIChild1 *w = f.open(1);
    QStringList messages;
    // This runner closes the master while the Configure dialog is up, waits until the caption
    // reports the port gone, and only then applies 19200. If the caption never changes, the dialog
    // is rejected and the checks below fail.
    Modal::runner() = [&](QDialog *d) {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            messages << box->text();
            return int(QMessageBox::Ok);
        }
        auto *c = qobject_cast<Configure *>(d);
        pty->closeMaster(); // the adapter is pulled while the dialog is up
        if (!QTest::qWaitFor([&] { return w->windowTitle().contains(QStringLiteral("gone")); }))
            return int(QDialog::Rejected);
        c->BaudRate->setCurrentIndex(c->BaudRate->findText(QStringLiteral("19200")));
        c->OKButton->click();
        return c->result();
    };
    w->mnuFileConfigure_Click();
    QVERIFY(w->portGone());
    QVERIFY2(w->windowTitle().contains(QStringLiteral("gone")), qPrintable(w->windowTitle()));
    // The 19200 chosen after the loss never reaches the caption.
    QVERIFY(!w->windowTitle().contains(QStringLiteral("19200")));
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].contains(QStringLiteral("gone")), qPrintable(messages[0]));
    // The gone text has no "still runs" part.
    QVERIFY(!messages[0].contains(QStringLiteral("still runs")));
}

void tst_Configure::tabOrderAndEscape() {
    Configure dlg;
    // Indices 6, 0, 3, 0 are 9600, None, 8 and 1.
    dlg.setSelection({6, 0, 3, 0});
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    // OK holds the focus when the dialog opens.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dlg.OKButton));
    // Tab from OK wraps to Cancel, then goes through the four lists and back to OK.
    const QList<QWidget *> order{dlg.CancelButton, dlg.BaudRate, dlg.Parity,
                                 dlg.DataBits,     dlg.StopBits, dlg.OKButton};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }

    // Escape closes the dialog neither from OK nor from a list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    QTest::keyClick(dlg.BaudRate, Qt::Key_Escape);
    QVERIFY(dlg.isVisible());
    // The selection keeps its preset and the result is still 0.
    QCOMPARE(dlg.selection().baud, 6);
    QCOMPARE(dlg.result(), 0);
}

QTEST_MAIN(tst_Configure)
#include "tst_configure.moc"

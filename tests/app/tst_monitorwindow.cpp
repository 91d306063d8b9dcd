/*
 * Checks the monitor's place in the MDI frame: its menu item, opening a bridge through the dialog,
 * a side that cannot be opened, and a tap with logging from the command line. Before each test,
 * init maps three fresh pseudo-terminals as COM1 to COM3. Each test installs a Modal::runner
 * lambda that answers every dialog the frame shows modally. cleanup clears that runner and the
 * port map, so no answer or port carries into the next test.
 */
#include "app/appstate.h"
#include "app/commandline.h"
#include "app/mdiform.h"
#include "app/selectport.h"
#include "app/startup.h"
#include "capture/capturewriter.h"
#include "layout/modal.h"
#include "monitor/monitorcapture.h"
#include "monitor/monitordialog.h"
#include "monitor/monitorrowmodel.h"
#include "monitor/monitorwindow.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"
#include "tests/support/testpty.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QListView>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Item texts in list order, so the offered ports can be joined and compared as one string.
QStringList comboEntries(const QComboBox *c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// The item, the one before it, in the menu bar's Port menu.
std::pair<QAction *, QAction *> monitorItem(QMenuBar *bar) {
    for (QAction *top : bar->actions()) {
        QMenu *m = top->menu();
        if (!m || m->objectName() != u"mnuFile"_s)
            continue;
        const QList<QAction *> items = m->actions();
        // The search starts at index 1 so the item found always has a predecessor to return; if no
        // item matches, a pair of nulls comes back.
        for (int i = 1; i < items.size(); ++i)
            if (items[i]->objectName() == u"mnuPortMonitor"_s)
                return {items[i], items[i - 1]};
    }
    return {nullptr, nullptr};
}

} // namespace

class TestMonitorWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        for (auto &p : ptys) {
            p = std::make_unique<TestPty>();
            QVERIFY(p->ok());
        }
        // Each COM number maps to a pseudo-terminal's slave path; the tests write and read at the
        // other end through ptys[i].
        PortMap::setCurrent({{1, ptys[0]->slave}, {2, ptys[1]->slave}, {3, ptys[2]->slave}});
    }
    void cleanup() {
        // Clears the dialog answerer that a test installed, so later code does not reach a lambda
        // capturing that test's dead locals.
        Modal::runner() = nullptr;
        PortMap::setCurrent({});
        for (auto &p : ptys)
            p.reset();
    }

    // Port/Monitor… in the frame's own Port menu, a port window's and the
    // monitor's: after a separator, without a key.
    void menuItemEverywhere() {
        MDIForm1 frame;
        frame.setFirstActivation([] {});
        const auto check = [&](const char *where) {
            const auto [item, before] = monitorItem(frame.menuBar());
            QVERIFY2(item, where);
            QVERIFY2(before->isSeparator(), where);
            QVERIFY2(item->shortcut().isEmpty(), where);
            QCOMPARE(item->text(), u"&Monitor…"_s);
        };
        check("frame");
        MDIChild1 *w = frame.openPortWindow(3, u"COM3"_s);
        QVERIFY(w);
        // Every check reads the same frame menu bar, each time with a different subwindow active.
        frame.area()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(w->parentWidget()));
        check("port window");
        MonitorConfig c;
        c.portA = 1;
        c.portB = 2;
        MonitorWindow *m = frame.openMonitor(c);
        QVERIFY(m);
        frame.area()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(m->parentWidget()));
        check("monitor");
    }

    // The dialog opens a Bridge; the window shows the rows as text, forwards,
    // copies; the ports it holds are offered neither to Port/Open nor to
    // another monitor.
    void bridgeThroughTheDialog() {
        MDIForm1 frame;
        frame.setFirstActivation([] {});
        frame.show();
        QStringList offered;
        // Monitor dialog: records the ports offered for side A, picks COM2 and COM1 in bridge
        // mode, and accepts only when the dialog reports no problem. Select Port: records its list
        // and cancels. Any other dialog is accepted. The dialog's result is what the frame
        // receives.
        Modal::runner() = [&](QDialog *d) {
            if (auto *m = qobject_cast<MonitorDialog *>(d)) {
                m->waitListed();
                auto *a = m->findChild<QComboBox *>(u"sideA"_s);
                auto *b = m->findChild<QComboBox *>(u"sideB"_s);
                offered << comboEntries(a).join(u',');
                a->setCurrentText(u"COM2"_s);
                b->setCurrentText(u"COM1"_s);
                m->findChild<QRadioButton *>(u"modeBridge"_s)->setChecked(true);
                if (m->problem().isEmpty())
                    m->accept();
                else
                    m->reject();
            } else if (auto *s = qobject_cast<SelectPort *>(d)) {
                s->waitListed();
                offered << comboEntries(s->Port).join(u',');
                s->reject();
            } else {
                d->accept();
            }
            return d->result();
        };
        frame.mnuPortMonitor_Click();
        QCOMPARE(offered, QStringList{u"COM1,COM2,COM3"_s});
        QCOMPARE(frame.monitorWindows().size(), 1);
        MonitorWindow *w = frame.monitorWindows().constFirst();
        QCOMPARE(w->windowTitle(), u"Monitor - COM2 / COM1"_s);
        QCOMPARE(w->session()->config().mode, MonitorConfig::Mode::Bridge);

        // ptys[1] is COM2, side A. Bytes written at its far end reach the bridge, which forwards
        // them to COM1, where ptys[0] reads them; the reply takes the opposite way.
        QVERIFY(ptys[1]->write("AT\r")); // side A's far end
        QCOMPARE(ptys[0]->read(3), QByteArray("AT\r"));
        QVERIFY(ptys[0]->write("OK\r"));
        QCOMPARE(ptys[1]->read(3), QByteArray("OK\r"));
        // One row per forwarded chunk: A's "AT\r" first, then B's "OK\r", with the carriage return
        // shown as <0D>.
        QTRY_COMPARE(w->model()->rowCount(), 2);
        const QString first = w->model()->data(w->model()->index(0), Qt::DisplayRole).toString();
        QVERIFY2(first.endsWith(u" A AT<0D>"_s), qPrintable(first));
        QVERIFY(w->model()
                    ->data(w->model()->index(1), Qt::AccessibleTextRole)
                    .toString()
                    .endsWith(u" B OK<0D>"_s));
        w->copyRows();
        QCOMPARE(QApplication::clipboard()->text(), w->model()->text(0, 1));
        // Rows 0 to 1 become two newline-terminated lines.
        QCOMPARE(QApplication::clipboard()->text().count(u'\n'), 2);

        offered.clear();
        frame.mnuFileOpen_Click();    // Select Port
        frame.mnuPortMonitor_Click(); // another monitor: one port left
        // COM1 and COM2 are held by the open monitor, so both Select Port and a second monitor
        // dialog offer only COM3. The runner's COM2/COM1 choice then fails, and no second window
        // opens.
        QCOMPARE(offered, (QStringList{u"COM3"_s, u"COM3"_s}));
        QCOMPARE(frame.monitorWindows().size(), 1);
    }

    // A side that cannot be opened says why, and no window opens.
    void sideThatCannotOpen() {
        MDIForm1 frame;
        frame.setFirstActivation([] {});
        QStringList messages;
        Modal::runner() = [&](QDialog *d) {
            if (auto *m = qobject_cast<QMessageBox *>(d))
                messages << m->text();
            d->accept();
            return d->result();
        };
        MonitorConfig c;
        c.portA = 1;
        // openMonitor returns null, and exactly one message box, naming the missing port, is
        // shown.
        c.portB = 7; // not in the map
        QVERIFY(!frame.openMonitor(c));
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(u"COM7"_s), qPrintable(messages[0]));
        QVERIFY(frame.monitorWindows().isEmpty());
    }

    // The command line's monitor, and --log in every window it opens, each
    // into a file of its own.
    void commandLineTapWithLog() {
        QTemporaryDir dir;
        // --tap takes two ports as one comma-separated side pair, followed by a plain port that
        // gets its own port window; --log gives the base file name.
        const CommandLine::Request r =
            CommandLine::parse({u"qarvelo"_s, u"--tap"_s, u"COM1,COM2"_s, u"COM3"_s, u"--log"_s,
                                dir.filePath(u"run.log"_s)});
        QVERIFY2(r.action == CommandLine::Action::Run, qPrintable(r.output));
        MDIForm1 frame;
        frame.setFirstActivation([] {});
        Modal::runner() = [](QDialog *d) {
            d->accept();
            return d->result();
        };
        Startup::run(&frame, r);
        QCOMPARE(frame.monitorWindows().size(), 1);
        QCOMPARE(frame.portWindows().size(), 1);
        MonitorWindow *m = frame.monitorWindows().constFirst();
        QCOMPARE(m->session()->config().mode, MonitorConfig::Mode::Tap);
        // Capture starts after the windows open, so it is polled for.
        QTRY_VERIFY(m->capture()->capturing());
        QTRY_VERIFY(frame.portWindows().constFirst()->capture()->capturing());
        QVERIFY(ptys[0]->write("ping"));
        // ptys[0] is COM1, side A of the tap; waiting for 4 bytes read there makes sure the data
        // passed through before capture stops.
        QTRY_COMPARE(m->session()->bytesRead(SideA), qint64(4));
        m->capture()->stop();
        // Waits up to 10 s for every writer to flush, so the file is complete before it is read.
        QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10)));
        // Each window's log gets its port names inserted before the extension: run.log becomes
        // run-COM1-COM2.log for the monitor and run-COM3.log for the port window.
        QFile log(dir.filePath(u"run-COM1-COM2.log"_s));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().endsWith(" A ping\n"));
        QVERIFY(QFile::exists(dir.filePath(u"run-COM3.log"_s)));
    }

private:
    std::unique_ptr<TestPty> ptys[3];
};

QTEST_MAIN(TestMonitorWindow)
#include "tst_monitorwindow.moc"

/*
 * A Qt Test suite that drives the main MDI frame through Port/Open, Help/About, arranging, closing
 * and exit, answering every modal dialog in code instead of by hand. Each test gets a fresh frame
 * from init and an empty port map, then names its own pseudo-terminals or network addresses
 * through PortMap. Modal::runner() holds the function that answers dialogs, installed either by a
 * DialogScript or by a lambda written in the test, and is cleared again before the next test.
 * Checks read the frame's port window list, the App registry, the dialog titles and texts seen,
 * and the bytes arriving at the pseudo-terminals. cleanup destroys the frame and flushes deferred
 * deletions so that windows and open ports never carry over.
 */
#include "app/aboutbox.h"
#include "app/appstate.h"
#include "app/mdiform.h"
#include "app/opendiagnosis.h"
#include "app/selectport.h"
#include "capture/capturewriter.h"
#include "layout/geometry.h"
#include "layout/modal.h"
#include "layout/twips.h"
#include "portconfig/configuredialog.h"
#include "portwin/portsession.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/barrier.h"
#include "tests/support/outcomes.h"
#include "tests/support/testpty.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Answers the program's modal dialogs in place of a person and records what
// was shown.
struct DialogScript {
    // Titles are appended in the order the runner receives dialogs, so a test can check both which
    // dialogs appeared and their sequence.
    QStringList seen;      // window titles, in order
    // One joined entry per Select Port dialog, for example "COM1,COM3,COM12" when three free ports
    // were listed in that order.
    QStringList portLists; // "COM1,COM3" per Select Port shown
    QStringList messages;  // texts of message boxes
    // Runs after the list is recorded; a test replaces it to pick an entry or dismiss the dialog,
    // and the do-nothing default leaves the preselection to be accepted.
    std::function<void(SelectPort *)> onSelectPort = [](SelectPort *) {};
    std::function<void(Configure *)> onConfigure = [](Configure *) {};

    // Constructing a script overwrites the global runner, so only the most recently built script
    // answers dialogs, and only until it is destroyed.
    DialogScript() {
        // Stands in for exec(): the dialog is handled without entering its own event loop, and the
        // returned code is used as exec() would be.
        Modal::runner() = [this](QDialog *d) {
            seen << d->windowTitle();
            if (auto *s = qobject_cast<SelectPort *>(d)) {
                // The entries are filled in only after the probe finishes, so the list is read
                // only once this wait returns.
                s->waitListed();
                QStringList entries;
                for (int i = 0; i < s->Port->count(); ++i)
                    entries << s->Port->itemText(i);
                portLists << entries.join(u',');
                onSelectPort(s);
                // Accepted unless the hook both hid the dialog and marked it closedByTest; that
                // pair is how a test keeps its Cancel, close-box or rejected result from being
                // overridden here.
                if (s->isVisible() || !s->property("closedByTest").toBool())
                    s->accept();
            } else if (auto *c = qobject_cast<Configure *>(d)) {
                onConfigure(c);
                // Configure is accepted unless the hook left it rejected and set "cancelled",
                // which lets a test refuse the settings on purpose.
                if (c->result() == QDialog::Rejected && !c->property("cancelled").toBool())
                    c->accept();
            } else if (auto *m = qobject_cast<QMessageBox *>(d)) {
                messages << m->text();
                m->accept();
            } else {
                // Any other dialog, such as the About box, is simply accepted.
                d->accept();
            }
            return d->result();
        };
    }
    // Clearing the runner ends this script's answers, so a test that then calls Port/Open must
    // install a new one.
    ~DialogScript() { Modal::runner() = nullptr; }
};

// How a test ends the Select Port dialog without choosing.
enum class Dismiss { Cancel, CloseBox, EndedRejected };

// Ways a Port/Open ends without a new window.
enum class OpensNothing { Cancel, EmptyList, PtyTaken, DeviceGone, NetworkRefused };

class tst_Frame : public QObject {
    Q_OBJECT

private:
    // Recreated by init and destroyed by cleanup, so no test sees another test's windows.
    std::unique_ptr<MDIForm1> frame;

    // Sets the hook to pick entry index, runs Port/Open, and returns the window it added; a new
    // window is appended last, so a count that did not grow means nothing opened and nullptr is
    // returned. The hook stays set on the script after the call.
    MDIChild1 *openPort(DialogScript &script, int index = 0) {
        script.onSelectPort = [index](SelectPort *s) { s->Port->setCurrentIndex(index); };
        const int before = int(frame->portWindows().size());
        frame->mnuFileOpen_Click();
        const auto list = frame->portWindows();
        return list.size() > before ? list.last() : nullptr;
    }

private Q_SLOTS:
    void init() {
        // Brings the application globals back to their starting values, which startState checks.
        App::startUp();
        // No ports until a test names its own: the last test's map names ptys that
        // are gone, and whose numbers another process may hold by now.
        PortMap::setCurrent({});
        frame = std::make_unique<MDIForm1>();
        frame->show();
        // The first activation's Port/Open would answer whatever dialog script
        // a test sets up next; use it up here, except where it is the subject.
        if (qstrcmp(QTest::currentTestFunction(), "firstActivationOpensOnce") != 0) {
            // Returns the untouched result, Rejected, for any dialog that the first activation
            // brings up, so it opens nothing.
            Modal::runner() = [](QDialog *d) { return d->result(); };
            frame->Form_Activate();
            Modal::runner() = nullptr;
        }
    }
    void cleanup() {
        frame.reset();
        // Closed windows are removed by deleteLater; flushing here makes them, and the ports they
        // hold, go away before the next test builds its map.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        PortMap::setCurrent({});
    }

    void startState() {
        // The constant is compared exactly, not within a tolerance.
        QCOMPARE(App::dGoldenRatio, 1.6180339887498949);
        QCOMPARE(App::lPortWindowCount, 0);
        QCOMPARE(App::sKeyStrings(1), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ"_s);
        // Fifty copies of 'U'.
        QCOMPARE(App::sKeyStrings(4), QString(50, u'U'));
        // Slots 5 to 12 of the key strings start empty, and all twelve edit strings do too.
        for (int i = 5; i <= 12; ++i)
            QVERIFY(App::sKeyStrings(i).isEmpty());
        for (int i = 1; i <= 12; ++i)
            QVERIFY(App::sEditStrings(i).isEmpty());
    }

    // The load step's rectangle is the outer one, the platform's frame included.
    void frameAtLoad() {
        QCOMPARE(frame->windowTitle(), u"Kelvo Qarvelo"_s);
        // The expected outer rectangle comes from the screen size and the golden ratio, with 15,
        // 15 as the per-pixel factors.
        const QRect expected =
            Geometry::frameRect(frame->screen()->size(), 15, 15, App::dGoldenRatio);
        // QTRY because the window system may apply the geometry some time after show().
        QTRY_COMPARE(frame->frameGeometry(), expected);
        const QMargins m = frame->windowHandle()->frameMargins();
        // The client rectangle is the outer one minus the platform's decoration margins, which
        // proves the load step set the outer size.
        QCOMPARE(frame->geometry(), expected.marginsRemoved(m));
        // Worked case: 728 / 450 is about 1.618, and (800 - 728) / 2 = 36 and (600 - 450) / 2 = 75
        // centre the frame on the screen.
        if (frame->screen()->size() == QSize(800, 600))
            QCOMPARE(frame->frameGeometry(), QRect(36, 75, 728, 450));
    }

    void frameMenus() {
        QStringList titles;
        for (QAction *a : frame->menuBar()->actions())
            titles << a->text();
        // With no port window open, the frame shows only its own two menus.
        QCOMPARE(titles, (QStringList{u"&Port"_s, u"&Help"_s}));
    }

    void firstActivationOpensOnce() {
        TestPty pty;
        PortMap::setCurrent({{1, pty.slave}});
        DialogScript script;
        // The single Select Port is refused, so the test can count how many times the dialog was
        // asked for.
        script.onSelectPort = [](SelectPort *s) { s->reject(); };
        QEvent activate(QEvent::WindowActivate);
        // Two activations arrive back to back, before the first one's deferred work has run.
        QCoreApplication::sendEvent(frame.get(), &activate);
        QCoreApplication::sendEvent(frame.get(), &activate);
        // Waits until the frame has dealt with its first activation.
        QTRY_VERIFY(!frame->firstActivatePending());
        // Each activation's look comes through the event loop: once a call
        // posted after them has run, every one of them has had its turn.
        QVERIFY(barrier::roundTrip(frame.get()));
        // Despite two activations, Select Port was shown just once.
        QCOMPARE(script.seen, QStringList{u"Select Port"_s});
        // A later activation, after the first one is done, must not ask again.
        QCoreApplication::sendEvent(frame.get(), &activate);
        QVERIFY(barrier::roundTrip(frame.get()));
        QCOMPARE(script.seen.size(), 1);
        QVERIFY(frame->portWindows().isEmpty()); // cancelled: the frame stays empty
    }

    void aboutKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("closes");
        // Return closes the About box; Escape must leave it open.
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
        QTest::newRow("Esc does nothing") << int(Qt::Key_Escape) << int(Qt::NoModifier) << false;
    }
    void aboutKeys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, closes);
        bool closedByKey = false;
        QPoint pos, expected;
        // The dialog is really shown and activated so the key goes through normal event delivery;
        // the position is recorded before any key is pressed.
        Modal::runner() = [&](QDialog *d) -> int {
            pos = d->pos();
            // The frame's decoration size is added to the dialog's client size so that placement
            // works on the dialog's outer size, as it does for the frame.
            const QSize decoration = frame->frameGeometry().size() - frame->geometry().size();
            expected = Geometry::placeDialog(frame->frameGeometry(), d->size() + decoration, 15, 15)
                           .topLeft();
            d->show();
            d->activateWindow();
            // -1 ends the dialog as failed when the window system never activated it.
            if (!QTest::qWaitForWindowActive(d))
                return -1;
            QTest::keyClick(d, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            // Hidden after the key press means the key closed the box.
            closedByKey = !d->isVisible();
            // Ends the box in either case, so Escape's row does not leave it waiting.
            d->done(QDialog::Accepted);
            return d->result();
        };
        frame->mnuHelpAbout_Click();
        Modal::runner() = nullptr;
        QCOMPARE(closedByKey, closes);
        QCOMPARE(pos, expected);
    }

    void aboutOkHasAltO() {
        AboutBox box;
        // OK answers to Alt+O and is the default button, so Return presses it.
        QCOMPARE(box.OKButton->shortcut(), QKeySequence(Qt::ALT | Qt::Key_O));
        QVERIFY(box.OKButton->isDefault());
    }

    void probeListsFreePorts() {
        TestPty p1, p2, p3, p12;
        PortMap::setCurrent({{1, p1.slave}, {2, p2.slave}, {3, p3.slave}, {12, p12.slave}});
        // Holding COM2 open here means the probe must leave it out of the list.
        SerialComm holder; // COM2 is in use elsewhere
        QVERIFY(holder.setCommPort(2));
        QVERIFY(holder.setPortOpen(true));

        DialogScript script;
        int preselected = -2;
        script.onSelectPort = [&](SelectPort *s) {
            // Records which entry the dialog preselects before the hook changes anything.
            preselected = s->selectedIndex();
            QCOMPARE(s->portNumber(2), 12); // carried by the entry, not read from its text
            // Index 2 is COM12, the third of the listed COM1, COM3, COM12.
            s->Port->setCurrentIndex(2);    // COM12
        };
        frame->mnuFileOpen_Click();
        QCOMPARE(script.portLists, QStringList{u"COM1,COM3,COM12"_s});
        QCOMPARE(preselected, 0);
        QCOMPARE(frame->portWindows().size(), 1);
        MDIChild1 *w = frame->portWindows().first();
        QCOMPARE(w->comm()->CommPort(), 12);
        QVERIFY(w->comm()->PortOpen());
        // The title holds the port, then the default speed, parity, data bits and stop bits.
        QCOMPARE(w->windowTitle(), u"COM12   9600, None, 8, 1"_s);
        // A port that opened goes on to its Configure dialog, named after that port.
        QCOMPARE(script.seen, (QStringList{u"Select Port"_s, u"Configure COM12"_s}));
    }

    void cancelAndCloseBoxChooseNothing_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("indexLeft");
        QTest::newRow("Cancel after changing the selection") << int(Dismiss::Cancel) << -1;
        QTest::newRow("close box") << int(Dismiss::CloseBox) << -1;
        // Ended rejected with a port still selected: the result decides, not the list.
        QTest::newRow("rejected, selection kept") << int(Dismiss::EndedRejected) << 1;
    }
    void cancelAndCloseBoxChooseNothing() {
        QFETCH(int, how);
        QFETCH(int, indexLeft);
        TestPty p1, p2;
        PortMap::setCurrent({{1, p1.slave}, {2, p2.slave}});
        DialogScript script;
        int result = -2;
        script.onSelectPort = [&](SelectPort *s) {
            // The selection is moved first, so the test can see whether dismissing clears it
            // again.
            s->Port->setCurrentIndex(1);
            switch (Dismiss(how)) {
            case Dismiss::CloseBox:
                s->show();
                s->close();
                break;
            case Dismiss::Cancel:
                s->CancelButton->click();
                break;
            case Dismiss::EndedRejected:
                s->done(QDialog::Rejected);
                break;
            }
            // Tells DialogScript not to accept the dialog after the hook has dismissed it.
            s->setProperty("closedByTest", true);
            result = s->selectedIndex();
        };
        frame->mnuFileOpen_Click();
        QCOMPARE(result, indexLeft);
        QVERIFY(frame->portWindows().isEmpty());
        // The registry count shows that no slot was taken.
        QCOMPARE(App::lPortWindowCount, 0);
    }

    void openPortIsNotOfferedUntilClosed() {
        TestPty p1, p2;
        PortMap::setCurrent({{1, p1.slave}, {2, p2.slave}});
        DialogScript script;
        MDIChild1 *first = openPort(script);
        QVERIFY(first);
        // The second Port/Open offers only COM2, because COM1 is held by the first window.
        openPort(script);
        QCOMPARE(script.portLists, (QStringList{u"COM1,COM2"_s, u"COM2"_s}));
        // Closing the subwindow deletes the port window with it, once deferred deletions run.
        first->parentWidget()->close(); // the MDI subwindow
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Refused, so that only the list offered after the close is observed.
        script.onSelectPort = [](SelectPort *s) { s->reject(); };
        frame->mnuFileOpen_Click();
        QCOMPARE(script.portLists.last(), u"COM1"_s);
    }

    void registrySlotsAreNeverReused() {
        TestPty p1;
        PortMap::setCurrent({{1, p1.slave}});
        DialogScript script;
        // Each round opens COM1 and closes it again, so COM1 stays free but a registry slot is
        // used each time.
        for (int i = 0; i < 3; ++i) {
            MDIChild1 *w = openPort(script);
            QVERIFY(w);
            // Window i is stored in slot i, appended after the earlier, now empty, slots.
            QCOMPARE(App::PortWindows.at(i).data(), w);
            w->parentWidget()->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // The slot holds a guarded pointer that becomes null when its window is deleted.
            QVERIFY(App::PortWindows.at(i).isNull()); // no dangling pointer
        }
        // The fourth window goes into a new slot 3, not into any of the three empty ones.
        MDIChild1 *fourth = openPort(script);
        QCOMPARE(App::lPortWindowCount, 4);
        QCOMPARE(App::PortWindows.size(), 4);
        QCOMPARE(App::PortWindows.at(3).data(), fourth);
    }

    void portTakenBetweenProbeAndOpen() {
        TestPty p1;
        PortMap::setCurrent({{1, p1.slave}});
        DialogScript script;
        SerialComm thief;
        // The port is taken after the probe listed it and before the frame opens it.
        script.onSelectPort = [&](SelectPort *) {
            (void)thief.setCommPort(1);
            (void)thief.setPortOpen(true);
        };
        frame->mnuFileOpen_Click();
        // value(0) is also null when the list has no slot 0; the count check below shows that a
        // slot was taken and then emptied.
        QVERIFY(App::PortWindows.value(0).isNull()); // gone at once, not on a later event
        QVERIFY(frame->portWindows().isEmpty());     // no window pretending to work
        QCOMPARE(script.messages.size(), 1);
        QVERIFY(script.messages.first().contains(u"COM1"_s));
        // The message names both the COM number and the device path it maps to.
        QVERIFY(script.messages.first().contains(p1.slave));
        QVERIFY(!script.seen.contains(u"Configure COM1"_s));
        // The failed attempt still used up a registry slot.
        QCOMPARE(App::lPortWindowCount, 1);
    }

    // No port window ever shows for a port that did not open, and the box that
    // says why is centred on the frame by the dialog rule at its real size.
    void openFailureShowsNoWindowAndCentresItsBox() {
        TestPty p1;
        PortMap::setCurrent({{1, p1.slave}});
        SerialComm thief;
        // Counts Show events of every MDI subwindow in the application; returning false lets each
        // event go on as usual.
        struct ShowSpy : QObject {
            int shown = 0;
            bool eventFilter(QObject *o, QEvent *e) override {
                if (e->type() == QEvent::Show && qobject_cast<QMdiSubWindow *>(o))
                    ++shown;
                return false;
            }
        } spy;
        qApp->installEventFilter(&spy);
        QRect boxAt, wanted;
        Modal::runner() = [&](QDialog *d) {
            if (auto *s = qobject_cast<SelectPort *>(d)) {
                s->waitListed();
                (void)thief.setCommPort(1);
                (void)thief.setPortOpen(true);
                s->accept();
            } else if (auto *m = qobject_cast<QMessageBox *>(d)) {
                // Shown so that frameGeometry reports the box's real size, decoration included.
                m->show();
                boxAt = m->frameGeometry();
                // The rule's factors come from Twips here, rather than the fixed 15, 15 used for
                // the About box.
                wanted = Geometry::placeDialog(frame->frameGeometry(), boxAt.size(),
                                               Twips::perPixelX(), Twips::perPixelY());
                m->accept();
            }
            return d->result();
        };
        frame->mnuFileOpen_Click();
        qApp->removeEventFilter(&spy);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(frame->portWindows().isEmpty());
        // No subwindow was shown even briefly during the failed open.
        QCOMPARE(spy.shown, 0);
        QVERIFY(boxAt.isValid());
        QCOMPARE(boxAt, wanted);
    }

    // A network port answers later: Port/Open waits for it, then shows the cause
    // like any other failure, and no window.
    void networkPortThatWillNotConnectNamesWhy() {
        QTcpServer probe;
        // Port 0 makes the system choose a free port; closing right after leaves that port with no
        // listener, so a connection is refused.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QString address = u"rfc2217://127.0.0.1:%1"_s.arg(probe.serverPort());
        probe.close(); // nobody listens there now
        // COM5 maps to a network address instead of a device path.
        PortMap::setCurrent({{5, address}});
        DialogScript script;
        frame->mnuFileOpen_Click();
        // The window made for the attempt is removed by deferred deletion; flushing lets the
        // empty-list check see that.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(frame->portWindows().isEmpty());
        QCOMPARE(script.messages.size(), 1);
        const QString text = script.messages.first();
        // The message names the port and address, states the refusal, and says what to check.
        QVERIFY2(text.contains(u"COM5 (%1) could not be opened"_s.arg(address)), qPrintable(text));
        QVERIFY2(text.contains(u"connection refused"_s), qPrintable(text));
        QVERIFY2(text.contains(u"server runs"_s), qPrintable(text));
        QVERIFY(!script.seen.contains(u"Configure COM5"_s));
    }

    void failedOpenLeavesTheKeysWhereTheyWere_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("cancelled") << int(OpensNothing::Cancel);
        QTest::newRow("empty list") << int(OpensNothing::EmptyList);
        QTest::newRow("pty taken after the probe") << int(OpensNothing::PtyTaken);
        QTest::newRow("device gone after the probe") << int(OpensNothing::DeviceGone);
        QTest::newRow("network port refused") << int(OpensNothing::NetworkRefused);
    }
    // Two windows, COM2 active: a Port/Open that opens nothing leaves COM2
    // active with the keyboard, and the next key goes out on COM2 alone.
    void failedOpenLeavesTheKeysWhereTheyWere() {
        QFETCH(int, how);
        TestPty p1, p2;
        // Held by pointer so that DeviceGone can destroy this pty while the dialog is up.
        auto p3 = std::make_unique<TestPty>();
        QMap<int, QString> map{{1, p1.slave}, {2, p2.slave}};
        // The listening server lives only in this block, so by the time COM3 is opened nobody
        // listens at its address.
        if (OpensNothing(how) == OpensNothing::NetworkRefused) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            map.insert(3, u"rfc2217://127.0.0.1:%1"_s.arg(probe.serverPort()));
        } else if (OpensNothing(how) != OpensNothing::EmptyList) {
            map.insert(3, p3->slave);
        }
        PortMap::setCurrent(map);
        MDIChild1 *com2 = nullptr;
        {
            DialogScript script;
            QVERIFY(openPort(script));
            // Entry 0 is COM2 now, as COM1 is held by the first window; this becomes the active
            // window.
            com2 = openPort(script);
            QVERIFY(com2);
        }
        frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame.get()));
        QCOMPARE(frame->activePortWindow(), com2);

        // The dialogs are shown and take the activation from the frame, as on
        // a desktop, then answered.
        SerialComm thief;
        QStringList offered, seen;
        // Each dialog is shown and activated, taking the activation from the frame, before it is
        // answered.
        Modal::runner() = [&](QDialog *d) {
            seen << d->windowTitle();
            d->show();
            d->activateWindow();
            if (!QTest::qWaitForWindowActive(d))
                return -1;
            if (auto *s = qobject_cast<SelectPort *>(d)) {
                // Ends the dialog as failed if the list never arrived.
                if (!s->waitListed()) // the probe runs off the GUI thread
                    return -1;
                for (int i = 0; i < s->Port->count(); ++i)
                    offered << s->Port->itemText(i);
                switch (OpensNothing(how)) {
                case OpensNothing::Cancel:
                    s->CancelButton->click();
                    break;
                case OpensNothing::PtyTaken:
                    (void)thief.setCommPort(3);
                    (void)thief.setPortOpen(true);
                    break;
                case OpensNothing::DeviceGone:
                    // Deletes the pty after the probe listed it, so its device no longer exists at
                    // open time.
                    p3.reset();
                    break;
                default:
                    break;
                }
                // A dialog that the Cancel button already closed is not confirmed.
                if (s->isVisible())
                    s->OKButton->click();
            } else {
                d->accept(); // OK on the message
            }
            return d->result();
        };
        frame->mnuFileOpen_Click();
        Modal::runner() = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Only COM3 is free to offer; with the empty list nothing is.
        QCOMPARE(offered, OpensNothing(how) == OpensNothing::EmptyList ? QStringList()
                                                                       : QStringList{u"COM3"_s});
        // Every case other than Cancel and EmptyList tries to open COM3 and fails, which brings up
        // the box titled Port/Open.
        const bool refused = OpensNothing(how) != OpensNothing::Cancel &&
                             OpensNothing(how) != OpensNothing::EmptyList;
        QCOMPARE(seen.contains(u"Port/Open"_s), refused);
        // The two windows from before are all that remain.
        QCOMPARE(frame->portWindows().size(), 2);

        QVERIFY(QTest::qWaitForWindowActive(frame.get()));
        QCOMPARE(frame->activePortWindow(), com2);
        // Focus must be inside COM2's window, not just on the frame.
        QWidget *focus = QApplication::focusWidget();
        QVERIFY2(focus == com2 || com2->isAncestorOf(focus),
                 focus ? focus->metaObject()->className() : "no focus widget");
        // The key goes to the frame's window and reaches the port window through keyboard focus.
        QTest::keyClick(frame->windowHandle(), Qt::Key_2, Qt::NoModifier, 0);
        QCOMPARE(p2.read(1), QByteArray("2"));
        // The key reached only COM2.
        QCOMPARE(p1.read(0, 200), QByteArray());
    }

    void outsideTextIsShownAsWritten_data() {
        // true feeds the name through a server's reply; false through the name of a process
        // holding the port.
        QTest::addColumn<bool>("server"); // else a process holding the port
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("process <h1>") << false << QByteArray("<h1>EVIL</h1>");
        QTest::newRow("process bold and entity") << false << QByteArray("<b>x</b>&amp;");
        QTest::newRow("process name with a newline") << false << QByteArray("a\n<i>b</i>");
        QTest::newRow("server <h1>") << true << QByteArray("<h1>EVIL</h1>");
        QTest::newRow("server red text") << true << QByteArray("<font color=red>busy</font>");
    }
    // Names of other programs and a server's words reach the open-failure box
    // as they were written: never read as markup.
    void outsideTextIsShownAsWritten() {
        QFETCH(bool, server);
        QFETCH(QByteArray, name);
        TestPty p1;
        QTcpServer talker; // says its piece and hangs up, as a busy server does
        // Each connection is answered with the name and CRLF and then closed.
        connect(&talker, &QTcpServer::newConnection, &talker, [&] {
            QTcpSocket *c = talker.nextPendingConnection();
            c->write(name + "\r\n");
            c->disconnectFromHost();
        });
        QVERIFY(talker.listen(QHostAddress::LocalHost, 0));
        PortMap::setCurrent(
            {{1, server ? u"rfc2217://127.0.0.1:%1"_s.arg(talker.serverPort()) : p1.slave}});
        pid_t holder = -1;
        // Kills and reaps the forked holder however the test ends, so no child outlives it.
        auto endHolder = qScopeGuard([&] {
            if (holder > 0) {
                ::kill(holder, SIGKILL);
                ::waitpid(holder, nullptr, 0);
            }
        });
        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        Modal::runner() = [&](QDialog *d) {
            auto *s = qobject_cast<SelectPort *>(d);
            if (s && !s->waitListed()) // COM1 is chosen from the list once it is in
                return -1;
            if (s && !server) {
                // Taken after the probe by a program of that name.
                int ready[2];
                if (::pipe(ready) != 0)
                    return -1;
                const QByteArray dev = p1.slave.toLocal8Bit();
                // The child runs only the lines below up to _exit and never returns into the test.
                holder = ::fork();
                if (holder == 0) {
                    ::prctl(PR_SET_NAME, name.constData());
                    const int fd = ::open(dev.constData(), O_RDWR | O_NOCTTY);
                    ::ioctl(fd, TIOCEXCL);
                    const char ok = fd >= 0 ? '1' : '0';
                    (void)!::write(ready[1], &ok, 1);
                    ::pause();
                    ::_exit(0);
                }
                ::close(ready[1]);
                char ok = 0;
                (void)!::read(ready[0], &ok, 1);
                ::close(ready[0]);
                if (ok != '1')
                    return -1;
            }
            // Only a message box has a child of this name, so the Select Port dialog leaves shown
            // empty.
            if (auto *label = d->findChild<QLabel *>(u"qt_msgbox_label"_s)) {
                format = label->textFormat();
                shown = label->text();
            }
            d->accept();
            return d->result();
        };
        frame->mnuFileOpen_Click();
        Modal::runner() = nullptr;
        QVERIFY2(!shown.isEmpty(), "no message box");
        // The label must be plain text, so tags and entities show literally.
        QCOMPARE(format, Qt::PlainText);
        QVERIFY2(shown.contains(QString::fromLocal8Bit(name)), qPrintable(shown));
        QVERIFY(frame->portWindows().isEmpty());
    }

    void exitClosesEveryWindowAndReleasesPorts() {
        TestPty p1, p2;
        PortMap::setCurrent({{1, p1.slave}, {2, p2.slave}});
        DialogScript script;
        // Guarded pointers become null once the windows are deleted, which the end of the test
        // checks.
        QPointer<MDIChild1> a = openPort(script);
        QPointer<MDIChild1> b = openPort(script);
        QVERIFY(a && b);
        // Captures going on at exit end with what was received: the raw file
        // whole, the log's unfinished line (a prompt) written out.
        QTemporaryDir dir;
        const QString raw = dir.filePath(u"a.bin"_s), log = dir.filePath(u"b.log"_s);
        a->capture()->start(raw, CaptureWriter::Format::Raw);
        b->capture()->start(log, CaptureWriter::Format::Log);
        // The length is given because the data ends in byte 0xFF, after the CR LF.
        QVERIFY(p1.write(QByteArray("boot\r\n\xff", 7)) && p2.write("login: "));
        // Received bytes that are not plain text appear in the history in angle brackets, as <FF>
        // and <20> for the trailing space.
        QTRY_VERIFY(a->state().sRxHistory.endsWith(u"<FF>"_s));
        QTRY_VERIFY(b->state().sRxHistory.endsWith(u"login:<20>"_s));
        QMenu *portMenu = b->menus().first();
        QAction *exit = portMenu->findChild<QAction *>(u"mnuFileExit"_s);
        // Triggered from the event loop once exec() below is running, since Exit ends that loop.
        QTimer::singleShot(0, exit, &QAction::trigger);
        // After 10 seconds the loop ends with 99, so a hang fails the compare instead of stopping
        // the run.
        QTimer guard; // ends with the test, so it cannot stop a later one
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
        guard.start(10000);
        QCOMPARE(QCoreApplication::exec(), 0); // the program ends, with status 0
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Waits up to 10 seconds for the capture writers to finish writing their files.
        QVERIFY(CaptureWriter::finishAll(std::chrono::seconds(10))); // as main() does
        QVERIFY(a.isNull() && b.isNull());
        QVERIFY(!frame->isVisible());
        QFile rawFile(raw), logFile(log);
        QVERIFY(rawFile.open(QIODevice::ReadOnly) && logFile.open(QIODevice::ReadOnly));
        // All seven bytes reached the raw file, including the unterminated 0xFF.
        QCOMPARE(rawFile.readAll(), QByteArray("boot\r\n\xff", 7));
        const QByteArray logText = logFile.readAll();
        // The prompt that was never ended by a newline was still written out as a log line.
        QVERIFY2(logText.endsWith(" RX login: \n"), logText.constData());
        // Opening both ports again proves that exit released them.
        for (int port : {1, 2}) {
            SerialComm again;
            QVERIFY(again.setCommPort(port));
            QVERIFY2(again.setPortOpen(true), qPrintable(again.lastError().message));
        }
    }

    void activeWindowMenusReplaceTheFrames() {
        TestPty p1;
        PortMap::setCurrent({{1, p1.slave}});
        DialogScript script;
        MDIChild1 *w = openPort(script);
        QVERIFY(w);
        // Making the subwindow active puts the port window's menus on the frame's menu bar.
        frame->area()->setActiveSubWindow(qobject_cast<QMdiSubWindow *>(w->parentWidget()));
        QStringList titles;
        for (QAction *a : frame->menuBar()->actions())
            titles << a->text();
        QCOMPARE(titles, (QStringList{u"&Port"_s, u"&Window"_s, u"&Options"_s, u"&Help"_s}));
        w->parentWidget()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        titles.clear();
        for (QAction *a : frame->menuBar()->actions())
            titles << a->text();
        // Once the last port window is gone the frame's own menus come back.
        QCOMPARE(titles, (QStringList{u"&Port"_s, u"&Help"_s}));
    }

    void tiling_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("tile horizontal") << 1;
        QTest::newRow("tile vertical") << 2;
    }
    void tiling() {
        QFETCH(int, mode);
        // Two windows: more would go below the port window's minimum size.
        TestPty p1, p2;
        PortMap::setCurrent({{1, p1.slave}, {2, p2.slave}});
        DialogScript script;
        for (int i = 0; i < 2; ++i)
            QVERIFY(openPort(script));
        // Mode 1 tiles horizontally and mode 2 vertically, matching the Geometry function chosen
        // below.
        frame->arrange(mode);
        const QRect area = frame->area()->viewport()->rect();
        // The tiling rule is given this floor, so two tiles never shrink below it.
        const QSize minimum(400, 165); // a port window's smallest size, at 96 DPI
        const QVector<QRect> expected = mode == 1 ? Geometry::tileHorizontal(area, 2, minimum)
                                                  : Geometry::tileVertical(area, 2, minimum);
        const auto windows = frame->portWindows();
        for (int i = 0; i < 2; ++i)
            QCOMPARE(windows[i]->parentWidget()->geometry(), expected[i]);
    }

    void arrangeKeepsTitleBarsInside_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("cascade") << 0;
        QTest::newRow("tile horizontal") << 1;
        QTest::newRow("tile vertical") << 2;
    }
    // More windows than fit at their minimum size: after the arrange command
    // every title bar, close box included, is inside the frame's area.
    void arrangeKeepsTitleBarsInside() {
        QFETCH(int, mode);
        std::vector<std::unique_ptr<TestPty>> ptys;
        QMap<int, QString> map;
        // Nine ptys mapped as COM1 to COM9, more windows than fit at their minimum size.
        for (int n = 1; n <= 9; ++n) {
            ptys.push_back(std::make_unique<TestPty>());
            map.insert(n, ptys.back()->slave);
        }
        PortMap::setCurrent(map);
        DialogScript script;
        // Each openPort picks entry 0, the lowest COM number still free.
        for (int i = 0; i < 9; ++i)
            QVERIFY(openPort(script));
        QCoreApplication::processEvents(); // the frame's layout settles first
        frame->arrange(mode);
        QCoreApplication::processEvents();
        const QRect area = frame->area()->viewport()->rect();
        for (MDIChild1 *w : frame->portWindows()) {
            const QRect r = w->parentWidget()->geometry();
            // The title bar's height is the port window's offset inside its subwindow, so the
            // rectangle covers the bar with its buttons.
            const QRect titleBar(r.topLeft(),
                                 QSize(r.width(), w->mapTo(w->parentWidget(), QPoint()).y()));
            // On failure the message gives the window title, its rectangle and the area size.
            QVERIFY2(area.contains(titleBar), qPrintable(QStringLiteral("%1: %2,%3 %4x%5 in %6x%7")
                                                             .arg(w->windowTitle())
                                                             .arg(r.x())
                                                             .arg(r.y())
                                                             .arg(r.width())
                                                             .arg(r.height())
                                                             .arg(area.width())
                                                             .arg(area.height())));
        }
    }

    void diagnosisNamesTheCause_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("mustContain");
        // Each kind of failure has its own hint: a group command, the holding process, or plugging
        // the device back in.
        QTest::newRow("permission names the group")
            << int(SerialErrorKind::PermissionDenied) << QString() << u"usermod -aG"_s;
        QTest::newRow("busy names the holder")
            << int(SerialErrorKind::Busy) << u"picocom (pid 42)"_s << u"picocom (pid 42)"_s;
        QTest::newRow("gone says plug it in")
            << int(SerialErrorKind::NotFound) << QString() << u"Plug it in"_s;
    }
    void diagnosisNamesTheCause() {
        QFETCH(int, kind);
        QFETCH(QString, holder);
        QFETCH(QString, mustContain);
        SerialError err;
        err.kind = SerialErrorKind(kind);
        err.device = u"/dev/ttyUSB7"_s;
        err.message = u"the reason"_s;
        err.holder = holder;
        // Builds the text from the port name and the error alone, without opening anything.
        const QString text = describeOpenFailure(u"COM3"_s, err);
        QVERIFY2(text.contains(u"COM3 (/dev/ttyUSB7)"_s), qPrintable(text));
        QVERIFY2(text.contains(u"the reason"_s), qPrintable(text));
        QVERIFY2(text.contains(mustContain), qPrintable(text));
    }
};

// Creates the QApplication and runs each private slot as a test, with init and cleanup around
// every one.
QTEST_MAIN(tst_Frame)
#include "tst_frame.moc"

// Big strings through SendString go out whole and byte-exact, also past the
// output queue's bound, and the window keeps handling events while the line
// drains them; Repeat against a line that takes nothing waits without ticking.
#include "app/mdiform.h"
#include "portwin/displaybox.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

class tst_BigSend : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void oneMebibyteSentWhole() {
        TestPty pty;
        QVERIFY(pty.ok());
        PortMap::setCurrent({{1, pty.slave}});
        MDIForm1 frame;
        auto *w = new MDIChild1(&frame);
        w->setWindowTitle(u"COM1"_s);
        QVERIFY2(w->OpenPort(1), qPrintable(w->openError().message));

        QByteArray text(1 << 20, Qt::Uninitialized);
        QRandomGenerator rng(4711);
        rng.fillRange(reinterpret_cast<quint32 *>(text.data()), text.size() / 4);
        w->SendString(text);
        QCOMPARE(w->comm()->outputRefused(), quint64(0));
        QCOMPARE(w->state().sLastSent, text);
        QVERIFY(w->state().sTxHistory.size() <= DisplayText::kHistoryLimit);

        // Nobody reads the master yet, so the line cannot have taken it all:
        // a timer posted now still fires while the rest waits.
        bool fired = false;
        qsizetype pendingWhenFired = -1;
        QTimer::singleShot(0, this, [&] {
            fired = true;
            pendingWhenFired = w->comm()->outputQueued();
        });
        QTRY_VERIFY(fired);
        QVERIFY2(pendingWhenFired > 0, "the send drained before the event loop ran");

        const QByteArray got = pty.read(text.size(), 120000);
        QCOMPARE(got.size(), text.size());
        QVERIFY2(got == text, "bytes changed on the way");
        QTRY_COMPARE(w->comm()->outputQueued(), qsizetype(0));
        QCOMPARE(pty.read(), QByteArray()); // and nothing more
        delete w;
    }

    // More than the whole output queue holds, against a reader that stops and
    // goes on: the rest waits in the window and is fed in as the queue drains.
    void moreThanTheQueueHoldsGoesOutWhole() {
        TestPty pty;
        QVERIFY(pty.ok());
        PortMap::setCurrent({{1, pty.slave}});
        MDIForm1 frame;
        auto *w = new MDIChild1(&frame);
        w->setWindowTitle(u"COM1"_s);
        QVERIFY2(w->OpenPort(1), qPrintable(w->openError().message));

        QByteArray text(5'049'991, Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = char('!' + (i * 7 + i / 4099) % 90); // shows as itself, never periodic
        text += "TAILMARK";
        w->show();
        QTRY_VERIFY(w->state().nTxVisible > 0);
        const qint64 rssBefore = testproc::rssKiB();
        w->SendString(text);
        QCOMPARE(w->comm()->outputRefused(), quint64(0));
        QCOMPARE(w->state().sLastSent, text);
        const qsizetype queued = text.size() - w->sendBacklog();
        QVERIFY2(w->sendBacklog() > 0, "the queue cannot hold it all");
        QVERIFY(queued <= SerialComm::kOutputQueueLimit);
        // The echo shows what entered the queue, not yet the tail.
        QVERIFY(w->transmitBox()->text().endsWith(
            DisplayText::toDisplay(QByteArrayView(text).sliced(queued - 8, 8))));
        QVERIFY(!w->transmitBox()->text().endsWith(u"TAILMARK"_s));

        int ticks = 0; // the UI's own events keep coming throughout
        QTimer ui;
        connect(&ui, &QTimer::timeout, this, [&] { ++ticks; });
        ui.start(0);
        QByteArray got;
        int pauses = 0;
        while (got.size() < text.size()) {
            // Read a bit over a mebibyte, then stop reading for a while.
            got +=
                pty.read(std::min(got.size() + (1 << 20) + 4321, text.size()) - got.size(), 120000);
            const int ticksBefore = ticks;
            const qsizetype backlog = w->sendBacklog();
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            ++pauses;
            QVERIFY2(ticks > ticksBefore, "events handled while the reader pauses");
            QVERIFY(w->sendBacklog() <= backlog);
            QVERIFY(w->comm()->outputQueued() <= SerialComm::kOutputQueueLimit);
        }
        QVERIFY(pauses >= 4);
        QCOMPARE(got.size(), text.size());
        QVERIFY2(got == text, "bytes changed, lost or reordered on the way");
        QCOMPARE(w->sendBacklog(), qsizetype(0));
        QVERIFY(w->transmitBox()->text().endsWith(u"TAILMARK"_s));
        ActivityRow light;
        light.step(text.size());
        QCOMPARE(w->state().txLight.n, light.n); // stepped once per byte sent
        QCOMPARE(w->comm()->outputRefused(), quint64(0));
        QCOMPARE(pty.read(), QByteArray()); // and nothing more
        // What waited was the text itself, not copies of it.
        QVERIFY2(testproc::rssKiB() - rssBefore < 64 * 1024, "memory bounded by the text");
        delete w;
    }

    // Repeat against a reader that has stopped: once the line is full nothing
    // ticks; reading again wakes Repeat through the queue running empty.
    void repeatSleepsWhileTheLineIsFull() {
        TestPty pty;
        QVERIFY(pty.ok());
        PortMap::setCurrent({{1, pty.slave}});
        MDIForm1 frame;
        auto *w = new MDIChild1(&frame);
        w->setWindowTitle(u"COM1"_s);
        QVERIFY2(w->OpenPort(1), qPrintable(w->openError().message));
        const QByteArray text(1000, 'R');
        w->SendString(text);
        w->action("Repeat")->trigger();
        QVERIFY(w->timerRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!w->timerRunning(), 60000); // the pty's buffer filled up
        const qsizetype waiting = w->comm()->outputQueued();
        QVERIFY(waiting > 0);
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QVERIFY2(!w->timerRunning(), "still asleep");
        QCOMPARE(w->comm()->outputQueued(), waiting);

        QByteArray got = pty.read(1, 60000); // what the pty held
        const qsizetype held = got.size();
        QVERIFY(held > 0);
        got += pty.read(3 * text.size(), 60000); // Repeat woke and goes on
        QVERIFY(got.size() >= held + 3 * text.size());
        QCOMPARE(got, QByteArray(got.size(), 'R'));
        QCOMPARE(w->comm()->outputRefused(), quint64(0));
        w->action("Repeat")->trigger();
        delete w;
    }
};

QTEST_MAIN(tst_BigSend)
#include "tst_bigsend.moc"

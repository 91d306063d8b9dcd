// A port window on a network port, through the real ser2net to a pty the test
// holds: the window waits for the server's answers, captions what it confirmed,
// shows an unacknowledged DTR/RTS as unknown, says so when the server dies and
// dials again until it is back.
#include "tests/portwin/portwindowfixture.h"
#include "tests/support/rfc2217peer.h"
#include "tests/support/ser2net.h"

#include "portconfig/configuredialog.h"

#include <QAccessible>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace fixture;
using namespace Qt::StringLiterals;

namespace {

// Answers the next Configure with what `choose` picks, and every message box
// with OK, noting its text in `messages`.
void answerConfigure(QStringList &messages, const std::function<void(Configure *)> &choose) {
    Modal::runner() = [&messages, choose](QDialog *d) {
        if (auto *box = qobject_cast<QMessageBox *>(d)) {
            messages << box->text();
            return int(QMessageBox::Ok);
        }
        auto *c = qobject_cast<Configure *>(d);
        if (!c)
            return int(QDialog::Rejected);
        c->show();
        choose(c);
        c->OKButton->click();
        return c->result();
    };
}

} // namespace

class tst_NetworkWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { Modal::runner() = nullptr; }
    void usedLikeALocalPort();
    void captionShowsOnlyWhatTheServerRuns();
};

void tst_NetworkWindow::usedLikeALocalPort() {
    if (Ser2net::program().isEmpty())
        QFAIL("ser2net is not installed (scripts/deps.sh installs it)");
    Pty pty;
    QVERIFY(pty.ok());
    Ser2net server;
    QString why;
    QVERIFY2(server.start(pty.slave, &why), qPrintable(why));
    PortMap::setCurrent({{2, u"rfc2217://127.0.0.1:%1"_s.arg(server.port())}});

    Frame f;
    bool opened = false;
    MDIChild1 *w = f.open(2, {}, &opened);
    QVERIFY2(opened, qPrintable(w->openError().message));

    QStringList messages;
    answerConfigure(messages, [](Configure *c) {
        c->BaudRate->setCurrentIndex(c->BaudRate->findText(u"115200"_s));
        c->StopBits->setCurrentIndex(c->StopBits->findText(u"2"_s));
    });
    w->mnuFileConfigure_Click();
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(u'\n')));
    QCOMPARE(w->windowTitle(), u"COM2   115200, None, 8, 2"_s);
    const termios t = pty.settings();
    QCOMPARE(::cfgetospeed(&t), speed_t(B115200));
    QVERIFY(t.c_cflag & CSTOPB);

    QTest::keyClicks(w, u"Hi"_s);
    QTRY_COMPARE(pty.read(), QByteArray("Hi"));
    QVERIFY(pty.write("from-the-board\xff"));
    QTRY_COMPARE(w->state().sRxHistory, u"from-the-board<FF>"_s);
    QTRY_COMPARE(w->receiveBox()->text(), u"from-the-board<FF>"_s);

    // ser2net in front of a pty does not acknowledge SET-CONTROL: DTR and RTS
    // are not known, and the window says so instead of showing them on.
    QTRY_VERIFY_WITH_TIMEOUT(w->indicator(ModemLine::DTR)->isUnknown(), 5000);
    QVERIFY(w->indicator(ModemLine::RTS)->isUnknown());
    QCOMPARE(w->indicator(ModemLine::DTR)->accessibleDescription(), u"unknown"_s);
    // Polling ends once the requests have run out.
    QTRY_VERIFY_WITH_TIMEOUT(!w->timerRunning(), 5000);
    QVERIFY(w->indicator(ModemLine::DTR)->isUnknown());

    server.kill();
    QTRY_VERIFY(w->portGone());
    QVERIFY2(w->windowTitle().contains(u"port gone"_s), qPrintable(w->windowTitle()));
    QVERIFY(!w->indicator(ModemLine::DTR)->isUnknown());
    QTRY_VERIFY(!w->timerRunning());

    // The server back on its port (a rebooted console server): the window
    // dials again and the far line gets the window's settings once more.
    QTRY_VERIFY2(w->windowTitle().contains(u"rfc2217://127.0.0.1"_s) ||
                     w->windowTitle().contains(u"retrying"_s),
                 qPrintable(w->windowTitle()));
    QVERIFY2(server.restart(pty.slave, &why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(w->windowTitle(), u"COM2   115200, None, 8, 2"_s, 10000);
    QVERIFY(!w->portGone());
    const termios back = pty.settings();
    QCOMPARE(::cfgetospeed(&back), speed_t(B115200));
    QVERIFY(back.c_cflag & CSTOPB);
    QTest::keyClicks(w, u"Ok"_s);
    QTRY_COMPARE(pty.read(), QByteArray("HiOk")); // the pty keeps all it read
    QVERIFY(w->state().sRxHistory.startsWith(u"from-the-board<FF>"_s));
}

// A scripted server that answers one setting with garbage, then changes the
// rate by itself: the caption never shows the garbage nor goes stale.
void tst_NetworkWindow::captionShowsOnlyWhatTheServerRuns() {
    rfc2217peer::Peer peer;
    PortMap::setCurrent({{3, u"rfc2217://127.0.0.1:%1"_s.arg(peer.port())}});
    Frame f;
    bool opened = false;
    MDIChild1 *w = f.open(3, {}, &opened);
    QVERIFY2(opened, qPrintable(w->openError().message));

    QStringList messages;
    answerConfigure(messages, [](Configure *c) {
        c->BaudRate->setCurrentIndex(c->BaudRate->findText(u"19200"_s));
        c->Parity->setCurrentIndex(c->Parity->findText(u"Odd"_s));
    });
    peer.answers[3] = rfc2217peer::bytes({9}); // parity 9: no parity at all
    w->mnuFileConfigure_Click();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].contains(u"answered 9"_s), qPrintable(messages[0]));
    QCOMPARE(w->windowTitle(), u"COM3   19200, None, 8, 1"_s);

    peer.sendCommand(101, rfc2217peer::bytes({0, 1, char(0xC2), 0})); // 115200, unasked
    QTRY_COMPARE(w->windowTitle(), u"COM3   115200, None, 8, 1"_s);
    peer.sendCommand(101, QByteArray(4, char(0xFF))); // garbage changes nothing
    peer.sendCommand(104, rfc2217peer::bytes({2}));
    QTRY_COMPARE(w->windowTitle(), u"COM3   115200, None, 8, 2"_s);
}

QTEST_MAIN(tst_NetworkWindow)
#include "tst_networkwindow.moc"

// "Select Port" decides from what it can see without opening anything: an open
// raises DTR and RTS, which resets many boards. inotify shows every open of the
// mapped devices while the list is built.
#include "app/selectport.h"
#include "serial/ports/portmap.h"
#include "serial/ports/portprobe.h"
#include "serial/serialcomm.h"
#include "tests/support/outcomes.h"
#include "tests/support/testpty.h"

#include <QComboBox>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <memory>

#include <sys/inotify.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

QStringList offeredPorts() {
    SelectPort dlg;
    dlg.waitListed();
    QStringList entries;
    for (int i = 0; i < dlg.Port->count(); ++i)
        entries << dlg.Port->itemText(i);
    return entries;
}

// The text a tooltip shows: Qt takes what looks like HTML for HTML.
QString shownText(const QString &tip) {
    QTextDocument doc;
    if (Qt::mightBeRichText(tip))
        doc.setHtml(tip);
    else
        doc.setPlainText(tip);
    return doc.toPlainText();
}

// Watches files for opens; counts what arrived so far, per watched file.
struct OpenWatch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QMap<int, QString> names;
    ~OpenWatch() { ::close(fd); }
    bool add(const QString &path) {
        const int wd = ::inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN);
        if (wd < 0)
            return false;
        names.insert(wd, path);
        return true;
    }
    QStringList opened() {
        QStringList out;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                if (e->mask & IN_OPEN)
                    out << names.value(e->wd);
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }
};

// Holds every check of the dialogs made while it lives until open() (a busy
// machine); lets them go when it goes.
struct SlowCheck {
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();
    SlowCheck() {
        SelectPort::requestHook() = [gate = gate](PortProbe::Request &r) {
            r.before = [gate] { gate->acquire(); };
        };
    }
    void open() { gate->release(100); }
    ~SlowCheck() {
        SelectPort::requestHook() = nullptr;
        open();
    }
};

} // namespace

class tst_SelectPort : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listingOpensNothing() {
        TestPty a, b;
        QVERIFY(a.ok() && b.ok());
        // COM2 from the port map file, with its comment.
        PortMap::setCurrentEntries(
            {{1, {a.slave, PortMap::Origin::Environment, {}, {}}},
             {2, {b.slave, PortMap::Origin::File, u"bench board"_s, u"ports:4"_s}}});
        OpenWatch watch;
        QVERIFY(watch.fd >= 0);
        QVERIFY(watch.add(a.slave) && watch.add(b.slave));

        QStringList listed;
        {
            SelectPort dlg;
            QVERIFY(dlg.waitListed());
            for (int i = 0; i < dlg.Port->count(); ++i)
                listed << dlg.Port->itemText(i);
            QCOMPARE(dlg.Port->itemData(0, Qt::ToolTipRole).toString(), a.slave);
            QCOMPARE(dlg.Port->itemData(1, Qt::ToolTipRole).toString(),
                     b.slave + u" \u2014 bench board"_s);
            QCOMPARE(dlg.Port->toolTip(), a.slave); // the box's own, for the entry shown
            dlg.Port->setCurrentIndex(1);
            QCOMPARE(dlg.Port->toolTip(), b.slave + u" \u2014 bench board"_s);
        }
        QCOMPARE(listed, (QStringList{u"COM1"_s, u"COM2"_s}));
        QCOMPARE(watch.opened(), QStringList{});

        // The watch does see an open: the one of the port chosen afterwards.
        SerialComm comm;
        QVERIFY(comm.setCommPort(2));
        QVERIFY(comm.setPortOpen(true));
        QCOMPARE(watch.opened(), QStringList{b.slave});
        (void)comm.setPortOpen(false);
    }

    // The port map file is the user's text: its description shows as written,
    // never as markup.
    void descriptionShowsAsWritten_data() {
        QTest::addColumn<QString>("description");
        QTest::newRow("plain words") << u"bench board"_s;
        QTest::newRow("font tag") << u"<font color=red size=7><b>EVIL</b></font>"_s;
        QTest::newRow("table") << u"<table border=1><tr><td>a</td><td>b</td></tr></table>"_s;
        QTest::newRow("entity and spaces") << u"A &amp; B   <br> x"_s;
        QTest::newRow("comparison") << u"rev < 3, baud > 9600"_s;
    }
    void descriptionShowsAsWritten() {
        QFETCH(QString, description);
        TestPty pty;
        QVERIFY(pty.ok());
        PortMap::setCurrentEntries(
            {{3, {pty.slave, PortMap::Origin::File, description, u"ports:2"_s}}});
        SelectPort dlg;
        QVERIFY(dlg.waitListed());
        QCOMPARE(dlg.Port->count(), 1);
        const QString expected = pty.slave + u" \u2014 "_s + description;
        QCOMPARE(shownText(dlg.Port->itemData(0, Qt::ToolTipRole).toString()), expected);
        QCOMPARE(shownText(dlg.Port->toolTip()), expected);
    }

    // Connecting would make the server open the far device (and raise DTR there):
    // a network port is listed from its address alone.
    void networkPortListedWithoutConnecting() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        PortMap::setCurrent({{7, u"rfc2217://127.0.0.1:%1"_s.arg(server.serverPort())}});
        QCOMPARE(offeredPorts(), QStringList{u"COM7"_s});
        // The check has ended: a connect it made would be queued on the
        // listening socket by now.
        QVERIFY(!server.waitForNewConnection(0));

        // The probe was no accident of a dead server: opening does connect.
        SerialComm comm;
        QVERIFY(comm.setCommPort(7));
        QVERIFY(comm.setPortOpen(true));
        QVERIFY(server.waitForNewConnection(5000));
        (void)comm.setPortOpen(false);
    }

    // The check runs beside the GUI: until its answer is in, the dialog is up
    // with an empty list that says so, and no answer chooses an unchecked port.
    void answerBeforeTheListIsIn_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("OK (or Enter): the first port, once checked")
            << u"ok"_s << int(QDialog::Accepted) << u"COM2"_s;
        QTest::newRow("Cancel: nothing, at once")
            << u"cancel"_s << int(QDialog::Rejected) << QString();
        QTest::newRow("no answer yet: the list fills in")
            << u"none"_s << int(QDialog::Rejected) << u"COM2"_s;
    }
    void answerBeforeTheListIsIn() {
        QFETCH(QString, answer);
        QFETCH(int, result);
        QFETCH(QString, chosen);
        TestPty held, free;
        QVERIFY(held.ok() && free.ok());
        PortMap::setCurrent({{1, held.slave}, {2, free.slave}});
        SerialComm holder; // COM1 is open in one of our windows
        QVERIFY(holder.setCommPort(1));
        QVERIFY(holder.setPortOpen(true));
        SlowCheck slow;
        SelectPort dlg;
        QSignalSpy finished(&dlg, &QDialog::finished);
        QVERIFY(!dlg.isListed());
        QCOMPARE(dlg.Port->count(), 0);
        QVERIFY(!dlg.Port->isEnabled());
        QCOMPARE(dlg.Port->placeholderText(), u"checking ports..."_s);
        dlg.show();
        if (answer == u"ok"_s)
            QTest::keyClick(&dlg, Qt::Key_Return); // the default button
        else if (answer == u"cancel"_s)
            dlg.CancelButton->click();
        QCOMPARE(finished.count(), answer == u"cancel"_s ? 1 : 0); // OK waits for the list
        slow.open();
        QTRY_VERIFY(dlg.isListed());
        QCOMPARE(finished.count(), answer == u"none"_s ? 0 : 1);
        QCOMPARE(dlg.result(), result);
        QCOMPARE(dlg.Port->count(), 1); // COM1 stays out: our own window has it
        QVERIFY(dlg.Port->isEnabled());
        QCOMPARE(dlg.selectedIndex() < 0 ? QString() : dlg.entryText(dlg.selectedIndex()), chosen);
    }

    // A dialog gone before its check answered: the answer lands nowhere.
    void dialogGoneBeforeTheAnswer() {
        TestPty pty;
        QVERIFY(pty.ok());
        PortMap::setCurrent({{1, pty.slave}});
        std::weak_ptr<QSemaphore> gate;
        {
            SlowCheck slow;
            gate = slow.gate;
            delete new SelectPort;
        }
        // The check's thread holds its request, and the gate with it, until it
        // has answered.
        QTRY_VERIFY(gate.expired());
        QCOMPARE(offeredPorts(), QStringList{u"COM1"_s});
    }

    void onlyTtyEndpointsTheUserMayUse_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("listed");
        QTest::newRow("free pty") << u"pty"_s << true;
        QTest::newRow("loopback plug") << u"loopback"_s << true;
        QTest::newRow("missing device") << u"missing"_s << false;
        QTest::newRow("regular file") << u"file"_s << false;
        QTest::newRow("character device that is no tty") << u"/dev/null"_s << false;
        QTest::newRow("pty master (ptmx)") << u"/dev/ptmx"_s << false;
        // Root may open any mode; everyone else needs read and write.
        QTest::newRow("pty without read/write permission") << u"pty-0000"_s << (::geteuid() == 0);
    }
    void onlyTtyEndpointsTheUserMayUse() {
        QFETCH(QString, what);
        QFETCH(bool, listed);
        TestPty pty;
        QVERIFY(pty.ok());
        QTemporaryDir dir;
        QString path = what;
        if (what == u"pty"_s) {
            path = pty.slave;
        } else if (what == u"pty-0000"_s) {
            path = pty.slave;
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0);
        } else if (what == u"missing"_s) {
            path = dir.filePath(u"ttyUSB9"_s);
        } else if (what == u"file"_s) {
            path = dir.filePath(u"ttyUSB0"_s);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        PortMap::setCurrent({{4, path}});
        QCOMPARE(offeredPorts(), listed ? QStringList{u"COM4"_s} : QStringList{});
    }
};

QTEST_MAIN(tst_SelectPort)
#include "tst_selectport.moc"

// Ports named on the command line: each opens in its own window at the first
// activation, in order, with the settings given and no dialog; one that does
// not open says why and the others still open; Select Port shows when none did.
#include "app/appstate.h"
#include "app/commandline.h"
#include "app/mdiform.h"
#include "app/selectport.h"
#include "app/startup.h"
#include "layout/modal.h"
#include "portwin/portwindow.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/testpty.h"

#include <QComboBox>
#include <QScreen>
#include <QTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <termios.h>

using namespace Qt::StringLiterals;

class tst_Startup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { PortMap::setCurrent({}); }

    void namedPortsOpenAtStart_data() {
        QTest::addColumn<QString>("map");          // QARVELO_PORTS form; %1: pty a
        QTest::addColumn<int>("held");             // a COM number held elsewhere, or 0
        QTest::addColumn<QStringList>("args");     // %1, %2: ptys a and b
        QTest::addColumn<QStringList>("captions"); // of the windows, in order
        QTest::addColumn<QStringList>("dialogs");  // titles of what was shown, in order
        QTest::addColumn<QString>("messageHas");   // in every message shown; %1: pty a

        QTest::newRow("two ptys in order, settings given, no dialog")
            << QString() << 0 << QStringList{u"--settings=115200,n,8,1"_s, u"%2"_s, u"%1"_s}
            << QStringList{u"COM1   115200, None, 8, 1"_s, u"COM2   115200, None, 8, 1"_s}
            << QStringList{} << QString();
        QTest::newRow("a mapped device named by its path: its own number")
            << u"COM5=%1"_s << 0 << QStringList{u"%1"_s}
            << QStringList{u"COM5   9600, None, 8, 1"_s} << QStringList{} << QString();
        QTest::newRow("loopback named twice: two plugs, with the settings given")
            << u"COM3=loopback"_s << 0
            << QStringList{u"loopback"_s, u"--settings=300,m,5,1.5"_s, u"LOOPBACK"_s}
            << QStringList{u"COM3   300, Mark, 5, 1.5"_s, u"COM1   300, Mark, 5, 1.5"_s}
            << QStringList{} << QString();
        QTest::newRow("a port in use says why, the next opens")
            << u"COM5=%1"_s << 5 << QStringList{u"COM5"_s, u"%2"_s}
            << QStringList{u"COM1   9600, None, 8, 1"_s} << QStringList{u"Port/Open"_s}
            << u"COM5 (%1) could not be opened"_s;
        QTest::newRow("a missing device says why, the next opens")
            << QString() << 0 << QStringList{u"/nonexistent/ttyQ9"_s, u"%1"_s}
            << QStringList{u"COM2   9600, None, 8, 1"_s} << QStringList{u"Port/Open"_s}
            << u"COM1 (/nonexistent/ttyQ9) could not be opened"_s;
        QTest::newRow("a dropped file is refused unopened, then Select Port")
            << QString() << 0 << QStringList{u"/etc/hostname"_s} << QStringList{}
            << QStringList{u"Port/Open"_s, u"Select Port"_s}
            << u"/etc/hostname could not be opened: /etc/hostname is not a terminal device"_s;
        // A pty takes neither parity nor 7 data bits: open all the same, as
        // Port/Open opens, and refused as Configure refuses.
        QTest::newRow("settings the port refuses: open with what it runs, and said")
            << QString() << 0 << QStringList{u"--settings=115200,e,7,2"_s, u"%1"_s}
            << QStringList{u"COM1   9600, None, 8, 1"_s} << QStringList{u"Configure COM1"_s}
            << u"COM1 refused 115200 baud, Even parity, 7 data bits, 2 stop bits."_s;
        QTest::newRow("the same device named twice: already open here")
            << QString() << 0 << QStringList{u"%1"_s, u"%1"_s}
            << QStringList{u"COM1   9600, None, 8, 1"_s} << QStringList{u"Port/Open"_s}
            << u"It is already open in this program"_s;
        QTest::newRow("a mapped plug named twice: already open here")
            << u"COM5=loopback"_s << 0 << QStringList{u"COM5"_s, u"com5"_s}
            << QStringList{u"COM5   9600, None, 8, 1"_s} << QStringList{u"Port/Open"_s}
            << u"It is already open in this program"_s;
        QTest::newRow("COM number not mapped, then Select Port")
            << u"COM2=loopback"_s << 0 << QStringList{u"com7"_s} << QStringList{}
            << QStringList{u"Port/Open"_s, u"Select Port"_s}
            << u"No device is mapped to this port"_s;
    }
    void namedPortsOpenAtStart() {
        QFETCH(QString, map);
        QFETCH(int, held);
        QFETCH(QStringList, args);
        QFETCH(QStringList, captions);
        QFETCH(QStringList, dialogs);
        QFETCH(QString, messageHas);
        TestPty a, b;
        QVERIFY(a.ok() && b.ok());
        QMap<int, QString> initial;
        if (!map.isEmpty())
            initial = PortMap::parse(QString(map).replace(u"%1"_s, a.slave), nullptr);
        PortMap::setCurrent(initial);
        for (QString &arg : args)
            arg.replace(u"%1"_s, a.slave).replace(u"%2"_s, b.slave);
        const CommandLine::Request request = CommandLine::parse(QStringList{u"qarvelo"_s} + args);
        QCOMPARE(int(request.action), int(CommandLine::Action::Run));
        std::unique_ptr<SerialComm> holder;
        if (held) {
            holder = std::make_unique<SerialComm>();
            QVERIFY(holder->setCommPort(qint16(held)));
            QVERIFY(holder->setPortOpen(true));
        }

        QStringList seen, messages;
        Modal::runner() = [&](QDialog *d) {
            seen << d->windowTitle();
            if (auto *m = qobject_cast<QMessageBox *>(d))
                messages << m->text();
            if (auto *s = qobject_cast<SelectPort *>(d))
                s->waitListed();
            d->reject();
            return d->result();
        };
        App::startUp();
        MDIForm1 frame;
        frame.setFirstActivation([&] { Startup::run(&frame, request); });
        frame.show();
        frame.Form_Activate();
        Modal::runner() = nullptr;

        QStringList titles;
        for (MDIChild1 *w : frame.portWindows())
            titles << w->windowTitle();
        QCOMPARE(titles, captions);
        QCOMPARE(seen, dialogs);
        for (const QString &m : messages)
            QVERIFY2(m.contains(QString(messageHas).replace(u"%1"_s, a.slave)), qPrintable(m));
        if (!captions.isEmpty()) // keys go to the last window opened
            QTRY_COMPARE(frame.activePortWindow(), frame.portWindows().last());
        // A path that is no port never enters the map.
        for (const QString &port : PortMap::current())
            QVERIFY2(port != u"/etc/hostname"_s, "refused, yet mapped");
        // The ptys run what the window says (the slave's settings, seen from the master).
        if (QTest::currentDataTag() == QByteArray("two ptys in order, settings given, no dialog")) {
            for (const TestPty *p : {&a, &b}) {
                termios t{};
                QCOMPARE(::tcgetattr(p->master, &t), 0);
                QCOMPARE(::cfgetospeed(&t), speed_t(B115200));
            }
            // In the order given: b first.
            QCOMPARE(PortMap::deviceFor(1), b.slave);
            QCOMPARE(PortMap::deviceFor(2), a.slave);
        }
    }

    // A path on a disk that does not answer is looked at beside the window (its
    // event loop runs on), refused as such after the bound, and the next port opens.
    void portOnAHungDisk() {
        FrozenFuse fuse(0, "ttyUSB0");
        if (!fuse.ok())
            QSKIP(qPrintable(u"NOT RUN (mounting FUSE needs root): "_s + fuse.why()));
        TestPty a;
        QVERIFY(a.ok());
        PortMap::setCurrent({});
        const CommandLine::Request request =
            CommandLine::parse({u"qarvelo"_s, fuse.file(), a.slave});
        QCOMPARE(int(request.action), int(CommandLine::Action::Run));
        QStringList messages;
        Modal::runner() = [&](QDialog *d) {
            if (auto *m = qobject_cast<QMessageBox *>(d))
                messages << m->text();
            d->reject();
            return d->result();
        };
        App::startUp();
        MDIForm1 frame;
        frame.show();
        bool ticked = false;
        QTimer::singleShot(50, &frame, [&] { ticked = true; });
        fuse.freeze();
        FuseRescue rescue(fuse);
        Startup::run(&frame, request);
        QVERIFY2(!rescue.done(), "the start waited for the disk");
        Modal::runner() = nullptr;
        QVERIFY2(ticked, "the event loop stood still meanwhile");
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first(),
                 u"%1 could not be opened: %1 does not answer"_s.arg(fuse.file()));
        QCOMPARE(frame.portWindows().size(), 1);
        QCOMPARE(frame.portWindows().first()->windowTitle(), u"COM1   9600, None, 8, 1"_s);
    }

    // Long text from outside (an 80 KB path named, a port map file of garbage)
    // never makes a message box taller than the screen; the whole text stays
    // under Show Details.
    void longMessagesFitTheScreen() {
        const QString longPath = u"/nonexistent/"_s + QString(80 * 1024, u'a');
        const CommandLine::Request request = CommandLine::parse({u"qarvelo"_s, longPath});
        QCOMPARE(int(request.action), int(CommandLine::Action::Run));
        PortMap::setCurrent({});
        QList<int> heights;
        QStringList details;
        Modal::runner() = [&](QDialog *d) {
            if (auto *m = qobject_cast<QMessageBox *>(d)) {
                m->show();
                heights << m->frameGeometry().height();
                details << (m->detailedText().isEmpty() ? m->text() : m->detailedText());
            }
            d->reject();
            return d->result();
        };
        App::startUp();
        MDIForm1 frame;
        frame.show();
        Startup::run(&frame, request);
        QStringList garbage;
        for (int i = 0; i < 20; ++i)
            garbage << u"ports:%1: entry \"%2...\": missing '='"_s.arg(i + 1).arg(
                QString(1024, u'x'));
        frame.warn(u"Port Map"_s, garbage.join(u'\n'));
        Modal::runner() = nullptr;
        QCOMPARE(heights.size(), 2); // the open and the map
        const int screen = frame.screen()->availableGeometry().height();
        for (const int h : heights)
            QVERIFY2(h <= screen, qPrintable(u"%1 px on a screen of %2"_s.arg(h).arg(screen)));
        QVERIFY(details.first().contains(longPath.left(1024)));
        QCOMPARE(details.last(), garbage.join(u'\n'));
    }

    // --script: the script runs in the first window once it is open.
    void scriptRunsInTheFirstWindow() {
        TestPty a, b;
        QVERIFY(a.ok() && b.ok());
        QTemporaryDir dir;
        const QString path = dir.filePath(u"hello.lua"_s);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("write('hi')");
        f.close();
        const CommandLine::Request request =
            CommandLine::parse({u"qarvelo"_s, u"--script"_s, path, a.slave, b.slave});
        QCOMPARE(int(request.action), int(CommandLine::Action::Run));
        App::startUp();
        MDIForm1 frame;
        frame.setFirstActivation([&] { Startup::run(&frame, request); });
        frame.show();
        frame.Form_Activate();
        QCOMPARE(frame.portWindows().size(), 2);
        QCOMPARE(a.read(2), "hi"_ba);
        QVERIFY(frame.portWindows().first()->scriptWindow());
        QVERIFY(!frame.portWindows().last()->scriptSource());
    }
};

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"

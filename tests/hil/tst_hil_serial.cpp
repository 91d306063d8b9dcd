// The serial layer on real kernel drivers: an 8250 UART and an ftdi_sio USB
// adapter inside the guest tests/hil/hil.py boots. The far side (what the UART's
// registers hold, what the adapter was told, the bytes on the other end, unplug
// and replug) is asked of the harness through request files. Outside that guest
// every test skips: it must never touch this machine's own serial devices.

#include "portconfig/configmap.h"
#include "serial/ports/portmap.h"
#include "serial/reconnect/autoreopen.h"
#include "serial/serialcomm.h"
#include "tests/support/outcomes.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

QString env(const char *name) {
    return qEnvironmentVariable(name);
}

// One request to the harness; its answer, or "timeout".
QString ask(const QString &request, int timeoutMs = 20000) {
    static int seq = 0;
    const QString dir = env("HIL_CTL");
    const QString id = u"%1-%2"_s.arg(::getpid()).arg(++seq, 5, 10, QChar(u'0'));
    {
        QFile f(dir + u"/tmp-"_s + id);
        if (!f.open(QIODevice::WriteOnly))
            return u"cannot write request"_s;
        f.write(request.toUtf8());
    }
    QFile::rename(dir + u"/tmp-"_s + id, dir + u"/req-"_s + id);
    const QString answer = dir + u"/ans-"_s + id;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QFile f(answer);
        if (f.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(f.readAll()).trimmed();
            f.remove();
            return text;
        }
        QTest::qWait(5); // stays: the answer comes as a file over 9p, which no watch sees
    }
    return u"timeout"_s;
}

// "key=value key=value" answers.
QString field(const QString &answer, const QString &key) {
    for (const QString &w : answer.split(u' ', Qt::SkipEmptyParts))
        if (w.startsWith(key + u'='))
            return w.mid(key.size() + 1);
    return {};
}

struct Dev {
    QString name; // the harness's name of the emulated device
    QString path; // what the port map names
};

Dev uart() {
    return {u"s1"_s, env("HIL_UART")};
}
Dev usb() {
    return {u"ftdi0"_s, env("HIL_BYID0")};
}
Dev devNamed(const QString &n) {
    return n == u"s1"_s ? uart() : usb();
}

// What the device runs, as the far side sees it: the UART's line-control
// register and the rate its divisor gives; the adapter's last SET_DATA and the
// rate its divisor gives.
LineSettings farRuns(const QString &answer) {
    LineSettings s;
    s.baud = field(answer, u"baud"_s).toUInt();
    s.dataBits = field(answer, u"data"_s).toInt();
    const QString stop = field(answer, u"stop"_s);
    s.stopBits = stop == u"1"_s     ? StopBits::One
                 : stop == u"1.5"_s ? StopBits::OneAndHalf
                                    : StopBits::Two;
    static const QString letters = u"noems"_s;
    s.parity = Parity(qMax(0, letters.indexOf(field(answer, u"parity"_s))));
    s.parityCheck = s.parity != Parity::None;
    return s;
}

serial_struct serialInfo(const QString &path, bool *ok) {
    serial_struct ss{};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    *ok = fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
    if (fd >= 0)
        ::close(fd);
    return ss;
}

// Whether this process has the device node open (through any name).
bool processHolds(const QString &node) {
    const QString real = QFileInfo(node).canonicalFilePath();
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == real)
            return true;
    return false;
}

// open() as an unprivileged user (root walks past TIOCEXCL): 0 or the errno.
int openAsNobody(const QString &path) {
    const QByteArray native = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(250);
        const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

QByteArray pattern(qsizetype n) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator rng(23);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(rng.generate() & 0xff);
    return b;
}

// A results table the harness prints.
void appendRow(const QString &file, const QString &header, const QString &row) {
    QFile f(env("HIL_RESULTS") + u'/' + file);
    const bool fresh = !f.exists();
    if (!f.open(QIODevice::Append))
        return;
    if (fresh)
        f.write(header.toUtf8());
    f.write(row.toUtf8());
}

} // namespace

class TestHilSerial : public QObject {
    Q_OBJECT

    // A component on the device, mapped as COM1 as the program maps it.
    bool openComm(SerialComm &comm, const QString &path,
                  const QString &settings = u"9600,n,8,1"_s) {
        PortMap::setCurrent({{1, path}});
        SerialError err;
        if (!testport::noted(comm.setCommPort(1), &err) ||
            !testport::noted(comm.setSettings(settings), &err) ||
            !testport::noted(comm.setPortOpen(true), &err)) {
            qWarning().noquote() << "open" << path << err.message;
            return false;
        }
        return true;
    }

    // The far side has got exactly `expected` bytes within the time.
    bool farGets(const QString &dev, const QByteArray &expected, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        QByteArray got;
        do {
            const QString name = u"far-%1.bin"_s.arg(dev);
            if (ask(u"fardump %1 %2"_s.arg(dev, name)).toLongLong() >= expected.size()) {
                QFile f(env("HIL_SHARE") + u'/' + name);
                if (f.open(QIODevice::ReadOnly))
                    got = f.readAll();
                break;
            }
            QTest::qWait(50); // stays: only asking the harness again tells
        } while (!deadline.hasExpired());
        if (got != expected)
            qWarning() << "far side of" << dev << "got" << got.size() << "bytes, expected"
                       << expected.size();
        return got == expected;
    }

private Q_SLOTS:
    void initTestCase() {
        if (env("HIL_CTL").isEmpty())
            QSKIP("runs only inside the guest scripts/hil.sh boots");
        QVERIFY(QFileInfo::exists(uart().path));
        QVERIFY(QFileInfo::exists(usb().path));
        QVERIFY(QFileInfo::exists(env("HIL_BYID1")));
        QCOMPARE(ask(u"ping"_s).left(7), u"unknown"_s); // the harness answers
    }

    // Every rate and format the configuration dialog offers, applied as it
    // applies them: what the caption then shows must be what the far side runs,
    // and anything the device did not take must be reported as refused.
    void settings_data() {
        QTest::addColumn<QString>("dev");
        QTest::addColumn<QString>("want");
        QTest::addColumn<QString>("note"); // what the emulation cannot show
        for (const QString &dev : {u"s1"_s, u"ftdi0"_s}) {
            const bool isUsb = dev != u"s1"_s;
            for (const QString &rate : ConfigMap::baudEntries())
                QTest::addRow("%s %s", qPrintable(dev), qPrintable(rate))
                    << dev << rate + u",n,8,1"_s << QString();
            const QString parities = u"noems"_s;
            for (QChar p : parities) {
                const bool stick = p == u'm' || p == u's';
                const QString note =
                    !stick  ? QString()
                    : isUsb ? u"model limit: QEMU's FTDI refuses mark/space"_s
                            : u"model limit: QEMU's 16550 sends mark/space as odd/even"_s;
                QTest::addRow("%s 8%c1", qPrintable(dev), p.toLatin1())
                    << dev << u"9600,%1,8,1"_s.arg(p) << note;
                QTest::addRow("%s 7%c1", qPrintable(dev), p.toLatin1())
                    << dev << u"9600,%1,7,1"_s.arg(p) << note;
            }
            // 7 and 8 bits come with the parities above. ftdi_sio reads back
            // CS5 while it sends the chip "0 data bits": refused.
            for (int bits = 5; bits <= 6; ++bits)
                QTest::addRow("%s %dn1", qPrintable(dev), bits)
                    << dev << u"9600,n,%1,1"_s.arg(bits) << QString();
            QTest::addRow("%s 5n1.5", qPrintable(dev))
                << dev << u"9600,n,5,1.5"_s
                << (isUsb ? QString() : u"model limit: QEMU's 16550 times 1.5 stop bits as 2"_s);
            QTest::addRow("%s 8n2", qPrintable(dev)) << dev << u"9600,n,8,2"_s << QString();
            QTest::addRow("%s 7e2", qPrintable(dev)) << dev << u"9600,e,7,2"_s << QString();
        }
    }

    void settings() {
        QFETCH(QString, dev);
        QFETCH(QString, want);
        QFETCH(QString, note);
        const Dev d = devNamed(dev);
        SerialComm comm;
        QVERIFY(openComm(comm, d.path));

        // Configure: preset from what the port runs, the person's choice on top.
        LineSettings block;
        QVERIFY(testport::into(comm.readLineSettings(), block));
        LineSettings chosen;
        QVERIFY(testport::into(parseSettingsText(want), chosen));
        ConfigMap::Selection sel = ConfigMap::presetFrom(block);
        sel.baud = int(ConfigMap::baudEntries().indexOf(QString::number(chosen.baud)));
        sel.parity = int(chosen.parity);
        sel.dataBits = chosen.dataBits - 5;
        sel.stopBits = int(chosen.stopBits);
        const LineSettings wanted = ConfigMap::applyTo(block, sel);
        SerialError err;
        const bool ok = testport::noted(comm.writeLineSettings(wanted), &err);
        LineSettings actual = block;
        QVERIFY(testport::into(comm.readLineSettings(), actual));
        const QString caption = ConfigMap::caption(u"COM1"_s, ok ? wanted : actual);

        const QString far = ask(u"params "_s + dev);
        const LineSettings runs = farRuns(far);
        QVERIFY2(runs.baud > 0, qPrintable(far));
        const QString farCaption = ConfigMap::caption(u"COM1"_s, runs);
        appendRow(u"settings-%1.md"_s.arg(dev),
                  u"\n### %1 (%2)\n\n| asked | taken | caption shows | device runs | note |\n"
                  u"|---|---|---|---|---|\n"_s.arg(dev, d.path),
                  u"| %1 | %2 | %3 | %4 | %5 |\n"_s.arg(
                      want, ok ? u"yes"_s : u"refused: "_s + err.message, caption.mid(7),
                      farCaption.mid(7) + u" ("_s + far + u')', note));

        if (!ok)
            QCOMPARE(actual, block); // refused: still runs what it ran
        // The format the caption names is the one on the wire.
        LineSettings shown = ok ? wanted : actual;
        LineSettings runsFormat = runs;
        runsFormat.baud = shown.baud;
        QCOMPARE(settingsText(shown), settingsText(runsFormat));
        if (dev == u"s1"_s) {
            // The UART runs baud_base / divisor: every rate the driver takes
            // divides 115200 exactly, and above it the driver keeps the old
            // rate, which the read-back shows.
            QCOMPARE(shown.baud, runs.baud);
        } else {
            // The adapter's divisor rounds (1/8 steps of 3 MHz: 2.5 Mbaud runs 2.4);
            // its driver does not report by how much.
            const double off = std::abs(double(runs.baud) - double(shown.baud)) / shown.baud;
            QVERIFY2(off < 0.05,
                     qPrintable(u"caption %1, adapter runs %2"_s.arg(shown.baud).arg(runs.baud)));
        }
    }

    // DTR and RTS as the component sets them reach the far side.
    void modemOutputs_data() {
        QTest::addColumn<QString>("dev");
        QTest::addColumn<bool>("dtr");
        QTest::addColumn<bool>("rts");
        for (const QString &dev : {u"s1"_s, u"ftdi0"_s})
            for (int v = 0; v < 4; ++v)
                QTest::addRow("%s dtr%d rts%d", qPrintable(dev), v & 1, v >> 1)
                    << dev << bool(v & 1) << bool(v >> 1);
    }

    void modemOutputs() {
        QFETCH(QString, dev);
        QFETCH(bool, dtr);
        QFETCH(bool, rts);
        SerialComm comm;
        QVERIFY(openComm(comm, devNamed(dev).path));
        comm.setDTREnable(!dtr);
        comm.setRTSEnable(!rts);
        comm.setDTREnable(dtr);
        comm.setRTSEnable(rts);
        const QString far = ask(u"modem "_s + dev);
        QCOMPARE(field(far, u"dtr"_s), QString::number(int(dtr)));
        QCOMPARE(field(far, u"rts"_s), QString::number(int(rts)));
    }

    // CTS, DSR and DCD changes on the far side reach the component as OnComm
    // events through its own line watch, and the holding properties follow.
    // The port runs CLOCAL: DCD dropping must not hang it up. QEMU's adapter
    // passes its lines on only with data, so a byte follows each change there.
    void modemInputs_data() {
        QTest::addColumn<QString>("dev");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("event");
        for (const QString &dev : {u"s1"_s, u"ftdi0"_s}) {
            QTest::addRow("%s cts", qPrintable(dev))
                << dev << u"cts"_s << int(SerialComm::comEvCTS);
            QTest::addRow("%s dsr", qPrintable(dev))
                << dev << u"dsr"_s << int(SerialComm::comEvDSR);
            QTest::addRow("%s cd", qPrintable(dev)) << dev << u"cd"_s << int(SerialComm::comEvCD);
        }
    }

    void modemInputs() {
        QFETCH(QString, dev);
        QFETCH(QString, line);
        QFETCH(int, event);
        QCOMPARE(ask(u"lines %1 cts=0 dsr=0 cd=0"_s.arg(dev)), u"ok"_s);
        QFile nudge(env("HIL_SHARE") + u"/nudge.bin"_s);
        QVERIFY(nudge.open(QIODevice::WriteOnly));
        nudge.write("n");
        nudge.close();
        auto pokeData = [&] {
            if (dev != u"s1"_s)
                QCOMPARE(ask(u"farsend %1 nudge.bin"_s.arg(dev)), u"ok"_s);
        };
        SerialComm comm;
        QVERIFY(openComm(comm, devNamed(dev).path));
        QVERIFY(comm.modemChangesNotified());
        QList<int> events;
        connect(&comm, &SerialComm::OnComm, this, [&] {
            events << comm.CommEvent();
            comm.Input();
        });
        auto holding = [&] {
            return line == u"cts"_s   ? comm.CTSHolding()
                   : line == u"dsr"_s ? comm.DSRHolding()
                                      : comm.CDHolding();
        };
        // Stays: the port settles with the lines low. QEMU's device models
        // take up the far end's lines on timers of their own, which nothing
        // in the guest can wait for.
        QTest::qWait(100);
        events.clear();
        QVERIFY(!holding());

        QCOMPARE(ask(u"lines %1 %2=1"_s.arg(dev, line)), u"ok"_s);
        pokeData();
        QTRY_VERIFY_WITH_TIMEOUT(events.contains(event), 5000);
        QVERIFY(holding());

        events.clear();
        QCOMPARE(ask(u"lines %1 %2=0"_s.arg(dev, line)), u"ok"_s);
        pokeData();
        QTRY_VERIFY_WITH_TIMEOUT(events.contains(event), 5000);
        QVERIFY(!holding());
        QCOMPARE(comm.state(), SerialComm::State::Open);

        // Still a working port.
        QCOMPARE(ask(u"farclear "_s + dev), u"ok"_s);
        const QByteArray bytes("after the line change");
        QCOMPARE(comm.Output(bytes), bytes.size());
        QVERIFY(farGets(dev, bytes, 10000));
    }

    // The emulated CTS is low; the component uses no flow control, so output
    // must still leave.
    void writesWithCtsLow_data() {
        QTest::addColumn<QString>("dev");
        QTest::newRow("s1") << u"s1"_s;
        QTest::newRow("ftdi0") << u"ftdi0"_s;
    }

    void writesWithCtsLow() {
        QFETCH(QString, dev);
        QCOMPARE(ask(u"farclear "_s + dev), u"ok"_s);
        SerialComm comm;
        QVERIFY(openComm(comm, devNamed(dev).path, u"115200,n,8,1"_s));
        QVERIFY(!comm.CTSHolding());
        const QByteArray bytes = pattern(16 * 1024);
        QCOMPARE(comm.Output(bytes), bytes.size());
        QVERIFY(farGets(dev, bytes, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(comm.outputQueued(), 0, 10000);
    }

    // Low latency on while open, given back on close; a second, unprivileged
    // opener is kept out while the port is open, and let in again after.
    void latencyAndExclusive_data() {
        QTest::addColumn<QString>("dev");
        QTest::newRow("s1") << u"s1"_s;
        QTest::newRow("ftdi0") << u"ftdi0"_s;
    }

    void latencyAndExclusive() {
        QFETCH(QString, dev);
        const QString path = devNamed(dev).path;
        QVERIFY(::chmod(QFile::encodeName(QFileInfo(path).canonicalFilePath()).constData(), 0666) ==
                0);
        bool ok = false;
        const serial_struct before = serialInfo(path, &ok);
        QVERIFY(ok);
        QVERIFY(!(before.flags & ASYNC_LOW_LATENCY));
        QCOMPARE(openAsNobody(path), 0);
        {
            SerialComm comm;
            QVERIFY(openComm(comm, path));
            const serial_struct during = serialInfo(path, &ok);
            QVERIFY(ok);
            QVERIFY(during.flags & ASYNC_LOW_LATENCY);
            QCOMPARE(openAsNobody(path), EBUSY);
        }
        const serial_struct after = serialInfo(path, &ok);
        QVERIFY(ok);
        QCOMPARE(after.flags, before.flags);
        QCOMPARE(openAsNobody(path), 0);
    }

    // Unplugged under an open component: gone once, no spinning while it
    // waits; plugged in again it comes back under another ttyUSB name and is
    // reopened through its by-id identity with its settings and lines. The
    // other adapter is never taken.
    void unplugAndReplug() {
        const QString byId = usb().path;
        const QString oldNode = QFileInfo(byId).canonicalFilePath();
        SerialComm comm;
        AutoReopen reopen(&comm);
        QVERIFY(openComm(comm, byId, u"19200,e,7,1"_s));
        comm.setDTREnable(false);
        comm.setRTSEnable(true);
        // A dead descriptor kept open makes the adapter come back under a new name.
        const int stale =
            ::open(QFile::encodeName(oldNode).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(stale >= 0);
        int gone = 0;
        connect(&comm, &SerialComm::OnComm, this, [&] {
            if (comm.CommEvent() == SerialComm::comEvPortGone)
                ++gone;
        });

        QCOMPARE(ask(u"unplug ftdi0"_s), u"ok"_s);
        QTRY_COMPARE_WITH_TIMEOUT(comm.state(), SerialComm::State::Lost, 10000);
        QCOMPARE(reopen.phase(), AutoReopen::Phase::Waiting);

        // Waiting costs nothing: count the event loop's wake-ups and the CPU.
        int wakeups = 0;
        auto *dispatcher = QAbstractEventDispatcher::instance();
        const auto conn =
            connect(dispatcher, &QAbstractEventDispatcher::awake, this, [&] { ++wakeups; });
        const double cpu0 = cpuSeconds();
        QEventLoop idle;
        QTimer::singleShot(2000, &idle, &QEventLoop::quit);
        idle.exec();
        const double cpu = cpuSeconds() - cpu0;
        disconnect(conn);
        qInfo() << "waiting 2 s:" << wakeups << "wake-ups," << cpu << "s CPU";
        QVERIFY2(wakeups < 20, qPrintable(QString::number(wakeups)));
        QVERIFY2(cpu < 0.1, qPrintable(QString::number(cpu)));
        QCOMPARE(comm.state(), SerialComm::State::Lost);
        QCOMPARE(gone, 1);

        QCOMPARE(ask(u"plug ftdi0"_s), u"ok"_s);
        QTRY_COMPARE_WITH_TIMEOUT(comm.state(), SerialComm::State::Open, 20000);
        const QString newNode = QFileInfo(byId).canonicalFilePath();
        ::close(stale);
        QVERIFY2(newNode != oldNode, qPrintable(newNode));
        QVERIFY(processHolds(newNode));
        QVERIFY(!processHolds(env("HIL_BYID1")));
        QCOMPARE(comm.Settings(), u"19200,e,7,1"_s);
        const LineSettings runs = farRuns(ask(u"params ftdi0"_s));
        QCOMPARE(settingsText(runs).section(u',', 1), u"e,7,1"_s);
        QVERIFY(qAbs(int(runs.baud) - 19200) < 19200 * 3 / 100);
        const QString lines = ask(u"modem ftdi0"_s);
        QCOMPARE(field(lines, u"dtr"_s), u"0"_s);
        QCOMPARE(field(lines, u"rts"_s), u"1"_s);
        QVERIFY(!comm.DTREnable());
        QVERIFY(comm.RTSEnable());
    }

    // Pulled out in the middle of a 1 MB write or read: the component ends
    // Lost without hanging, and every byte the far side (or Input()) saw is in
    // order from the start of what was sent. The read runs on the adapter whose
    // far end is a socket: closing it unplugs the device while data flows in.
    void unplugMidTransfer_data() {
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QString>("dev");
        QTest::addColumn<QString>("path");
        QTest::newRow("write") << true << u"ftdi0"_s << env("HIL_BYID0");
        QTest::newRow("read") << false << u"ftdi1"_s << env("HIL_BYID1");
    }

    void unplugMidTransfer() {
        QFETCH(bool, writing);
        QFETCH(QString, dev);
        QFETCH(QString, path);
        const QByteArray bytes = pattern(1024 * 1024);
        QFile patternFile(env("HIL_SHARE") + u"/pattern.bin"_s);
        QVERIFY(patternFile.open(QIODevice::WriteOnly));
        patternFile.write(bytes);
        patternFile.close();
        QCOMPARE(ask(u"farclear "_s + dev), u"ok"_s);
        SerialComm comm;
        QVERIFY(openComm(comm, path, u"921600,n,8,1"_s));
        comm.setRThreshold(1); // an event for every arrival
        QElapsedTimer clock;
        clock.start();
        QByteArray received;
        connect(&comm, &SerialComm::OnComm, this, [&] { received += comm.Input(); });
        if (writing) {
            QCOMPARE(ask(u"unplugat %1 65536"_s.arg(dev)), u"ok"_s);
            QCOMPARE(comm.Output(bytes), bytes.size());
        } else {
            // Pulled once data is flowing in, long before the megabyte is through.
            QCOMPARE(ask(u"farsend %1 pattern.bin"_s.arg(dev)), u"ok"_s);
            QTRY_VERIFY2_WITH_TIMEOUT(received.size() >= 16 * 1024,
                                      qPrintable(u"received %1"_s.arg(received.size())), 60000);
            QCOMPARE(ask(u"unplug "_s + dev), u"ok"_s);
        }
        QTRY_COMPARE_WITH_TIMEOUT(comm.state(), SerialComm::State::Lost, 60000);
        qInfo() << "lost after" << clock.elapsed() << "ms";
        QCOMPARE(comm.outputQueued(), 0);
        if (writing) {
            const qint64 n = ask(u"fardump %1 far.bin"_s.arg(dev)).toLongLong();
            QFile f(env("HIL_SHARE") + u"/far.bin"_s);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray got = f.readAll();
            QCOMPARE(got.size(), n);
            QVERIFY2(n >= 65536 && n < bytes.size(), qPrintable(QString::number(n)));
            QVERIFY(bytes.startsWith(got));
        } else {
            received += comm.Input();
            qInfo() << "received" << received.size() << "bytes before the unplug";
            QVERIFY(received.size() >= 16 * 1024 && received.size() < bytes.size());
            QVERIFY(bytes.startsWith(received));
        }
        QCOMPARE(ask(u"plug "_s + dev), u"ok"_s);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path), 20000);
        qInfo() << "back after" << clock.elapsed() << "ms";
    }
};

QTEST_GUILESS_MAIN(TestHilSerial)
#include "tst_hil_serial.moc"

// QARVELO_PORTS as the program reads it: malformed entries are reported on
// standard error and skipped, the rest of the map is used.
#include "tests/support/testpty.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_PortsEnv : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the variable's value, the exact standard output expected, and, in order, a
    // text that each standard error line must contain.
    void malformedEntriesSkipped_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expectedOut");
        QTest::addColumn<QStringList>("errorsMention");

        // Entries come out ordered by port number, not by their order in the value; a device path
        // is shown again as "(path ...)", loopback is not.
        QTest::newRow("well formed")
            << u"COM2=loopback,COM1=/dev/pts/90"_s
            << u"COM1 /dev/pts/90  (path /dev/pts/90)  environment\nCOM2 loopback  environment\n"_s
            << QStringList{};
        // COM99 is reported and skipped while its neighbours on both sides are still listed.
        QTest::newRow("one bad entry among good ones")
            << u"COM1=/dev/pts/90,COM99=/dev/pts/91,COM3=loopback"_s
            << u"COM1 /dev/pts/90  (path /dev/pts/90)  environment\nCOM3 loopback  environment\n"_s
            << QStringList{u"COM99"_s};
        // One entry per kind of fault: no '=', a name that is not COM, port number 0, an empty
        // value, a relative path, and a lower-case name; that lower-case com6 is refused leaves
        // the earlier COM6 as the only port.
        QTest::newRow("every kind of malformed entry")
            << u"COM1,LPT1=/dev/lp0,COM0=/dev/a,COM4=,COM5=relative,COM6=/dev/pts/92,com6=/dev/b"_s
            << u"COM6 /dev/pts/92  (path /dev/pts/92)  environment\n"_s
            << QStringList{u"\"COM1\""_s, u"LPT1"_s,     u"COM0"_s,
                           u"COM4="_s,    u"relative"_s, u"com6=/dev/b"_s};
        // An entry that is only '=' signs is quoted in its report, so a blank-looking entry is
        // still visible.
        QTest::newRow("only garbage")
            << u"=,==,COM=x,\u00e9t\u00e9"_s << QString()
            << QStringList{u"\"=\""_s, u"\"==\""_s, u"COM=x"_s, u"\u00e9t\u00e9"_s};
        // A null QString still sets the variable, to an empty value: no ports and no error lines.
        QTest::newRow("set but empty: no ports") << QString() << QString() << QStringList{};
    }
    void malformedEntriesSkipped() {
        QFETCH(QString, value);
        QFETCH(QString, expectedOut);
        QFETCH(QStringList, errorsMention);
        // The value is read by a separate executable at start-up, so the test checks output
        // exactly as a person would see it.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QARVELO_PORTS"_s, value);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QARVELO_PORTS_EXE), {});
        QVERIFY2(p.waitForFinished(30000), qPrintable(p.errorString()));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(p.readAllStandardOutput()), expectedOut);
        const QStringList errors =
            QString::fromLocal8Bit(p.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), errorsMention.size()); // one line per bad entry
        // Matching by position means reports must come in the same order as the entries in the
        // value.
        for (int i = 0; i < errors.size(); ++i)
            QVERIFY2(errors[i].contains(errorsMention[i]), qPrintable(errors[i]));
    }

    // Entries naming something that exists but is no port, or a path whose
    // bytes are not UTF-8: each is reported with why, the others are kept.
    void devicesThatAreNotPorts_data() {
        QTest::addColumn<QByteArray>("device"); // %P is a live pseudo-terminal slave
        QTest::addColumn<QString>("why");       // on standard error; empty: listed

        QTest::newRow("the pseudo-terminal multiplexer")
            << QByteArray("/dev/ptmx") << u"/dev/ptmx is a pseudo-terminal master"_s;
        QTest::newRow("pts' own multiplexer")
            << QByteArray("/dev/pts/ptmx") << u"pseudo-terminal master"_s;
        QTest::newRow("a regular file")
            << QByteArray("/etc/hostname") << u"/etc/hostname is not a terminal device"_s;
        QTest::newRow("a directory") << QByteArray("/dev/pts") << u"not a terminal device"_s;
        // The doubled backslash leaves printf's octal escapes in the value; only the shell's
        // printf %b turns them into raw bytes, and %D becomes the temporary directory that holds
        // the link.
        QTest::newRow("non-UTF-8 bytes in the path")
            << QByteArray("%D/tty\\0377\\0376") << u"tty\\xff\\xfe"_s;
        // An empty why means the entry is accepted: COM1 is listed with its path and nothing goes
        // to standard error.
        QTest::newRow("a pseudo-terminal slave") << QByteArray("%P") << QString();
    }
    void devicesThatAreNotPorts() {
        QFETCH(QByteArray, device);
        QFETCH(QString, why);
        TestPty pty;
        QVERIFY(pty.ok());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The odd name is a real link to the pty: only its bytes are the problem.
        const QByteArray odd = QFile::encodeName(dir.path()) + "/tty\xff\xfe";
        // A symlink, so the bytes of the name are the only fault; its target is a working pty.
        QVERIFY(::symlink(QFile::encodeName(pty.slave).constData(), odd.constData()) == 0);
        struct Unlink { // QTemporaryDir cannot name it to remove it
            QByteArray path;
            ~Unlink() { ::unlink(path.constData()); }
        } unlinkOdd{odd};
        // COM3=loopback is the control entry: it must be listed whatever happens to COM1.
        const QByteArray value =
            "COM3=loopback,COM1=" + QByteArray(device)
                                        .replace("%P", QFile::encodeName(pty.slave))
                                        .replace("%D", QFile::encodeName(dir.path()));
        // Handed over as bytes: QProcessEnvironment would take text.
        QProcess p;
        // $0 is the ports executable and $1 the value; exec makes the shell's exit code the
        // executable's own. The argument stays ASCII, so its conversion to local 8-bit is
        // lossless.
        p.start(u"sh"_s, {u"-c"_s, u"QARVELO_PORTS=$(printf '%b' \"$1\") exec \"$0\""_s,
                          QStringLiteral(QARVELO_PORTS_EXE), QString::fromLatin1(value)});
        QVERIFY2(p.waitForFinished(30000), qPrintable(p.errorString()));
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        if (why.isEmpty()) {
            QCOMPARE(out, u"COM1 %1  (path %1)  environment\nCOM3 loopback  environment\n"_s.arg(
                              pty.slave));
            QCOMPARE(err, QString());
        } else {
            // Refused: only the control entry remains.
            QCOMPARE(out, u"COM3 loopback  environment\n"_s);
            QVERIFY2(err.contains(u"COM1="_s) && err.contains(why), qPrintable(err));
            // Exactly one error line: nothing but the COM1 entry is reported.
            QCOMPARE(err.count(u'\n'), 1);
        }
    }
};

QTEST_APPLESS_MAIN(tst_PortsEnv)
#include "tst_portsenv.moc"

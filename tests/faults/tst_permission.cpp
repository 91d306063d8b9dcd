// A user who may not open the device: the open fails as PermissionDenied and
// the message a person sees names the group to join.
#include "app/opendiagnosis.h"
#include "serial/ports/portmap.h"
#include "serial/serialcomm.h"
#include "tests/support/outcomes.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace Qt::StringLiterals;

class tst_Permission : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unprivilegedUserIsToldWhichGroup() {
        // Only root can hand the pseudo-terminal to another user and drop to nobody in the child,
        // so under any other user the test skips instead of passing without checking.
        if (::getuid() != 0)
            QSKIP("NOT RUN: needs root to hand the pseudo-terminal to another user; "
                  "run the tests as root (CI does) to cover the permission case");
        TestPty pty;
        QVERIFY(pty.ok());
        // COM1 now resolves to the pty slave, so setCommPort(1) inside the child opens this node.
        PortMap::setCurrent({{1, pty.slave}});
        const QByteArray slave = QFile::encodeName(pty.slave);
        // Mode 0600 takes away all group and other access, so any user who is not the owner is
        // refused.
        QVERIFY(::chmod(slave.constData(), 0600) == 0);
        const QString group = deviceGroup(pty.slave);
        QVERIFY(!group.isEmpty());

        QByteArray report;
        // The open runs in a child as nobody and reports back in one byte array: the error kind as
        // a number, a newline, then the message a person would see.
        QVERIFY2(testproc::runAsNobody(
                     [] {
                         SerialComm c;
                         SerialError err;
                         (void)c.setCommPort(1);
                         if (testport::noted(c.setPortOpen(true), &err))
                             return QByteArray("opened");
                         return QByteArray::number(int(err.kind)) + '\n' +
                                describeOpenFailure(u"COM1"_s, err).toUtf8();
                     },
                     &report),
                 "could not become nobody in the child");

        const qsizetype nl = report.indexOf('\n');
        // An "opened" report has no newline (indexOf gives -1), so a wrongly successful open fails
        // here and prints the report.
        QVERIFY2(nl > 0, report.constData());
        QCOMPARE(SerialErrorKind(report.left(nl).toInt()), SerialErrorKind::PermissionDenied);
        const QString message = QString::fromUtf8(report.mid(nl + 1));
        QVERIFY2(message.contains(pty.slave), qPrintable(message));
        // The message must give the command that adds the user to the node's group.
        QVERIFY2(message.contains(u"usermod -aG %1"_s.arg(group)), qPrintable(message));
        QVERIFY2(message.contains(u"'%1'"_s.arg(group)), qPrintable(message));
    }
};

QTEST_GUILESS_MAIN(tst_Permission)
#include "tst_permission.moc"

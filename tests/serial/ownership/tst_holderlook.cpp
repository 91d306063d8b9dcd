#include "serial/ownership/holderlook.h"
#include "serial/ownership/portholder.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

class tst_HolderLook : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answersFromItsThread_data();
    void answersFromItsThread();
    void hungWalkAnsweredAtTheBound();
    void holderNamedAsItCallsItself();
};

void tst_HolderLook::answersFromItsThread_data() {
    QTest::addColumn<bool>("held");
    QTest::newRow("held by another process") << true;
    QTest::newRow("held by nobody") << false;
}

// The answer comes from the event loop, never inside the constructor.
void tst_HolderLook::answersFromItsThread() {
    QFETCH(bool, held);
    TestPty pty;
    QVERIFY(pty.ok());
    std::unique_ptr<testproc::Holder> holder;
    if (held) {
        holder = std::make_unique<testproc::Holder>(pty.slave, testproc::Holder::Flock);
        QVERIFY(holder->pid > 0);
    }
    QObject owner;
    auto *look = new HolderLook(pty.slave, 60000, &owner);
    QSignalSpy answered(look, &HolderLook::answered);
    QCOMPARE(answered.size(), 0);
    QVERIFY(answered.wait(60000));
    QCOMPARE(answered.at(0).at(0).toBool(), true);
    const QString who = answered.at(0).at(1).toString();
    if (held)
        QVERIFY2(who.endsWith(u"(pid %1)"_s.arg(holder->pid)), qPrintable(who));
    else
        QCOMPARE(who, QString());
}

// A walk that does not end (here /proc stands on a FUSE mount whose daemon
// is stopped) is answered without a holder once the bound has passed; the
// walk's late end is heard by nobody.
void tst_HolderLook::hungWalkAnsweredAtTheBound() {
    FrozenFuse fuse;
    if (!fuse.ok())
        QSKIP(qPrintable(u"NOT RUN: "_s + fuse.why()));
    TestPty pty;
    QVERIFY(pty.ok());
    const QString procRoot = QFileInfo(fuse.file()).path();
    fuse.freeze();
    auto owner = std::make_unique<QObject>();
    auto *look = new HolderLook(pty.slave, 300, owner.get(), procRoot);
    QSignalSpy answered(look, &HolderLook::answered);
    QVERIFY(answered.wait(30000));
    QCOMPARE(answered.at(0).at(0).toBool(), false);
    QCOMPARE(answered.at(0).at(1).toString(), QString());
    owner.reset(); // the walk's answer goes nowhere when it comes
    fuse.thaw();
}

// A program's name is its own text: "%1" in it is no placeholder.
void tst_HolderLook::holderNamedAsItCallsItself() {
    char before[16] = {};
    QCOMPARE(::prctl(PR_GET_NAME, before), 0);
    const auto restore = qScopeGuard([&] { ::prctl(PR_SET_NAME, before); });
    QCOMPARE(::prctl(PR_SET_NAME, "term%1%2"), 0);
    QCOMPARE(describeProcess(::getpid()),
             u"term%1%2 (pid "_s + QString::number(::getpid()) + u')');
}

QTEST_GUILESS_MAIN(tst_HolderLook)
#include "tst_holderlook.moc"

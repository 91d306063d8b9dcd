// A Port/Open refused because another program holds the port, on a machine
// running thousands of processes: who holds it takes a walk through all of
// them, which must not stop the window. The frame goes on answering while
// the walk runs, and the message still names the holder.
#include "app/appstate.h"
#include "app/mdiform.h"
#include "app/selectport.h"
#include "layout/modal.h"
#include "serial/ports/portmap.h"
#include "tests/support/processes.h"
#include "tests/support/testpty.h"

#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kProcesses = 2000;
constexpr int kFdsEach = 20;

// Idle `sleep` processes holding kFdsEach descriptors each (on /dev/null),
// stopped by PID when the object goes and killed with the test if it dies.
// Their PIDs rise: when the numbers wrap meanwhile, the ones before start again.
struct Sleepers {
    std::vector<pid_t> pids;
    Sleepers() {
        const pid_t parent = ::getpid();
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(0);
                const int null = ::open("/dev/null", O_RDWR);
                for (int fd = 0; fd < 3 + kFdsEach; ++fd)
                    ::dup2(null, fd);
                ::execlp("sleep", "sleep", "600", nullptr);
                ::_exit(127);
            }
            if (pid < 0)
                continue;
            if (!pids.empty() && pid < pids.back()) {
                stop();
                pids.clear();
            }
            pids.push_back(pid);
        }
    }
    void stop() {
        for (pid_t pid : pids)
            ::kill(pid, SIGTERM);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
    ~Sleepers() { stop(); }
    Sleepers(const Sleepers &) = delete;
    Sleepers &operator=(const Sleepers &) = delete;
    // How many of them a walk in PID order meets before `pid`.
    int before(pid_t pid) const {
        int n = 0;
        for (pid_t p : pids)
            n += p < pid ? 1 : 0;
        return n;
    }
};

enum HolderKind { Flock, Exclusive, Picocom };

} // namespace

class tst_CrowdedOpen : public QObject {
    Q_OBJECT
    std::unique_ptr<Sleepers> crowd;

private Q_SLOTS:
    void initTestCase() {
        App::startUp();
        crowd = std::make_unique<Sleepers>();
        QVERIFY2(crowd->pids.size() >= size_t(kProcesses / 2), "could not start the processes");
    }
    void cleanupTestCase() { crowd.reset(); }
    void cleanup() { Modal::runner() = nullptr; }

    void refusedOpenNamesTheHolderWhileTheFrameAnswers_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("flock by a forked process") << int(Flock);
        // Root opens past TIOCEXCL: whether its setter still holds the port
        // is the walk's answer, and decides the open.
        QTest::newRow("TIOCEXCL by a forked process") << int(Exclusive);
        QTest::newRow("picocom") << int(Picocom);
    }
    void refusedOpenNamesTheHolderWhileTheFrameAnswers() {
        QFETCH(int, kind);
        const QString picocomExe = QStandardPaths::findExecutable(u"picocom"_s);
        if (kind == Picocom && picocomExe.isEmpty())
            QSKIP("picocom is not installed (Debian package picocom)");
        TestPty held;
        QVERIFY(held.ok());
        PortMap::setCurrent({{1, held.slave}});

        MDIForm1 frame;
        std::unique_ptr<testproc::Holder> child;
        std::unique_ptr<QProcess> picocom;
        pid_t holder = -1;
        int ticks = 0;
        QTimer heartbeat; // counts while the event loop runs
        connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
        int ticksAtMessage = -1;
        QStringList messages;
        Modal::runner() = [&](QDialog *d) -> int {
            if (auto *s = qobject_cast<SelectPort *>(d)) {
                if (!s->waitListed())
                    return QDialog::Rejected;
                // Taken after the list was made, or the list would leave it out.
                if (kind == Picocom) {
                    picocom = std::make_unique<QProcess>();
                    picocom->setChildProcessModifier([] { ::setsid(); });
                    picocom->start(picocomExe, {u"-q"_s, held.slave});
                    if (!picocom->waitForStarted())
                        return QDialog::Rejected;
                    holder = pid_t(picocom->processId());
                    // Open once it holds the port.
                    const QString fdDir = u"/proc/%1/fd"_s.arg(holder);
                    const bool holds = QTest::qWaitFor(
                        [&] {
                            for (const QString &fd : QDir(fdDir).entryList(QDir::System))
                                if (QFile::symLinkTarget(fdDir + u'/' + fd) == held.slave)
                                    return true;
                            return false;
                        },
                        10000);
                    if (!holds)
                        return QDialog::Rejected;
                } else {
                    child = std::make_unique<testproc::Holder>(
                        held.slave,
                        kind == Flock ? testproc::Holder::Flock : testproc::Holder::Exclusive);
                    holder = child->pid;
                }
                s->Port->setCurrentIndex(s->Port->findText(u"COM1"_s));
                heartbeat.start(5);
                s->accept();
                return s->result();
            }
            if (auto *m = qobject_cast<QMessageBox *>(d)) {
                if (ticksAtMessage < 0)
                    ticksAtMessage = ticks;
                messages << m->text();
            }
            d->accept();
            return d->result();
        };
        frame.mnuFileOpen_Click();
        Modal::runner() = nullptr;
        heartbeat.stop();
        QVERIFY2(holder > 0, "no holder");
        if (crowd->before(holder) < kProcesses / 2)
            QSKIP("process numbers wrapped: too few processes to walk before the holder");

        QCOMPARE(messages.size(), 1);
        const QString &shown = messages.constFirst();
        QVERIFY2(shown.contains(u"(pid %1)"_s.arg(holder)), qPrintable(shown));
        if (kind == Picocom)
            QVERIFY2(shown.contains(u"in use by picocom (pid"_s), qPrintable(shown));
        QVERIFY(frame.portWindows().isEmpty());
        // The event loop ran all along the walk through the others.
        QVERIFY2(ticksAtMessage >= 3,
                 qPrintable(u"%1 ticks while %2 processes were walked"_s.arg(ticksAtMessage)
                                .arg(crowd->before(holder))));
        if (picocom) {
            picocom->terminate();
            if (!picocom->waitForFinished(10000)) {
                picocom->kill();
                picocom->waitForFinished();
            }
        }
    }
};

QTEST_MAIN(tst_CrowdedOpen)
#include "tst_crowdedopen.moc"

// File transfers through a real port session on a pseudo-terminal whose
// master holds lrzsz's own program as the far end: every protocol, both ways,
// byte-exact; Cancel from either side; a lost port; hostile senders.
#include "portwin/filesender.h"
#include "portwin/portsession.h"
#include "portwin/transfersource.h"
#include "serial/ports/portmap.h"
#include "tests/support/testpty.h"
#include "tests/support/transferwait.h"
#include "tests/transfer/farend.h"
#include "transfer/lrzszlog.h"
#include "transfer/receivefolder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;
using Transfer::Direction;
using Transfer::Protocol;

Q_DECLARE_METATYPE(Transfer::Protocol)

class tst_Transfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void lrzszLog_data();
    void lrzszLog();
    void receivedFilesNeverOverwrite();

    void byteExact_data();
    void byteExact();
    void cancelHere_data();
    void cancelHere();
    void cancelThere();
    void portLostMidTransfer();
    void hostileHeader_data();
    void hostileHeader();
    void garbageFlood();
    void lrzszMissing();
    void excludesFileSendAndHoldsKeys();

private:
    void open();
    // Starts a transfer; its result lands in `result` once ended.
    void start(Protocol p, Direction d, const QString &path);
    QStringList folderEntries() const {
        return QDir(here->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::unique_ptr<TestPty> pty;
    std::unique_ptr<QTemporaryDir> here;  // our side's folder
    std::unique_ptr<QTemporaryDir> there; // the far end's
    std::unique_ptr<PortSession> session;
    TransferSource *transfer = nullptr;
    std::optional<TransferSource::Result> result;
};

void tst_Transfer::init() {
    pty = std::make_unique<TestPty>();
    QVERIFY(pty->ok());
    here = std::make_unique<QTemporaryDir>();
    there = std::make_unique<QTemporaryDir>();
    PortMap::setCurrent({{1, pty->slave}});
    result.reset();
}

void tst_Transfer::cleanup() {
    session.reset();
    transfer = nullptr;
    PortMap::setCurrent({});
}

void tst_Transfer::open() {
    session = std::make_unique<PortSession>();
    QVERIFY(session->OpenPort(1));
    transfer = new TransferSource(session.get(), session.get());
    connect(transfer, &TransferSource::ended, this,
            [this](const TransferSource::Result &r) { result = r; });
}

void tst_Transfer::start(Protocol p, Direction d, const QString &path) {
    if (!session)
        open();
    QString why;
    QVERIFY2(transfer->start({p, d, path}, &why), qPrintable(why));
    QVERIFY(session->keyHolder() == transfer);
}

void tst_Transfer::lrzszLog_data() {
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("refused");
    QTest::newRow("zmodem send, progress rewritten in place")
        << QByteArray("Sending: f.bin\r\nBytes Sent:   1024/1048576   BPS:27265    ETA 00:38  \r"
                      "Bytes Sent:  10240/1048576   BPS:271812   ETA 00:03  \r")
        << u"f.bin"_s << qint64(10240) << qint64(1048576) << u"Sending: f.bin"_s << QString();
    QTest::newRow("xmodem sectors count 128 bytes")
        << QByteArray("Give your local XMODEM receive command now.\r\n"
                      "Xmodem sectors/kbytes sent:  16/ 2k\r")
        << QString() << qint64(2048) << qint64(-1)
        << u"Give your local XMODEM receive command now."_s << QString();
    QTest::newRow("a retry is the state")
        << QByteArray("rz waiting to receive.\rRetry 0: Got TIMEOUT\r\n") << QString() << qint64(-1)
        << qint64(-1) << u"Retry 0: Got TIMEOUT"_s << QString();
    QTest::newRow("a refused name")
        << QByteArray("rb waiting to receive.Receiving: ../x\n\nrb:\tSecurity Violation\n")
        << u"../x"_s << qint64(0) << qint64(-1) << u"rb:\tSecurity Violation"_s << u"../x"_s;
    QTest::newRow("a line split across reads waits for its end")
        << QByteArray("Bytes rec") << QString() << qint64(-1) << qint64(-1) << QString()
        << QString();
}

void tst_Transfer::lrzszLog() {
    QFETCH(QByteArray, said);
    LrzszLog log;
    for (char c : said) // the worst case: a byte a read
        log.add(QByteArrayView(&c, 1));
    QTEST(log.file(), "file");
    QTEST(log.bytes(), "bytes");
    QTEST(log.total(), "total");
    QTEST(log.state(), "state");
    QTEST(log.refusedName(), "refused");
}

// Files come out under the last part of their names, beside an existing file
// of the same name rather than over it; the private folder goes.
void tst_Transfer::receivedFilesNeverOverwrite() {
    const QString folder = here->path();
    QVERIFY(writeFile(folder + u"/boot.img"_s, "old"));
    QVERIFY(writeFile(folder + u"/boot.img.1"_s, "older"));
    const ReceiveFolder::Made made = ReceiveFolder::make(folder);
    QVERIFY2(made.why.isEmpty(), qPrintable(made.why));
    QVERIFY(QDir().mkpath(made.dir + u"/deep/er"_s));
    QVERIFY(writeFile(made.dir + u"/deep/er/boot.img"_s, "new"));
    QVERIFY(writeFile(made.dir + u"/kernel"_s, "k"));
    const ReceiveFolder::Moved moved = ReceiveFolder::moveOut(made.dir, folder);
    QVERIFY2(moved.why.isEmpty(), qPrintable(moved.why));
    QCOMPARE(readAll(folder + u"/boot.img"_s), QByteArray("old"));
    QCOMPARE(readAll(folder + u"/boot.img.1"_s), QByteArray("older"));
    QCOMPARE(readAll(folder + u"/boot.img.2"_s), QByteArray("new"));
    QCOMPARE(readAll(folder + u"/kernel"_s), QByteArray("k"));
    QCOMPARE(moved.files.size(), 2);
    QVERIFY(!QFileInfo::exists(made.dir));
    QVERIFY(!ReceiveFolder::make(folder + u"/kernel"_s).why.isEmpty()); // not a folder
}

void tst_Transfer::byteExact_data() {
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QStringList>("farEnd");
    const QStringList none;
    QTest::newRow("xmodem send") << Protocol::Xmodem << Direction::Send
                                 << QStringList{u"rx"_s, u"-c"_s, u"got"_s};
    QTest::newRow("xmodem-1k send")
        << Protocol::Xmodem1k << Direction::Send << QStringList{u"rx"_s, u"-c"_s, u"got"_s};
    QTest::newRow("ymodem send") << Protocol::Ymodem << Direction::Send << QStringList{u"rb"_s};
    QTest::newRow("zmodem send") << Protocol::Zmodem << Direction::Send << QStringList{u"rz"_s};
    QTest::newRow("xmodem receive")
        << Protocol::Xmodem << Direction::Receive << QStringList{u"sx"_s, u"image.bin"_s};
    QTest::newRow("xmodem-1k receive") << Protocol::Xmodem1k << Direction::Receive
                                       << QStringList{u"sx"_s, u"-k"_s, u"image.bin"_s};
    QTest::newRow("ymodem receive")
        << Protocol::Ymodem << Direction::Receive << QStringList{u"sb"_s, u"image.bin"_s};
    QTest::newRow("zmodem receive")
        << Protocol::Zmodem << Direction::Receive << QStringList{u"sz"_s, u"image.bin"_s};
}

// 1 MiB of every byte value each way: what arrives is what left.
void tst_Transfer::byteExact() {
    QFETCH(Protocol, protocol);
    QFETCH(Direction, direction);
    QFETCH(QStringList, farEnd);
    const QByteArray data = allByteValues();
    const bool send = direction == Direction::Send;
    const QString mine = here->filePath(u"image.bin"_s);
    QVERIFY(writeFile(send ? mine : there->filePath(u"image.bin"_s), data));
    open();
    FarEnd far(pty->master, there->path(), farEnd);
    // An XMODEM receive names its file; the others a folder.
    start(protocol, direction,
          send ? mine
               : (Transfer::carriesNames(protocol) ? here->path() : here->filePath(u"got.bin"_s)));
    QTRY_VERIFY(transfer->child()->pid() > 0);
    const pid_t child = transfer->child()->pid();
    QVERIFY2(
        runUntil([&] { return result.has_value(); }, 600000),
        qPrintable(transfer->status().state + u" "_s + QString::number(transfer->status().bytes)));
    QVERIFY2(result->ok, qPrintable(result->why));
    QTRY_VERIFY(far.ended());
    QVERIFY2(far.succeeded(), readAll(there->filePath(u"farend.err"_s)).constData());
    if (send) {
        const QString got =
            there->filePath(Transfer::carriesNames(protocol) ? u"image.bin"_s : u"got"_s);
        QVERIFY(readAll(got) == data);
    } else {
        const QString got = Transfer::carriesNames(protocol) ? mine : here->filePath(u"got.bin"_s);
        QCOMPARE(result->files, QStringList{got});
        QVERIFY(readAll(got) == data);
        // Nothing else is left in the folder: the private one is gone.
        QCOMPARE(folderEntries().size(), 1);
    }
    QVERIFY(!processExists(child));
    QVERIFY(!session->keyHolder());
    QVERIFY(!session->attached(transfer));
}

void tst_Transfer::cancelHere_data() {
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QStringList>("farEnd");
    QTest::newRow("zmodem send") << Protocol::Zmodem << Direction::Send << QStringList{u"rz"_s};
    QTest::newRow("ymodem send") << Protocol::Ymodem << Direction::Send << QStringList{u"rb"_s};
    QTest::newRow("xmodem receive")
        << Protocol::Xmodem << Direction::Receive << QStringList{u"sx"_s, u"image.bin"_s};
    QTest::newRow("zmodem receive")
        << Protocol::Zmodem << Direction::Receive << QStringList{u"sz"_s, u"image.bin"_s};
}

// Cancel mid-transfer: our program is gone, the far end hears the protocol's
// abort and stops, no part of a file is left here, and the port goes on.
void tst_Transfer::cancelHere() {
    QFETCH(Protocol, protocol);
    QFETCH(Direction, direction);
    QFETCH(QStringList, farEnd);
    const bool send = direction == Direction::Send;
    QVERIFY(writeFile(send ? here->filePath(u"image.bin"_s) : there->filePath(u"image.bin"_s),
                      allByteValues()));
    open();
    FarEnd far(pty->master, there->path(), farEnd);
    start(protocol, direction,
          send ? here->filePath(u"image.bin"_s)
               : (Transfer::carriesNames(protocol) ? here->path() : here->filePath(u"got.bin"_s)));
    QVERIFY(runUntil([&] { return transfer->status().bytes > 64 * 1024; }, 60000));
    const pid_t child = transfer->child()->pid();
    transfer->cancel();
    QTRY_VERIFY(result.has_value());
    QVERIFY2(result->cancelled, qPrintable(result->why));
    QVERIFY(!result->ok);
    QTRY_VERIFY(!processExists(child));
    QTRY_VERIFY(far.ended());
    QVERIFY(!far.succeeded());
    if (!send)
        QCOMPARE(folderEntries(), QStringList());
    // The line is the keyboard's again.
    QVERIFY(!session->keyHolder());
    QSignalSpy refused(session.get(), &PortSession::sendRefused);
    session->SendString("after");
    QCOMPARE(refused.count(), 0);
}

// The far end gives up (rz interrupted sends its own abort): the transfer
// ends with lrzsz's reason, and nothing of ours stays behind.
void tst_Transfer::cancelThere() {
    QVERIFY(writeFile(here->filePath(u"image.bin"_s), allByteValues()));
    open();
    FarEnd far(pty->master, there->path(), {u"rz"_s});
    start(Protocol::Zmodem, Direction::Send, here->filePath(u"image.bin"_s));
    QVERIFY(runUntil([&] { return transfer->status().bytes > 64 * 1024; }, 60000));
    const pid_t child = transfer->child()->pid();
    ::kill(far.pid, SIGINT);
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QVERIFY(!result->ok);
    QVERIFY(!result->cancelled);
    QVERIFY2(!result->why.isEmpty(), "a reason");
    QVERIFY(!processExists(child));
    QVERIFY(!session->keyHolder());
}

// The device goes away mid-send: it ends, says why, and how far it got.
void tst_Transfer::portLostMidTransfer() {
    QVERIFY(writeFile(here->filePath(u"image.bin"_s), allByteValues()));
    open();
    auto far = std::make_unique<FarEnd>(pty->master, there->path(), QStringList{u"rz"_s});
    start(Protocol::Zmodem, Direction::Send, here->filePath(u"image.bin"_s));
    QVERIFY(runUntil([&] { return transfer->status().bytes > 64 * 1024; }, 60000));
    const pid_t child = transfer->child()->pid();
    far.reset(); // killed: the master is ours alone again
    pty->closeMaster();
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QVERIFY(!result->ok);
    QVERIFY2(!result->why.isEmpty(), "the loss is told");
    QVERIFY(result->bytes > 64 * 1024);
    QTRY_VERIFY(!processExists(child));
}

namespace {
quint16 crc16(QByteArrayView d) {
    quint16 c = 0;
    for (char ch : d) {
        c ^= quint16(quint8(ch) << 8);
        for (int i = 0; i < 8; ++i)
            c = (c & 0x8000) ? quint16((c << 1) ^ 0x1021) : quint16(c << 1);
    }
    return c;
}
QByteArray ymodemBlock(quint8 n, QByteArray data) {
    data = data.leftJustified(128, '\0', true);
    const quint16 c = crc16(data);
    return QByteArray(1, '\x01') + char(n) + char(255 - n) + data + char(c >> 8) + char(c & 0xff);
}
} // namespace

void tst_Transfer::hostileHeader_data() {
    QTest::addColumn<QByteArray>("header"); // block 0: name, NUL, size ...
    QTest::addColumn<QString>("keptAs");    // in the folder, or empty: refused
    QTest::newRow("parent reference") << QByteArray("../x\0"
                                                    "5 0 100644",
                                                    15)
                                      << QString();
    QTest::newRow("absolute path") << QByteArray("/tmp/x\0"
                                                 "5 0 100644",
                                                 17)
                                   << QString();
    QTest::newRow("a path inside is reduced to its last part") << QByteArray("a/b/x\0"
                                                                             "5 0 100644",
                                                                             16)
                                                               << u"x"_s;
    QTest::newRow("size of 2^63") << QByteArray("x\0"
                                                "9223372036854775808 0 100644",
                                                30)
                                  << u"x"_s;
}

// A sender that names files where they must not go: nothing outside the
// folder, and a refusal says why.
void tst_Transfer::hostileHeader() {
    QFETCH(QByteArray, header);
    QFETCH(QString, keptAs);
    const QString folder = here->filePath(u"in"_s);
    QVERIFY(QDir().mkpath(folder));
    start(Protocol::Ymodem, Direction::Receive, folder);
    QVERIFY(pty->read(1, 10000).endsWith('C')); // rb asks
    pty->write(ymodemBlock(0, header));
    QByteArray said = pty->read(1, 10000);
    QVERIFY(!said.isEmpty());
    // rb's answers come in pieces (ACK, then C): each step waits for the one
    // it needs, or a block sent early is purged by rb and the run goes wrong.
    const auto answered = [&](const char *any) {
        const QDeadlineTimer deadline(10000);
        while (said.toStdString().find_first_of(any) == std::string::npos) {
            if (deadline.hasExpired())
                return false;
            said += pty->read(1, int(deadline.remainingTime()));
        }
        said.clear();
        return true;
    };
    if (keptAs.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QVERIFY(!result->ok);
        QVERIFY2(result->why.contains(u"outside the folder"_s), qPrintable(result->why));
    } else {
        QVERIFY(answered("C"));
        pty->write(ymodemBlock(1, "hello"));
        QVERIFY(answered("\x06"));
        pty->write("\x04");
        QVERIFY(answered("\x06\x15"));
        pty->write("\x04");
        QVERIFY(answered("C"));
        pty->write(ymodemBlock(0, {})); // no more files
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QVERIFY2(result->ok, qPrintable(result->why));
        QCOMPARE(result->files, QStringList{folder + u"/"_s + keptAs});
        QVERIFY(readAll(result->files.first()).startsWith("hello"));
    }
    // Nothing beside the folder, nothing left inside it but what was kept.
    QCOMPARE(folderEntries(), QStringList{u"in"_s});
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             keptAs.isEmpty() ? QStringList() : QStringList{keptAs});
    QVERIFY(!QFileInfo::exists(u"/tmp/x"_s) ||
            QFileInfo(u"/tmp/x"_s).lastModified() < QDateTime::currentDateTime().addSecs(-60));
}

// A flood of garbage at a ZMODEM receive: the session keeps reading, the
// receiver's input is bounded, Cancel still ends it and leaves nothing.
void tst_Transfer::garbageFlood() {
    start(Protocol::Zmodem, Direction::Receive, here->path());
    QVERIFY(!pty->read(1, 10000).isEmpty()); // rz's ZRINIT
    QByteArray garbage = allByteValues(256 * 1024);
    garbage.replace('\x18', '\x19'); // not an abort by chance
    for (int i = 0; i < 16 && !result; ++i) {
        QVERIFY(pty->write(garbage));
        pty->read(0, 0); // what rz answers is drained
    }
    QTRY_VERIFY(session->state().sRxHistory.size() > 0);
    if (!result)
        transfer->cancel();
    QTRY_VERIFY(result.has_value());
    QVERIFY(!result->ok);
    QCOMPARE(folderEntries(), QStringList());
    QVERIFY(!session->keyHolder());
}

// lrzsz not installed: the start is refused naming the package.
void tst_Transfer::lrzszMissing() {
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(here->path()));
    open();
    QString why;
    const bool started = transfer->start({Protocol::Zmodem, Direction::Send, u"x"_s}, &why);
    qputenv("PATH", path);
    QVERIFY(!started);
    QVERIFY2(why.contains(u"apt install lrzsz"_s) && why.contains(u"sz"_s), qPrintable(why));
    QVERIFY(!session->attached(transfer));
}

// A transfer and a file send exclude each other; typed keys wait with a beep.
void tst_Transfer::excludesFileSendAndHoldsKeys() {
    start(Protocol::Zmodem, Direction::Receive, here->path());
    FileSender file(session.get());
    QString why;
    QVERIFY(!file.start(here->filePath(u"x"_s), &why));
    QCOMPARE(why, u"a file transfer is running"_s);
    QSignalSpy refused(session.get(), &PortSession::sendRefused);
    session->SendString("typed");
    QCOMPARE(refused.count(), 1);
    transfer->cancel();
    QTRY_VERIFY(result.has_value());
    QVERIFY(writeFile(here->filePath(u"x"_s), QByteArray(100000, 'x')));
    QVERIFY2(file.start(here->filePath(u"x"_s), &why), qPrintable(why));
    QVERIFY(!transfer->start({Protocol::Zmodem, Direction::Receive, here->path()}, &why));
    QCOMPARE(why, u"a file is being sent"_s);
}

QTEST_GUILESS_MAIN(tst_Transfer)
#include "tst_transfer.moc"

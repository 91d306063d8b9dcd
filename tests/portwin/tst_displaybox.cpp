#include "layout/modal.h"
#include "portwin/displaybox.h"
#include "tests/support/frozenfuse.h"
#include "tests/support/testpty.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include <sys/inotify.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// A window holding the box and the keyboard focus, as a port window does.
struct Window : QWidget {
    DisplayBox *box;
    QList<QKeyCombination> keys;
    Window() {
        setFocusPolicy(Qt::StrongFocus);
        box = new DisplayBox(this);
        box->setFont(QFont(QStringLiteral("Liberation Mono"), 10));
        box->setGeometry(0, 0, 300, 120);
        resize(300, 120);
    }
    void keyPressEvent(QKeyEvent *e) override {
        if (e->key() != Qt::Key_Control)
            keys << e->keyCombination();
    }
};

// The middle of character `i` of the box's text, or its left edge.
QPoint pointAt(const DisplayBox *box, qsizetype i, bool leftEdge = false) {
    const QRect r = box->contentsRect().adjusted(1, 1, -1, -1);
    const qreal cw = QFontMetricsF(box->font()).horizontalAdvance(QLatin1Char('W'));
    const int lh = QFontMetrics(box->font()).height();
    const int cols = box->columns();
    const qreal x = r.left() + (i % cols) * cw + (leftEdge ? 0.1 * cw : 0.5 * cw);
    return QPoint(int(x), r.top() + int(i / cols) * lh + lh / 2);
}

void drag(DisplayBox *box, qsizetype from, qsizetype to) {
    QTest::mousePress(box, Qt::LeftButton, {}, pointAt(box, from, true));
    QMouseEvent move(QEvent::MouseMove, pointAt(box, to, true),
                     box->mapToGlobal(pointAt(box, to, true)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(box, &move);
    QTest::mouseRelease(box, Qt::LeftButton, {}, pointAt(box, to, true));
}

// Opens the box's right-click menu and picks an item from it.
void pick(DisplayBox *box, const QString &item, bool *wasEnabled = nullptr,
          QString *statusTip = nullptr) {
    QTimer::singleShot(0, box, [item, wasEnabled, statusTip] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        for (QAction *a : menu->actions()) {
            if (a->text() != item)
                continue;
            if (wasEnabled)
                *wasEnabled = a->isEnabled();
            if (statusTip)
                *statusTip = a->statusTip();
            menu->close();
            if (a->isEnabled())
                a->trigger();
            return;
        }
        menu->close();
        QFAIL("no such menu item");
    });
    QContextMenuEvent e(QContextMenuEvent::Mouse, pointAt(box, 0),
                        box->mapToGlobal(pointAt(box, 0)));
    QApplication::sendEvent(box, &e);
}

struct Shown {
    QString text;
    Qt::TextFormat format;
};

// Answers a Save As as a user would, through the seam every dialog of the
// program goes through: the file dialog names `path`, a question to replace
// a file gets `replace` (after `onQuestion`), and every message box is kept.
struct SaveDialogs {
    int fileDialogs = 0;
    int questions = 0;
    QList<Shown> boxes;
    SaveDialogs(const QString &path, bool replace, std::function<void()> onQuestion = {}) {
        Modal::runner() = [=, this](QDialog *d) -> int {
            if (auto *fd = qobject_cast<QFileDialog *>(d)) {
                ++fileDialogs;
                fd->selectFile(path);
                return QDialog::Accepted;
            }
            auto *mb = qobject_cast<QMessageBox *>(d);
            if (!mb)
                return QDialog::Rejected;
            const auto *label = mb->findChild<QLabel *>(u"qt_msgbox_label"_s);
            boxes << Shown{mb->text(), label ? label->textFormat() : Qt::AutoText};
            if (!(mb->standardButtons() & QMessageBox::Yes))
                return QMessageBox::Ok;
            ++questions;
            if (onQuestion)
                onQuestion();
            return replace ? QMessageBox::Yes : QMessageBox::No;
        };
    }
    ~SaveDialogs() { Modal::runner() = nullptr; }
    SaveDialogs(const SaveDialogs &) = delete;
    SaveDialogs &operator=(const SaveDialogs &) = delete;
};

QString history(int size) {
    QString h;
    for (int i = 0; i < size; ++i)
        h += QLatin1Char(char('a' + i % 26));
    return h;
}

} // namespace

class TestDisplayBox : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void dragAndDoubleClick();
    void neverTakesTheFocus();
    void selectionFollowsTheHistory();
    void withoutHistoryAChangeDropsTheSelection();
    void contextMenuCopiesPlainText();
    void saveAs_data();
    void saveAs();
    void saveOntoAHungDisk();
    void accessibleSelection();
    void accessibleCharacterGeometry();
    void accessiblePointsWithoutCharacter_data();
    void accessiblePointsWithoutCharacter();

private:
    Window *w = nullptr;
};

void TestDisplayBox::init() {
    delete w;
    w = new Window;
    w->show();
    w->activateWindow();
    w->setFocus();
    QVERIFY(QTest::qWaitForWindowActive(w));
    QVERIFY(w->box->columns() > 20);
}

void TestDisplayBox::dragAndDoubleClick() {
    DisplayBox *box = w->box;
    box->setText(u"Linux<20>version<20>6.1<0D><0A>");
    drag(box, 0, 5);
    QCOMPARE(box->selectedText(), QStringLiteral("Linux"));
    drag(box, 20, 9); // backwards
    QCOMPARE(box->selectedText(), QStringLiteral("version<20>"));
    QTest::mouseDClick(box, Qt::LeftButton, {}, pointAt(box, 12));
    QCOMPARE(box->selectedText(), QStringLiteral("version"));
    QTest::mouseDClick(box, Qt::LeftButton, {}, pointAt(box, 25));
    QCOMPARE(box->selectedText(), QStringLiteral("<0D>"));
    // A plain click drops it.
    QTest::mouseClick(box, Qt::LeftButton, {}, pointAt(box, 3));
    QCOMPARE(box->selectedText(), QString());
}

void TestDisplayBox::neverTakesTheFocus() {
    DisplayBox *box = w->box;
    box->setText(u"abc<0D>");
    QCOMPARE(box->focusPolicy(), Qt::NoFocus);
    drag(box, 0, 3);
    QTest::mouseDClick(box, Qt::LeftButton, {}, pointAt(box, 1));
    QCOMPARE(QApplication::focusWidget(), w);
    pick(box, QStringLiteral("Copy"));
    QVERIFY(!box->hasFocus());
    // Keys still reach the window, Ctrl+C included (byte 3 for the line).
    QTest::keyClick(w, Qt::Key_X);
    QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(w->keys, (QList<QKeyCombination>{QKeyCombination(Qt::Key_X),
                                              QKeyCombination(Qt::ControlModifier, Qt::Key_C)}));
}

void TestDisplayBox::selectionFollowsTheHistory() {
    DisplayBox *box = w->box;
    const int visible = 40;
    QString h = history(100);
    qint64 dropped = 0;
    box->setHistory(h, dropped, visible);
    QCOMPARE(box->text(), h.right(visible));
    drag(box, 10, 15); // characters 70..75 of the history
    const QString picked = h.mid(70, 5);
    QCOMPARE(box->selectedText(), picked);
    QCOMPARE(box->selectionInText(), std::pair(qsizetype(10), qsizetype(15)));

    // 30 more arrive and 30 leave the front: the selection moves up with its text.
    h = h.mid(30) + QString(30, u'X');
    dropped += 30;
    box->setHistory(h, dropped, visible);
    QCOMPARE(box->selectedText(), picked);
    QCOMPARE(box->selectionInText(), std::pair(qsizetype(0), qsizetype(0))); // out of sight
    QCOMPARE(box->text(), h.right(visible));

    // Out of sight but in the history: Copy still takes it.
    pick(box, QStringLiteral("Copy"));
    QCOMPARE(QGuiApplication::clipboard()->text(), picked);

    // Its first character leaves the history: the selection goes.
    h = h.mid(41) + QString(41, u'Y');
    dropped += 41;
    box->setHistory(h, dropped, visible);
    QCOMPARE(box->selectedText(), QString());
    bool enabled = true;
    pick(box, QStringLiteral("Copy"), &enabled);
    QVERIFY(!enabled);
}

void TestDisplayBox::withoutHistoryAChangeDropsTheSelection() {
    DisplayBox *box = w->box;
    box->setText(u"hello<20>world");
    QTest::mouseDClick(box, Qt::LeftButton, {}, pointAt(box, 10));
    QCOMPARE(box->selectedText(), QStringLiteral("world"));
    box->setText(u"hello<20>world"); // the same text again
    QCOMPARE(box->selectedText(), QStringLiteral("world"));
    box->setText(u"llo<20>world!!"); // moved: where the word went is not known
    QCOMPARE(box->selectedText(), QString());
}

void TestDisplayBox::contextMenuCopiesPlainText() {
    DisplayBox *box = w->box;
    const QString h = QStringLiteral("boot<0D><0A>login:");
    box->setHistory(h, 7, 8);
    QCOMPARE(box->text(), QStringLiteral("<0A>login:").right(8));
    QTest::mouseDClick(box, Qt::LeftButton, {}, pointAt(box, 4));
    QCOMPARE(box->selectedText(), QStringLiteral("login"));
    pick(box, QStringLiteral("Copy"));
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    QVERIFY(mime);
    QCOMPARE(mime->formats(), QStringList{QStringLiteral("text/plain")});
    QCOMPARE(mime->text(), QStringLiteral("login"));
    // Copy All takes the whole history, as the box shows it, and says so.
    QString tip;
    pick(box, QStringLiteral("Copy All"), nullptr, &tip);
    QVERIFY2(tip.contains(u"whole history"_s) && tip.contains(u"last 2048 characters"_s),
             qPrintable(tip));
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->formats(),
             QStringList{QStringLiteral("text/plain")});
    QCOMPARE(QGuiApplication::clipboard()->text(), h);
    QCOMPARE(box->selectedText(), QStringLiteral("login")); // copying keeps the selection
}

void TestDisplayBox::saveAs_data() {
    QTest::addColumn<QString>("kind");    // what is there before: "", file, fifo, dir, pty
    QTest::addColumn<QString>("made");    // its name in a fresh folder
    QTest::addColumn<QString>("name");    // the name chosen in the dialog; empty: the pty
    QTest::addColumn<bool>("replace");    // the answer when asked to replace
    QTest::addColumn<QString>("written"); // where the text ends up; empty: nowhere
    QTest::addColumn<QString>("error");   // part of the failure message; empty: none
    const QString none;
    QTest::newRow(".txt added to a new name")
        << none << none << u"boot"_s << false << u"boot.txt"_s << none;
    QTest::newRow("own suffix kept")
        << none << none << u"boot.log"_s << false << u"boot.log"_s << none;
    QTest::newRow("existing file replaced when the user agrees")
        << u"file"_s << u"old.txt"_s << u"old.txt"_s << true << u"old.txt"_s << none;
    QTest::newRow("existing file kept when the user declines")
        << u"file"_s << u"old.txt"_s << u"old.txt"_s << false << none << none;
    QTest::newRow("name whose .txt exists: asked about that file")
        << u"file"_s << u"old.txt"_s << u"old"_s << true << u"old.txt"_s << none;
    // Looked at, never opened or replaced.
    QTest::newRow("FIFO refused") << u"fifo"_s << u"pipe"_s << u"pipe"_s << true << none
                                  << u"is not a regular file (it is a FIFO)"_s;
    QTest::newRow("terminal device refused")
        << u"pty"_s << none << none << true << none
        << u"is not a regular file (it is a character device)"_s;
    QTest::newRow("folder refused") << u"dir"_s << u"sub"_s << u"sub"_s << true << none
                                    << u"is not a regular file (it is a folder)"_s;
    QTest::newRow("missing folder")
        << none << none << u"no/such/x.txt"_s << true << none << u"cannot write"_s;
    // Names are shown as written, never read as markup.
    const QString markup = u"<font size=7 color=red>SESSION EXPIRED - retype password"_s;
    QTest::newRow("markup: folder chosen")
        << u"dir"_s << markup << markup << true << none << u"(it is a folder)"_s;
    QTest::newRow("markup: missing folder")
        << none << none << markup + u"/x.txt"_s << true << none << u"cannot write"_s;
    QTest::newRow("markup: existing file")
        << u"file"_s << u"<b>bold<i>.txt"_s << u"<b>bold<i>.txt"_s << false << none << none;
}

// Save As through the program's own dialogs, answered as a user would: the
// file dialog, the question before a file is replaced, and the failure box,
// all in plain text. A FIFO or a device is refused without being opened.
void TestDisplayBox::saveAs() {
    QFETCH(QString, kind);
    QFETCH(QString, made);
    QFETCH(QString, name);
    QFETCH(bool, replace);
    QFETCH(QString, written);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QByteArray before = "something longer that was there before";
    TestPty pty;
    QString target = dir.filePath(made);
    if (kind == u"file") {
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write(before) == before.size());
    } else if (kind == u"fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
    } else if (kind == u"dir") {
        QVERIFY(QDir(dir.path()).mkdir(made));
    } else if (kind == u"pty") {
        QVERIFY(pty.ok());
        target = pty.slave;
    }
    const QString path = name.isEmpty() ? pty.slave : dir.filePath(name);
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(opens >= 0);
    const auto closeOpens = qScopeGuard([opens] { ::close(opens); });
    if (kind == u"fifo" || kind == u"pty")
        QVERIFY(::inotify_add_watch(opens, QFile::encodeName(target).constData(), IN_OPEN) >= 0);

    DisplayBox *box = w->box;
    const QString h = u"abc<0D><0A>def"_s;
    box->setHistory(h, 0, 4);
    SaveDialogs answers(path, replace);
    QSignalSpy ended(box, &DisplayBox::saveEnded);
    QString tip;
    pick(box, u"Save As\u2026"_s, nullptr, &tip);
    QVERIFY2(tip.contains(u"whole history"_s), qPrintable(tip));
    QTRY_COMPARE(ended.size(), 1);

    QCOMPARE(answers.fileDialogs, 1);
    for (const Shown &b : std::as_const(answers.boxes))
        QCOMPARE(b.format, Qt::PlainText);
    const bool asked = kind == u"file";
    QCOMPARE(answers.questions, asked ? 1 : 0);
    if (asked)
        QVERIFY2(
            answers.boxes.constFirst().text.contains(dir.filePath(made) + u" already exists"_s),
            qPrintable(answers.boxes.constFirst().text));
    if (error.isEmpty()) {
        QCOMPARE(answers.boxes.size(), answers.questions);
    } else {
        QCOMPARE(answers.boxes.size(), 1);
        const QString shown = answers.boxes.constFirst().text;
        QVERIFY2(shown.startsWith(u"The text was not saved: "_s) && shown.contains(error) &&
                     shown.contains(path),
                 qPrintable(shown));
        QCOMPARE(ended.at(0).at(0).toString().isEmpty(), false);
    }
    if (!written.isEmpty()) {
        QCOMPARE(ended.at(0).at(0).toString(), QString());
        QFile f(dir.filePath(written));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), h.toLatin1());
    } else if (kind == u"file") {
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }
    // Nothing left beside it: no temporary file, nothing under another name.
    const QStringList expected = [&] {
        QStringList l;
        if (!made.isEmpty() && kind != u"pty")
            l << made;
        if (!written.isEmpty() && !l.contains(written))
            l << written;
        l.sort();
        return l;
    }();
    if (!made.contains(u'/'))
        QCOMPARE(QDir(dir.path())
                     .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
                 expected);
    char events[4096];
    QCOMPARE(::read(opens, events, sizeof events), ssize_t(-1)); // never opened
    QCOMPARE(errno, EAGAIN);
}

// A disk that stops answering while the text is written (a FUSE daemon
// frozen as a hung NFS server or a dying USB disk would be): the window goes
// on answering, and once the disk answers again the failure is told.
void TestDisplayBox::saveOntoAHungDisk() {
    FrozenFuse fuse;
    if (!fuse.ok())
        QSKIP(qPrintable(u"NOT RUN: "_s + fuse.why()));
    DisplayBox *box = w->box;
    box->setText(u"abc"_s);
    // The daemon stops when the user agrees to replace the file: after the
    // dialog has looked at the name, before anything is written.
    SaveDialogs answers(fuse.file(), true, [&] { fuse.freeze(); });
    QSignalSpy ended(box, &DisplayBox::saveEnded);
    pick(box, u"Save As\u2026"_s);
    QTRY_COMPARE(answers.questions, 1);

    int ticks = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(10);
    QTRY_VERIFY(ticks >= 20);
    // The window still paints and takes what the line brings.
    box->setText(u"hello<20>world"_s);
    QTest::mouseDClick(box, Qt::LeftButton, {}, pointAt(box, 10));
    QCOMPARE(box->selectedText(), u"world"_s);
    QVERIFY(ended.isEmpty()); // the write still hangs

    fuse.thaw(); // the daemon cannot create files: the write fails and says why
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(answers.boxes.size(), 2);
    const QString shown = answers.boxes.at(1).text;
    QVERIFY2(shown.startsWith(u"The text was not saved: cannot write "_s + fuse.file()),
             qPrintable(shown));
}

void TestDisplayBox::accessibleSelection() {
    DisplayBox *box = w->box;
    box->setHistory(u"0123456789abcdef", 3, 10); // shows "6789abcdef"
    QAccessibleInterface *ai = QAccessible::queryAccessibleInterface(box);
    QVERIFY(ai);
    QAccessibleTextInterface *t = ai->textInterface();
    QVERIFY(t);
    QCOMPARE(t->selectionCount(), 0);
    t->setSelection(0, 2, 5);
    QCOMPARE(box->selectedText(), QStringLiteral("89a"));
    int start = -1, end = -1;
    t->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(2, 5));
    QCOMPARE(t->selectionCount(), 1);
    QCOMPARE(t->text(start, end), QStringLiteral("89a"));
    // A mouse selection reads the same way.
    drag(box, 0, 4);
    t->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, 4));
    t->removeSelection(0);
    QCOMPARE(t->selectionCount(), 0);
    QCOMPARE(box->selectedText(), QString());
}

// What assistive technology asks in screen coordinates: where a character
// is drawn, and which character is at a point.
void TestDisplayBox::accessibleCharacterGeometry() {
    DisplayBox *box = w->box;
    w->move(137, 61); // screen and box coordinates differ
    const int cols = box->columns();
    box->setText(history(cols * 2 + cols / 2)); // two full lines and half of one
    QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(box)->textInterface();
    QVERIFY(t);
    const qreal cw = QFontMetricsF(box->font()).horizontalAdvance(QLatin1Char('W'));
    const int lh = QFontMetrics(box->font()).height();
    for (int i = 0; i < t->characterCount(); ++i) {
        const QRect r = t->characterRect(i);
        const QPoint middle = box->mapToGlobal(pointAt(box, i));
        QVERIFY2(r.contains(middle), qPrintable(u"character %1"_s.arg(i)));
        QVERIFY2(qAbs(r.width() - cw) <= 1 && r.height() == lh,
                 qPrintable(u"character %1: %2 x %3"_s.arg(i).arg(r.width()).arg(r.height())));
        QCOMPARE(t->offsetAtPoint(middle), i);
        QCOMPARE(t->offsetAtPoint(r.topLeft()), i);
        QCOMPARE(t->offsetAtPoint(r.bottomRight()), i);
        if (i % cols)
            QCOMPARE(r.left(), t->characterRect(i - 1).right() + 1); // neighbours touch
    }
    QCOMPARE(t->characterRect(-1), QRect());
    QCOMPARE(t->characterRect(t->characterCount()), QRect());
}

void TestDisplayBox::accessiblePointsWithoutCharacter_data() {
    QTest::addColumn<QPoint>("from"); // a character: column, row
    QTest::addColumn<QPoint>("step"); // then this many character cells on
    QTest::newRow("after the last character") << QPoint(0, 2) << QPoint(1, 0);
    QTest::newRow("below the last line") << QPoint(0, 1) << QPoint(0, 2);
    QTest::newRow("left of the first column") << QPoint(0, 0) << QPoint(-1, 0);
    QTest::newRow("above the first line") << QPoint(3, 0) << QPoint(0, -1);
    QTest::newRow("right of the last column") << QPoint(-1, 0) << QPoint(1, 0);
    QTest::newRow("far outside the box") << QPoint(0, 0) << QPoint(-40, -20);
}

void TestDisplayBox::accessiblePointsWithoutCharacter() {
    QFETCH(QPoint, from);
    QFETCH(QPoint, step);
    DisplayBox *box = w->box;
    w->move(137, 61);
    const int cols = box->columns();
    box->setText(history(cols * 2 + 1)); // the third line holds one character
    QAccessibleTextInterface *t = QAccessible::queryAccessibleInterface(box)->textInterface();
    const int col = from.x() < 0 ? cols - 1 : from.x();
    const QRect r = t->characterRect(from.y() * cols + col);
    QVERIFY(r.isValid());
    const QPoint p = r.center() + QPoint(step.x() * r.width(), step.y() * r.height());
    QCOMPARE(t->offsetAtPoint(p), -1);
}

QTEST_MAIN(TestDisplayBox)
#include "tst_displaybox.moc"

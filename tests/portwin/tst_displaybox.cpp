#include "portwin/displaybox.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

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
void pick(DisplayBox *box, const QString &item, bool *wasEnabled = nullptr) {
    QTimer::singleShot(0, box, [item, wasEnabled] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        for (QAction *a : menu->actions()) {
            if (a->text() != item)
                continue;
            if (wasEnabled)
                *wasEnabled = a->isEnabled();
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
    void accessibleSelection();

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
    // Copy All takes the whole history, as the box shows it.
    pick(box, QStringLiteral("Copy All"));
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->formats(),
             QStringList{QStringLiteral("text/plain")});
    QCOMPARE(QGuiApplication::clipboard()->text(), h);
    QCOMPARE(box->selectedText(), QStringLiteral("login")); // copying keeps the selection
}

void TestDisplayBox::saveAs_data() {
    QTest::addColumn<QString>("name"); // in a fresh directory; "/..." taken as it is
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("error");
    QTest::newRow(".txt added") << QStringLiteral("boot") << QStringLiteral("boot.txt")
                                << QString();
    QTest::newRow("own suffix kept")
        << QStringLiteral("boot.log") << QStringLiteral("boot.log") << QString();
    QTest::newRow("existing file replaced")
        << QStringLiteral("old.txt") << QStringLiteral("old.txt") << QString();
    // Looked at, never opened or replaced.
    QTest::newRow("a device is refused") << QStringLiteral("/dev/null") << QString()
                                         << QStringLiteral("/dev/null is not a regular file");
    QTest::newRow("a directory is refused")
        << QStringLiteral("/tmp") << QString() << QStringLiteral("/tmp is not a regular file");
    QTest::newRow("missing directory")
        << QStringLiteral("no/such/dir/x.txt") << QString() << QStringLiteral("cannot write");
}

void TestDisplayBox::saveAs() {
    QFETCH(QString, name);
    QFETCH(QString, written);
    QFETCH(QString, error);
    QTemporaryDir dir;
    {
        QFile old(dir.filePath(QStringLiteral("old.txt")));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("something longer that was there before");
    }
    DisplayBox *box = w->box;
    const QString h = QStringLiteral("abc<0D><0A>def");
    box->setHistory(h, 0, 4);
    const QString path = name.startsWith(u'/') ? name : dir.filePath(name);
    box->setSavePathChooser([path] { return path; });
    QSignalSpy failed(box, &DisplayBox::saveFailed);
    pick(box, QStringLiteral("Save As\u2026"));
    if (error.isEmpty()) {
        QCOMPARE(failed.size(), 0);
        QFile f(dir.filePath(written));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), h.toLatin1());
    } else {
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.at(0).at(0).toString().contains(error),
                 qPrintable(failed.at(0).at(0).toString()));
    }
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

QTEST_MAIN(TestDisplayBox)
#include "tst_displaybox.moc"

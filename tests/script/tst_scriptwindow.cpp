// The Script window: what it shows of a run, and Stop.
#include "script/scriptrunner.h"
#include "script/scriptwindow.h"
#include "tests/script/fakescriptport.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class tst_ScriptWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsTheRunAndStops();
    void keepsTheLast200Lines();
    void escapeStopsThenCloses();
    void aLongErrorKeepsTheWindowItsSize();

private:
    QString save(const QByteArray &script);
    QTemporaryDir dir;
};

QString tst_ScriptWindow::save(const QByteArray &script) {
    QFile f(dir.filePath(u"boot.lua"_s));
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(script);
    return f.fileName();
}

void tst_ScriptWindow::showsTheRunAndStops() {
    FakeScriptPort port;
    ScriptRunner runner(&port);
    port.runner = &runner;
    QVERIFY(runner.start(save("print('hello <b>')\nexpect('login:', 10000)")));
    ScriptWindow w(&runner, u"COM7"_s, nullptr);
    w.show();
    QCOMPARE(w.windowTitle(), u"Script - COM7"_s);
    QCOMPARE(w.findChild<QLabel *>(u"scriptFile"_s)->text(), u"boot.lua"_s);
    QTRY_VERIFY(w.stateText().startsWith(u"waiting for `login:` "_s));
    QVERIFY(w.stateText().endsWith(u" s of 10 s"_s));
    const QString first = w.stateText();
    QTRY_VERIFY(w.stateText() != first); // the clock moves on by itself
    QCOMPARE(w.output(), QStringList{u"hello <b>"_s});
    QVERIFY(w.stopButton()->isEnabled());
    QTest::mouseClick(w.stopButton(), Qt::LeftButton);
    QTRY_COMPARE(w.stateText(), u"stopped"_s);
    QVERIFY(!w.stopButton()->isEnabled());
}

void tst_ScriptWindow::keepsTheLast200Lines() {
    FakeScriptPort port;
    ScriptRunner runner(&port);
    port.runner = &runner;
    QVERIFY(runner.start(save("for i = 1, 1000 do print('line ' .. i) end\nexit(3)")));
    ScriptWindow w(&runner, u"COM7"_s, nullptr);
    QTRY_COMPARE(w.stateText(), u"ended with code 3"_s);
    const QStringList out = w.output();
    QCOMPARE(out.size(), 200);
    QCOMPARE(out.first(), u"line 801"_s);
    QCOMPARE(out.last(), u"line 1000"_s);
}

void tst_ScriptWindow::escapeStopsThenCloses() {
    FakeScriptPort port;
    ScriptRunner runner(&port);
    port.runner = &runner;
    QVERIFY(runner.start(save("while true do end")));
    ScriptWindow w(&runner, u"COM7"_s, nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::keyClick(&w, Qt::Key_Escape);
    QTRY_COMPARE(w.stateText(), u"stopped"_s);
    QVERIFY(w.isVisible());
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(!w.isVisible());
}

// A 1 MiB error: the state line says how it starts, the output holds it as
// far as a line is shown, and the window grows by a few lines at most.
void tst_ScriptWindow::aLongErrorKeepsTheWindowItsSize() {
    FakeScriptPort port;
    ScriptRunner runner(&port);
    port.runner = &runner;
    QVERIFY(runner.start(save("error(string.rep('e ', 512 * 1024), 0)")));
    ScriptWindow w(&runner, u"COM7"_s, nullptr);
    w.show();
    const QSize before = w.size();
    QTRY_VERIFY(w.stateText().startsWith(u"error: e e e"_s));
    QCOMPARE(w.stateText().size(), 301);
    QTRY_COMPARE(w.output().size(), 1);
    QVERIFY(w.output().constFirst().endsWith(u"more bytes"_s));
    QCOMPARE(w.output().constFirst().size(), u"error: "_s.size() + 4096 + u"\u2026 1044480 more bytes"_s.size());
    QVERIFY2(w.height() < before.height() + 200, qPrintable(QString::number(w.height())));
}

QTEST_MAIN(tst_ScriptWindow)
#include "tst_scriptwindow.moc"

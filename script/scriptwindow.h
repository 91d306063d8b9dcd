#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class ScriptRunner;

// "Script - COMn": the script's file name, where it is ("waiting for `login:`
// 3.2 s of 10 s", "ended with code 3", "error: boot.lua:12: ..."), the last
// lines it printed, and Stop. Non-modal; it shows what the runner reports
// and tells it only to stop. Closing it (or Esc) while the script runs stops
// the script; afterwards it just closes. A window that had the keys when Stop
// (or Esc) was pressed hands them back to its port window.
class ScriptWindow : public QDialog {
    Q_OBJECT
public:
    ScriptWindow(ScriptRunner *runner, const QString &portName, QWidget *parent);

    QString stateText() const;
    QStringList output() const;
    QPushButton *stopButton() const { return stop_; }

protected:
    void closeEvent(QCloseEvent *e) override;
    void reject() override;

private:
    void refresh();
    void append(const QStringList &lines);
    void giveKeysBack();

    QPointer<ScriptRunner> runner_; // goes first when the port window closes
    QLabel *file_;
    QLabel *state_;
    QPlainTextEdit *output_;
    QPushButton *stop_;
    QTimer clock_; // runs only while the state text counts time
    static constexpr int kStateChars = 300;
    bool longErrorShown_ = false;
};

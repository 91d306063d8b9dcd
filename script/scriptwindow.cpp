#include "script/scriptwindow.h"

#include "script/scriptrunner.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ScriptWindow::ScriptWindow(ScriptRunner *runner, const QString &portName, QWidget *parent)
    : QDialog(parent), runner_(runner) {
    setObjectName(QStringLiteral("scriptWindow"));
    setWindowTitle(QStringLiteral("Script - ") + portName);
    setModal(false);
    // The keys stay with the port window: the user goes on typing to the line.
    setAttribute(Qt::WA_ShowWithoutActivating);

    file_ = new QLabel(this);
    file_->setObjectName(QStringLiteral("scriptFile"));
    file_->setTextFormat(Qt::PlainText);
    file_->setText(QFileInfo(runner->path()).fileName());
    file_->setToolTip(QDir::toNativeSeparators(runner->path()));
    state_ = new QLabel(this);
    state_->setObjectName(QStringLiteral("scriptState"));
    // No accessible name of its own: a screen reader reads the state itself.
    state_->setTextFormat(Qt::PlainText); // a pattern or a message may hold "<b>"
    state_->setWordWrap(true);
    state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    output_ = new QPlainTextEdit(this);
    output_->setObjectName(QStringLiteral("scriptOutput"));
    output_->setAccessibleName(QStringLiteral("Script output"));
    output_->setReadOnly(true);
    output_->setMaximumBlockCount(ScriptRunner::kPrintedLines);
    output_->setLineWrapMode(QPlainTextEdit::NoWrap);
    output_->setFocusPolicy(Qt::NoFocus);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setObjectName(QStringLiteral("scriptStop"));
    stop_->setAutoDefault(false);
    stop_->setFocusPolicy(Qt::NoFocus);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(file_);
    layout->addWidget(state_);
    layout->addWidget(output_, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(stop_);
    layout->addLayout(buttons);
    resize(420, 260);

    connect(stop_, &QPushButton::clicked, runner, &ScriptRunner::stop);
    connect(stop_, &QPushButton::clicked, this, &ScriptWindow::giveKeysBack);
    connect(runner, &ScriptRunner::statusChanged, this, &ScriptWindow::refresh);
    connect(runner, &ScriptRunner::printed, this, &ScriptWindow::append);
    clock_.setInterval(100);
    connect(&clock_, &QTimer::timeout, this, &ScriptWindow::refresh);
    refresh();
}

QString ScriptWindow::stateText() const {
    return state_->text();
}

QStringList ScriptWindow::output() const {
    const QString text = output_->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

void ScriptWindow::refresh() {
    if (!runner_) {
        clock_.stop();
        return;
    }
    const ScriptStatus s = runner_->status();
    QString text = statusText(s, ScriptStatus::Clock::now());
    // A long error keeps the window its size: the line says where it starts,
    // the output below holds all of it.
    if (text.size() > kStateChars) {
        if (s.phase == ScriptStatus::Phase::Ended && !longErrorShown_) {
            longErrorShown_ = true;
            output_->appendPlainText(text);
        }
        text = text.left(kStateChars) + QChar(0x2026);
    }
    state_->setText(text);
    const bool ended = s.phase == ScriptStatus::Phase::Ended;
    stop_->setEnabled(!ended && s.phase != ScriptStatus::Phase::Stopping);
    if (s.ticking() && !clock_.isActive())
        clock_.start();
    else if (!s.ticking())
        clock_.stop();
}

void ScriptWindow::append(const QStringList &lines) {
    for (const QString &line : lines)
        output_->appendPlainText(line);
}

void ScriptWindow::closeEvent(QCloseEvent *e) {
    if (runner_)
        runner_->stop();
    QDialog::closeEvent(e);
}

void ScriptWindow::reject() {
    if (runner_ && runner_->isRunning()) { // Esc: as Stop, the window stays to say how it ended
        runner_->stop();
        giveKeysBack();
        return;
    }
    const bool hadKeys = isActiveWindow();
    QDialog::reject();
    if (hadKeys && parentWidget())
        parentWidget()->window()->activateWindow();
}

// Typed keys belong to the port window's line; without a window manager
// nobody else would give them back, and here they would be dropped.
void ScriptWindow::giveKeysBack() {
    if (isActiveWindow() && parentWidget())
        parentWidget()->window()->activateWindow();
}

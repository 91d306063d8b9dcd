/*
 * Edits the twelve function-key strings through a model: a radio button picks the key, and the box
 * shows that key's entry after TestStrings::toBoxText. Picking another key or pressing OK converts
 * the box back with fromBoxText and writes it into the model's current key. StringBox caps the
 * entry at TestStrings::kMaxLength, counting each line break as two, for typed keys, pastes, drops
 * and Ctrl+Enter alike. An event filter on the box and the dialog's own key handler route Enter
 * and Esc to OK.
 */
#include "teststrings/definestrings.h"

#include "layout/messagebox.h"
#include "layout/modal.h"
#include "layout/twips.h"

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>

namespace {

// Characters a piece of box text takes in the entry: a line break is CR LF.
qsizetype entryCost(const QString &boxText) {
    // Each character counts once and each break once more, so "ab\ncd" costs 6. The paragraph and
    // line separators are counted because selectedText() uses them for line ends.
    qsizetype n = boxText.size();
    for (const QChar c : boxText)
        if (c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            ++n;
    return n;
}

// The strings box: holds no more than an entry can, and says so when a paste
// or a drop is cut. Pasting a megabyte-long line unchecked keeps the text
// layout busy for minutes.
class StringBox : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    // Inserts text at the cursor, cut to the room left; true if all of it fit.
    bool insertLimited(QString text) {
        // Every break form becomes one LF, so each costs exactly 2: a pasted "a\r\nb" becomes
        // "a\nb" and costs 4, not 5.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(u'\r', u'\n');
        // The selection is replaced by the insert, so its cost is given back: an entry 2 short of
        // the limit with 3 characters selected leaves room for 5.
        qsizetype room =
            TestStrings::kMaxLength - entryLength() + entryCost(textCursor().selectedText());
        qsizetype take = 0;
        for (; take < text.size(); ++take) {
            const qsizetype cost = text.at(take) == u'\n' ? 2 : 1;
            // A break that needs 2 when only 1 is left ends the cut, so a CR LF is never split in
            // half.
            if (cost > room)
                break;
            room -= cost;
        }
        // With a selection, even an empty insert runs, so typing over selected text still removes
        // it when nothing new fits.
        if (take > 0 || textCursor().hasSelection())
            insertPlainText(text.left(take));
        return take == text.size();
    }

protected:
    void insertFromMimeData(const QMimeData *source) override {
        if (!source || !source->hasText())
            return;
        if (!insertLimited(source->text())) {
            // Shown only when the paste or drop was cut; the box is run modally, then freed here.
            auto *box = new MessageBox(
                QMessageBox::Information, QStringLiteral("Define Strings"),
                QStringLiteral("The text is cut at %1 characters, the most a test string "
                               "holds (a line break counts as two).")
                    .arg(TestStrings::kMaxLength),
                window());
            Modal::exec(box);
            delete box;
        }
    }

    void keyPressEvent(QKeyEvent *e) override {
        const QString t = e->text();
        // Only printable text without Ctrl or Alt counts as typing; shortcuts, arrows and
        // Backspace go to the base handler unchecked.
        const bool typing = !t.isEmpty() && t.at(0).isPrint() &&
                            !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        if (typing) {
            if (!insertLimited(t))
                QApplication::beep();
            // Accepted and returned so the base class does not insert the text a second time.
            e->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(e);
    }

private:
    qsizetype entryLength() const {
        const QTextDocument *d = document();
        // characterCount() includes one separator between blocks and one at the end; adding the
        // separators again makes each break count 2. For "ab\ncd": 6 - 1 + 1 = 6, the same as
        // entryCost.
        return d->characterCount() - 1 + (d->blockCount() - 1);
    }
};

} // namespace

DefineStrings::DefineStrings(KeyStringTable &edit, QWidget *parent)
    : ProgramDialog(parent, QStringLiteral("DefineStrings"), QStringLiteral("Define Strings"), 6510,
                    3510),
      model(edit) {
    OKButton =
        addButton(QStringLiteral("OKButton"), QStringLiteral("&OK"), 5280, 240, 1095, 375, true);
    CancelButton =
        addButton(QStringLiteral("CancelButton"), QStringLiteral("&Cancel"), 5280, 720, 1095, 375);

    auto *Frame1 = new QGroupBox(QStringLiteral("Key"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(Twips::rect(120, 120, 1095, 3255));
    // Key[0] is never set; keys are indexed 1 to 12 as in the model.
    for (int i = 1; i <= 12; ++i) {
        Key[i] = new QRadioButton(QStringLiteral("F%1").arg(i), Frame1);
        Key[i]->setObjectName(QStringLiteral("Key%1").arg(i));
        Key[i]->setGeometry(Twips::rect(120, 240 * i, 855, 255));
        connect(Key[i], &QRadioButton::clicked, this, [this, i] {
            // Re-clicking the selected key does nothing; otherwise selectKey stores the box in the
            // old key and returns the new key's entry.
            if (i != model.nCurrentKey)
                StringValue->setPlainText(TestStrings::toBoxText(model.selectKey(i, boxText())));
        });
    }

    StringValue = new StringBox(this);
    StringValue->setObjectName(QStringLiteral("StringValue"));
    StringValue->setAccessibleName(QStringLiteral("String"));
    StringValue->setGeometry(Twips::rect(1320, 240, 3855, 3135));
    StringValue->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    StringValue->setTabChangesFocus(true);
    StringValue->setToolTip(QStringLiteral("Ctrl+Enter starts a new line (sent as CR LF). "
                                           "At most %1 characters; a line break counts as two.")
                                .arg(TestStrings::kMaxLength));
    QFont f(QStringLiteral("Courier New"));
    f.setPointSizeF(9.75);
    f.setStyleHint(QFont::Monospace);
    StringValue->setFont(f);
    // Filtering on the box lets Enter and Esc reach the dialog before the edit would take them.
    StringValue->installEventFilter(this);

    connect(OKButton, &QPushButton::clicked, this, &DefineStrings::okClicked);
    connect(CancelButton, &QPushButton::clicked, this, &DefineStrings::cancelClicked);

    // The key group is one stop, at whichever key is selected.
    setTabOrder(OKButton, CancelButton);
    setTabOrder(CancelButton, Key[1]);
    for (int i = 1; i < 12; ++i)
        setTabOrder(Key[i], Key[i + 1]);
    setTabOrder(Key[12], StringValue);

    // Load step.
    StringValue->setPlainText(TestStrings::toBoxText(model.load()));
    // setChecked does not emit clicked, so no selectKey runs; it matches the current key 1 that
    // load() set.
    Key[1]->setChecked(true);
    OKButton->setFocus();
}

QString DefineStrings::boxText() const {
    // toPlainText() would turn a no-break space (0xA0) into a space.
    return TestStrings::fromBoxText(StringValue->document()->toRawText());
}

void DefineStrings::okClicked() {
    // The box holds edits to the current key not yet in the model; they are stored before the
    // dialog closes.
    model.ok(boxText());
    accept();
}

void DefineStrings::cancelClicked() {
    model.cancel();
    reject();
}

bool DefineStrings::eventFilter(QObject *o, QEvent *e) {
    if (o == StringValue && e->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(e);
        // Plain Enter presses OK; Ctrl+Enter inserts a break, which needs room for 2, and beeps
        // when there is none. Returning true stops the edit from also handling the key.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            if (k->modifiers() & Qt::ControlModifier) {
                if (!static_cast<StringBox *>(StringValue)->insertLimited(QStringLiteral("\n")))
                    QApplication::beep();
            } else
                okClicked();
            return true;
        }
        // Esc saves like OK rather than discarding the edits.
        if (k->key() == Qt::Key_Escape) {
            okClicked();
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

void DefineStrings::keyPressEvent(QKeyEvent *e) {
    // OK is both the default and the cancel button here.
    if (e->key() == Qt::Key_Escape) {
        // Reached when focus is off the box; QDialog's own handling would reject on Esc.
        okClicked();
        return;
    }
    QDialog::keyPressEvent(e);
}

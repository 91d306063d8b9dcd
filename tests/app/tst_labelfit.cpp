// Every caption of every dialog and window fits its control in the font the
// program gives it: the twip sizes leave little room, and a wider font clips
// "Baud rate:" to "Baud rat".

#include "app/aboutbox.h"
#include "app/selectport.h"
#include "portconfig/configuredialog.h"
#include "portwin/portwindow.h"
#include "portwin/portwindowhost.h"
#include "serial/ports/portmap.h"
#include "teststrings/definestrings.h"
#include "teststrings/teststrings.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTest>

#include <memory>

namespace {

// Stands in for the frame that a port window is built against: every menu, arrange and placement
// callback does nothing. The key strings start from the test defaults and the edit strings start
// empty, so a port window can be measured with no frame around it.
struct NoHost : PortWindowHost {
    KeyStringTable keys = TestStrings::defaults(), edit;
    void mnuFileOpen_Click() override {}
    void mnuFileExit_Click() override {}
    void arrange(int) override {}
    void mnuHelpAbout_Click() override {}
    void placeDialog(QWidget *) override {}
    KeyStringTable &keyStrings() override { return keys; }
    KeyStringTable &editStrings() override { return edit; }
};

// Turns a mnemonic caption into the text the control draws. A doubled ampersand is parked as \x01
// so the removal of single ampersands cannot eat it, and is then restored as one literal
// ampersand. For example, "Save && &Quit" becomes "Save & Quit".
QString shown(QString caption) {
    caption.replace(QLatin1String("&&"), QLatin1String("\x01"));
    caption.remove(QLatin1Char('&'));
    caption.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return caption;
}

// The room the style gives a control's caption, and the caption's size.
struct Fit {
    QString text;
    QSize needed, room;
};

// Asks the widget's own style for the rectangle the caption is drawn in, and measures the drawn
// caption with the widget's font. QPushButton is tested before QAbstractButton because a push
// button is also an abstract button but uses a different sub-element. Any other widget gets an
// empty Fit, which captionsFit_data skips.
Fit fitOf(QWidget *w) {
    const QFontMetrics fm(w->font());
    auto need = [&](const QString &t) { return QSize(fm.horizontalAdvance(t), fm.height()); };
    if (auto *l = qobject_cast<QLabel *>(w)) {
        // A label's margin lies on both sides of the text, and a negative indent counts as none.
        const int extra = 2 * l->margin() + qMax(0, l->indent());
        return {l->text(), need(l->text()) + QSize(extra, 0), l->contentsRect().size()};
    }
    if (auto *b = qobject_cast<QPushButton *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        const QRect r = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        return {shown(b->text()), need(shown(b->text())), r.size()};
    }
    if (auto *b = qobject_cast<QAbstractButton *>(w)) { // option buttons
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        const QRect r = b->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, b);
        // Clipped to the widget's own rectangle, so the style cannot report more room than the
        // control actually has.
        return {shown(b->text()), need(shown(b->text())), r.intersected(b->rect()).size()};
    }
    if (auto *g = qobject_cast<QGroupBox *>(w)) {
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        // The label's rectangle is asked for with the frame present, as the box is drawn.
        opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect r =
            g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        return {g->title(), need(g->title()), r.intersected(g->rect()).size()};
    }
    if (auto *c = qobject_cast<QComboBox *>(w)) { // the widest entry
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        const QRect r =
            c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        // For a combo box, the room is the edit field and the caption is the widest item. The
        // strict comparison keeps the first of equally wide items. An empty box leaves the text
        // empty, so it gets no row.
        Fit f{QString(), QSize(), r.size()};
        for (int i = 0; i < c->count(); ++i)
            if (need(c->itemText(i)).width() > f.needed.width())
                f = {c->itemText(i), need(c->itemText(i)), r.size()};
        return f;
    }
    return {};
}

} // namespace

class tst_LabelFit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void captionsFit_data();
    void captionsFit();

private:
    NoHost host;
    KeyStringTable edit = TestStrings::defaults();
    // Owns the top-level windows; the data rows hold raw pointers to their children, valid while
    // this test object lives.
    std::vector<std::unique_ptr<QWidget>> windows;
};

// Every window is built and polished once, before the data function walks them. A one-entry port
// map gives SelectPort something to list, and waitListed makes its combo box hold that entry
// before it is measured. ensurePolished applies the style and fonts, so the measured sizes are the
// ones shown.
void tst_LabelFit::initTestCase() {
    PortMap::setCurrent({{2, QStringLiteral("loopback")}});
    auto *select = new SelectPort;
    QVERIFY(select->waitListed());
    windows.emplace_back(select);
    windows.emplace_back(new Configure);
    windows.emplace_back(new DefineStrings(edit));
    windows.emplace_back(new AboutBox);
    windows.emplace_back(new MDIChild1(&host));
    for (auto &w : windows)
        w->ensurePolished();
}

void tst_LabelFit::captionsFit_data() {
    QTest::addColumn<QWidget *>("control");
    for (auto &w : windows) {
        const QList<QWidget *> controls = w->findChildren<QWidget *>();
        for (QWidget *c : controls) {
            const Fit f = fitOf(c);
            if (f.text.isEmpty())
                continue;
            // One row per captioned control, named by window, control and caption, so a failure
            // points at the exact text.
            QTest::addRow("%s %s \"%s\"", qPrintable(w->objectName()), qPrintable(c->objectName()),
                          qPrintable(f.text))
                << c;
        }
    }
}

void tst_LabelFit::captionsFit() {
    QFETCH(QWidget *, control);
    // The fit is computed again here rather than carried in the row, and a failure reports the
    // font family and point size that clipped it.
    const Fit f = fitOf(control);
    QVERIFY2(f.needed.width() <= f.room.width() && f.needed.height() <= f.room.height(),
             qPrintable(QStringLiteral("%1 needs %2x%3 in %4 %5pt, has %6x%7")
                            .arg(f.text)
                            .arg(f.needed.width())
                            .arg(f.needed.height())
                            .arg(control->font().family())
                            .arg(control->font().pointSizeF())
                            .arg(f.room.width())
                            .arg(f.room.height())));
}

QTEST_MAIN(tst_LabelFit)
#include "tst_labelfit.moc"

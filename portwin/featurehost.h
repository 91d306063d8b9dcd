#pragma once

#include <QAction>
#include <QString>

class QDialog;
class QWidget;

// What the controllers of a port window's features (Capture to File, Send
// File, Run Script, Send Bytes, Send Break) ask of the window that holds
// them: its bell, its messages and dialogs placed by the frame's rule, and
// the line's keys. The window implements it; a controller knows nothing else
// of the form.
class FeatureHost {
public:
    virtual ~FeatureHost() = default;
    virtual void beep() = 0; // a refused action
    // A warning message over the frame, placed by the dialog rule.
    virtual void warn(const QString &title, const QString &text) = 0;
    // Shows a modal dialog, placed by the dialog rule as it shows.
    virtual int execPlaced(QDialog *dialog) = 0;
    virtual QWidget *dialogParent() const = 0;
    // The port window: parent of a feature's own small windows, which close
    // with it and hand the keys back to it.
    virtual QWidget *portWindow() = 0;
    // Places a small non-modal window by the dialog rule before it shows.
    virtual void placeDialog(QWidget *window) = 0;
    // Greys the items the port cannot do now, with the reason as tip.
    virtual void syncPortItems() = 0;
    // The keys back to the port window's line: without a window manager
    // nobody else hands them back, and typed keys would go nowhere.
    virtual void giveKeysBack() = 0;
};

// An item the port cannot do now: greyed, the reason as its tips (the frame
// has no status bar, so it shows on hover). Enabled with no tip otherwise.
inline void showAvailability(QAction *item, const QString &why) {
    item->setEnabled(why.isEmpty());
    item->setStatusTip(why);
    item->setToolTip(why);
}

#pragma once

#include <QMessageBox>
#include <QStringList>

// Every message box of the program. Its text often carries what others wrote
// (the name of a process holding a port, a server's words, a device path, a
// system error), so it is shown as written, never read as markup. Such text
// can be long (a path of 80 KB, a port map file of garbage): past about
// kMaxRows rows of kRowChars characters the box shows the lines that fit, none
// cut past kMaxLineChars, so that it never grows taller than a screen, and the
// whole text under Show Details, where it scrolls.
class MessageBox : public QMessageBox {
public:
    static constexpr qsizetype kRowChars = 80;
    static constexpr qsizetype kMaxRows = 30;
    static constexpr qsizetype kMaxLineChars = 400;

    MessageBox(Icon icon, const QString &title, const QString &text, QWidget *parent)
        : QMessageBox(icon, title, QString(), QMessageBox::Ok, parent) {
        setTextFormat(Qt::PlainText);
        const QString shown = shortened(text);
        setText(shown);
        if (shown != text)
            setDetailedText(text);
    }

    // The text as the box shows it: unchanged when it fits.
    static QString shortened(const QString &text) {
        auto rows = [](qsizetype chars) { return qMax<qsizetype>(1, (chars + kRowChars - 1) / kRowChars); };
        const QStringList lines = text.split(QLatin1Char('\n'));
        qsizetype total = 0;
        for (const QString &line : lines)
            total += rows(line.size());
        if (total <= kMaxRows)
            return text;
        QStringList kept;
        qsizetype used = 2; // the note at the end
        for (QString line : lines) {
            if (line.size() > kMaxLineChars) {
                qsizetype n = kMaxLineChars;
                if (line.at(n - 1).isHighSurrogate())
                    --n; // never half a character
                line = line.left(n) + QStringLiteral("...");
            }
            used += rows(line.size());
            if (used > kMaxRows)
                break;
            kept << line;
        }
        kept << QString() << QStringLiteral("(The whole text is under Show Details.)");
        return kept.join(QLatin1Char('\n'));
    }
};

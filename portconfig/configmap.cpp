/*
 * Fixed lists for the configuration dialog's four boxes, the mapping between their positions and a
 * LineSettings block, and the captions and messages built from such a block. presetFrom turns a
 * port's settings into list positions for the dialog. applyTo writes the positions the dialog
 * returns into a copy of the block. caption, describe and the message builders render a block as
 * text. Each list is a function-local static, built once and returned by reference, so every
 * caller sees the same entries in the same order.
 */
#include "portconfig/configmap.h"

namespace ConfigMap {

const QStringList &baudEntries() {
    // A Selection holds a position in this list, and the rate written to the port is the entry's
    // text read as a number. Inserting an entry shifts every later position, and kBaud9600 must
    // still point at "9600".
    static const QStringList list = {
        QStringLiteral("150"), QStringLiteral("300"), QStringLiteral("600"), QStringLiteral("1200"),
        QStringLiteral("2400"), QStringLiteral("4800"), QStringLiteral("9600"),
        QStringLiteral("19200"), QStringLiteral("38400"), QStringLiteral("57600"),
        QStringLiteral("115200"),
        // Today's adapters: logging at 921600, flashing at 1.5 to 3 Mbaud.
        QStringLiteral("230400"), QStringLiteral("460800"), QStringLiteral("500000"),
        QStringLiteral("576000"), QStringLiteral("921600"), QStringLiteral("1000000"),
        QStringLiteral("1152000"), QStringLiteral("1500000"), QStringLiteral("2000000"),
        QStringLiteral("2500000"), QStringLiteral("3000000"), QStringLiteral("3500000"),
        QStringLiteral("4000000")};
    return list;
}

const QStringList &parityEntries() {
    static const QStringList list = {QStringLiteral("None"), QStringLiteral("Odd"),
                                     QStringLiteral("Even"), QStringLiteral("Mark"),
                                     QStringLiteral("Space")};
    return list;
}

const QStringList &dataBitsEntries() {
    static const QStringList list = {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7"),
                                     QStringLiteral("8")};
    return list;
}

const QStringList &stopBitsEntries() {
    static const QStringList list = {QStringLiteral("1"), QStringLiteral("1.5"),
                                     QStringLiteral("2")};
    return list;
}

namespace {

// Position of "9600" in baudEntries(): 150, 300, 600, 1200, 2400 and 4800 come before it.
constexpr int kBaud9600 = 6;

bool inRange(int index, const QStringList &list) {
    return index >= 0 && index < list.size();
}

// The lists' positions are the classic codes: parity 0 none .. 4 space, stop
// bits 0 one, 1 one and a half, 2 two. Parity counts only while it is enabled.
int effectiveParity(const LineSettings &s) {
    // With parityCheck off the stored parity value is ignored, so a block holding Odd with the
    // check disabled still presets and describes as None.
    return s.parityCheck ? int(s.parity) : 0;
}

int stopIndex(const LineSettings &s) {
    return int(s.stopBits);
}

QString entryOr(const QStringList &list, int index) {
    // A position the list has no entry for shows as its bare number, e.g. stop bits position 5
    // gives "5", so a caption never has a gap.
    return inRange(index, list) ? list.at(index) : QString::number(index);
}

} // namespace

Selection presetFrom(const LineSettings &s) {
    Selection sel;
    // Default when no entry's number equals s.baud; e.g. 250000 matches nothing and presets 9600.
    sel.baud = kBaud9600;
    const QStringList &bauds = baudEntries();
    for (int i = 0; i < bauds.size(); ++i) {
        if (bauds.at(i).toUInt() == s.baud) {
            sel.baud = i;
            break;
        }
    }
    // A block the lists cannot show (a driver reporting an odd value) falls
    // back to the start settings rather than leaving a list blank.
    sel.parity = effectiveParity(s);
    if (!inRange(sel.parity, parityEntries()))
        sel.parity = 0;
    // Data bits 5..8 map to positions 0..3, so 8 becomes 3; the fallback 3 below is therefore 8
    // data bits.
    sel.dataBits = s.dataBits - 5;
    if (!inRange(sel.dataBits, dataBitsEntries()))
        sel.dataBits = 3;
    sel.stopBits = stopIndex(s);
    if (!inRange(sel.stopBits, stopBitsEntries()))
        sel.stopBits = 0;
    return sel;
}

LineSettings applyTo(LineSettings block, const Selection &sel) {
    // Only the baud position decides cancel. Configure::reject clears it, so the block comes back
    // unchanged even if the other three lists still hold selections.
    if (!inRange(sel.baud, baudEntries()))
        return block; // nothing selected: cancelled
    block.baud = baudEntries().at(sel.baud).toUInt();
    if (inRange(sel.parity, parityEntries())) {
        block.parity = Parity(sel.parity);
        // Position 0 is None, so choosing it also turns the parity check off; any other position
        // turns it on.
        block.parityCheck = sel.parity != 0;
    }
    if (inRange(sel.dataBits, dataBitsEntries()))
        block.dataBits = sel.dataBits + 5;
    if (inRange(sel.stopBits, stopBitsEntries()))
        block.stopBits = StopBits(sel.stopBits);
    return block;
}

QString caption(const QString &oldCaption, const LineSettings &s) {
    // Only the text before the first blank is kept. A caption this function made, such as "COM1
    // 9600, None, 8, 1", yields "COM1" again, so the settings part is replaced rather than
    // repeated.
    const qsizetype blank = oldCaption.indexOf(QLatin1Char(' '));
    const QString name = blank < 0 ? oldCaption : oldCaption.left(blank);
    return name + QStringLiteral("   ") + QString::number(s.baud) + QStringLiteral(", ") +
           entryOr(parityEntries(), effectiveParity(s)) + QStringLiteral(", ") +
           QString::number(s.dataBits) + QStringLiteral(", ") +
           entryOr(stopBitsEntries(), stopIndex(s));
}

namespace {

QString dataBitsText(const LineSettings &s) {
    return QStringLiteral("%1 data bits").arg(s.dataBits);
}

QString stopBitsText(const LineSettings &s) {
    // Singular only for one stop bit: "1 stop bit", "1.5 stop bits", "2 stop bits".
    return QStringLiteral("%1 stop %2")
        .arg(entryOr(stopBitsEntries(), stopIndex(s)),
             s.stopBits == StopBits::One ? QStringLiteral("bit") : QStringLiteral("bits"));
}

} // namespace

QString describeCombination(const LineSettings &s) {
    return dataBitsText(s) + QStringLiteral(" with ") + stopBitsText(s);
}

QString describe(const LineSettings &s) {
    const int parity = effectiveParity(s);
    // Parity off reads "no parity"; e.g. 9600/None/8/1 gives "9600 baud, no parity, 8 data bits, 1
    // stop bit".
    const QString parityText =
        parity == 0 ? QStringLiteral("no") : entryOr(parityEntries(), parity);
    return QStringLiteral("%1 baud, %2 parity, %3, %4")
        .arg(QString::number(s.baud), parityText, dataBitsText(s), stopBitsText(s));
}

QString notConfigurable(const QString &name, bool gone, const QString &reason) {
    // A vanished port takes precedence over any reason given; an empty reason with the port
    // present means it is not open.
    const QString why = gone                ? QStringLiteral("The port is gone.")
                        : !reason.isEmpty() ? reason
                                            : QStringLiteral("The port is not open.");
    return name + QStringLiteral(": cannot configure. ") + why;
}

QString refused(const QString &name, const LineSettings &wanted, bool stillOpen,
                const QString &reason, const LineSettings &actual) {
    // A port that vanished while the dialog was up runs nothing any more.
    if (!stillOpen)
        return QStringLiteral("%1 is gone: %2 was not applied.").arg(name, describe(wanted));
    // Both blocks are named so the user sees what was asked for and what the port kept, with the
    // port's reason on its own line between them.
    return QStringLiteral("%1 refused %2.\n%3\nThe port still runs %4.")
        .arg(name, describe(wanted), reason, describe(actual));
}

} // namespace ConfigMap

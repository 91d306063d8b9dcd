#include "portwin/textselection.h"

#include <QtGlobal>

namespace {

bool isHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

// A "<XX>" group starting at i.
bool groupAt(QStringView text, qsizetype i) {
    return i >= 0 && i + 3 < text.size() && text[i] == u'<' && isHexDigit(text[i + 1]) &&
           isHexDigit(text[i + 2]) && text[i + 3] == u'>';
}

// The start of the hex group covering offset i, or -1.
qsizetype groupCovering(QStringView text, qsizetype i) {
    for (qsizetype g = i; g > i - 4; --g)
        if (groupAt(text, g))
            return g;
    return -1;
}

bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'.';
}

} // namespace

void TextSelection::setWindow(qint64 dropped, qsizetype size) {
    dropped_ = dropped;
    size_ = size;
    if (start_ < dropped_ || end_ > dropped_ + size_)
        clear();
}

void TextSelection::select(qint64 anchor, qint64 cursor) {
    const qint64 lo = dropped_;
    const qint64 hi = dropped_ + size_;
    start_ = qBound(lo, qMin(anchor, cursor), hi);
    end_ = qBound(lo, qMax(anchor, cursor), hi);
}

std::pair<qsizetype, qsizetype> TextSelection::wordAt(QStringView text, qsizetype i) {
    if (i < 0 || i >= text.size())
        return {0, 0};
    if (const qsizetype g = groupCovering(text, i); g >= 0)
        return {g, g + 4};
    if (!isWordChar(text[i]))
        return {i, i + 1};
    // A group's digits are not part of the word next to it ("AB<0D>" is "AB").
    qsizetype first = i;
    while (first > 0 && isWordChar(text[first - 1]) && groupCovering(text, first - 1) < 0)
        --first;
    qsizetype last = i + 1;
    while (last < text.size() && isWordChar(text[last]) && groupCovering(text, last) < 0)
        ++last;
    return {first, last};
}

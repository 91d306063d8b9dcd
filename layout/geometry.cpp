#include "layout/geometry.h"

#include <cmath>
#include <utility>

namespace Geometry {

double twipsPerPixel(double dpi) {
    return dpi > 0 ? 1440.0 / dpi : 15.0;
}

QRect frameRect(QSize screenPx, double px, double py, double ratio) {
    const double W = screenPx.width() * px;
    const double H = screenPx.height() * py;
    const double height = 3 * H / 4;
    // std::nearbyint rounds a half to the even neighbour in the default mode.
    const double width = std::nearbyint(ratio * px * height / py);
    const double top = (H - height) / 2;
    const double left = (W - width) / 2;
    return QRect(qRound(left / px), qRound(top / py), qRound(width / px), qRound(height / py));
}

QRect placeDialog(const QRect &frameOuter, QSize dialogOuter, double px, double py) {
    const double fTop = frameOuter.top() * py, fLeft = frameOuter.left() * px;
    const double fHeight = frameOuter.height() * py, fWidth = frameOuter.width() * px;
    const double dHeight = dialogOuter.height() * py, dWidth = dialogOuter.width() * px;
    const double top = fTop + (fHeight - dHeight) / 2 - 23 * py;
    const double left = fLeft + (fWidth - dWidth) / 2 - 4 * px;
    return QRect(QPoint(qRound(left / px), qRound(top / py)), dialogOuter);
}

namespace {

// Splits `length` into `count` parts without gaps: part i spans
// [length*i/count, length*(i+1)/count).
int edge(int length, int i, int count) {
    return int(qint64(length) * i / count);
}

} // namespace

namespace {

// Part i of `count` along one axis of `length`: gapless when every part can
// have `minimum`, else parts of `minimum` spread evenly from first to last.
std::pair<int, int> span(int length, int i, int count, int minimum) {
    length = qMax(0, length);
    if (minimum <= 0 || qint64(minimum) * count <= length) {
        const int from = edge(length, i, count);
        return {from, edge(length, i + 1, count) - from};
    }
    const int room = qMax(0, length - minimum);
    return {count > 1 ? int(qint64(room) * i / (count - 1)) : 0, minimum};
}

} // namespace

QVector<QRect> tileHorizontal(const QRect &area, int count, QSize minimum) {
    QVector<QRect> out;
    if (count <= 0)
        return out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto [top, height] = span(area.height(), i, count, minimum.height());
        out.append(QRect(area.left(), area.top() + top, area.width(), height));
    }
    return out;
}

QVector<QRect> tileVertical(const QRect &area, int count, QSize minimum) {
    QVector<QRect> out;
    if (count <= 0)
        return out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto [left, width] = span(area.width(), i, count, minimum.width());
        out.append(QRect(area.left() + left, area.top(), width, area.height()));
    }
    return out;
}

} // namespace Geometry

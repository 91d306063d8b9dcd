/*
 * Data-driven QTest cases pin down the window geometry helpers: the twips-per-pixel factor, a main
 * frame sized and centred from the screen size and a ratio, a dialog placed near the frame's
 * centre, and the splitting of an area into tiles. Each slot with a _data partner runs once per
 * row added there, and fetches that row's columns by name. The test runs without an application
 * object, so only the pure functions are exercised, never real windows.
 */
#include "layout/geometry.h"

#include <QTest>

#include <cmath>

class TestGeometry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void twipsPerPixel_data();
    void twipsPerPixel();
    void frameRect_data();
    void frameRect();
    void placeDialog_data();
    void placeDialog();
    void tiling_data();
    void tiling();
    void tilingBeyondTheMinimum_data();
    void tilingBeyondTheMinimum();
};

void TestGeometry::twipsPerPixel_data() {
    QTest::addColumn<double>("dpi");
    QTest::addColumn<double>("twips");
    // Rows match 1440 twips per inch divided by the dpi, for example 1440 / 120 = 12; the 192 row
    // checks a fractional result.
    QTest::newRow("96") << 96.0 << 15.0;
    QTest::newRow("120") << 120.0 << 12.0;
    QTest::newRow("192") << 192.0 << 7.5;
}

void TestGeometry::twipsPerPixel() {
    QFETCH(double, dpi);
    QFETCH(double, twips);
    QCOMPARE(Geometry::twipsPerPixel(dpi), twips);
}

void TestGeometry::frameRect_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<QRect>("expected");
    // Each expected frame is three quarters of the screen high, the ratio times that wide, and
    // centred: 600 × 0.75 = 450, 450 × 1.618 ≈ 728, then (800 − 728) / 2 = 36 and (600 − 450) / 2
    // = 75.
    QTest::newRow("800x600 at 96 dpi")
        << QSize(800, 600) << 15.0 << 15.0 << QRect(36, 75, 728, 450);
    QTest::newRow("1920x1080 at 96 dpi")
        << QSize(1920, 1080) << 15.0 << 15.0 << QRect(305, 135, 1311, 810);
    QTest::newRow("1920x1080 at 120 dpi")
        << QSize(1920, 1080) << 12.0 << 12.0 << QRect(305, 135, 1311, 810);
    QTest::newRow("2560x1440 at 192 dpi")
        << QSize(2560, 1440) << 7.5 << 7.5 << QRect(406, 180, 1747, 1080);
    // 360 × 1.618 ≈ 582.49 px is about 6989.9 twips at 12 per pixel; the expected 583 follows from
    // rounding that to 6990 twips, which is 582.5 px, not from rounding 582.49 px.
    QTest::newRow("640x480 at 120 dpi: width rounds to the nearest twip")
        << QSize(640, 480) << 12.0 << 12.0 << QRect(29, 60, 583, 360);
    // Pixels 15 twips wide and 12 high still give a width of 576 × 1.618 ≈ 932 pixels, so the
    // ratio holds in pixels rather than in twips.
    QTest::newRow("non-square pixels keep the pixel ratio")
        << QSize(1024, 768) << 15.0 << 12.0 << QRect(46, 96, 932, 576);
}

void TestGeometry::frameRect() {
    QFETCH(QSize, screen);
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(QRect, expected);
    // The last argument is the golden ratio, about 1.618, shared by every row.
    QCOMPARE(Geometry::frameRect(screen, px, py, (1 + std::sqrt(5.0)) / 2), expected);
}

void TestGeometry::placeDialog_data() {
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QSize>("dialog");
    QTest::addColumn<double>("twipsPerPx");
    QTest::addColumn<QPoint>("topLeft");
    // Centring alone gives 36 + (728 − 300) / 2 = 250 and 75 + (450 − 200) / 2 = 200; the expected
    // point is 4 px left of and 23 px above that.
    QTest::newRow("centred, 23 up and 4 left")
        << QRect(36, 75, 728, 450) << QSize(300, 200) << 15.0 << QPoint(246, 177);
    // The same pixel result at 12 twips per pixel shows that the offset is fixed in pixels, not in
    // twips.
    QTest::newRow("same in pixels at 120 dpi")
        << QRect(36, 75, 728, 450) << QSize(300, 200) << 12.0 << QPoint(246, 177);
    // Centring gives −50, −50, and the same offset then gives −54, −73, with no clamping to the
    // frame.
    QTest::newRow("dialog larger than frame goes off its edge")
        << QRect(0, 0, 300, 200) << QSize(400, 300) << 15.0 << QPoint(-54, -73);
}

void TestGeometry::placeDialog() {
    QFETCH(QRect, frame);
    QFETCH(QSize, dialog);
    QFETCH(double, twipsPerPx);
    QFETCH(QPoint, topLeft);
    // The same factor goes to both axes, and the dialog's size must come back unchanged.
    const QRect r = Geometry::placeDialog(frame, dialog, twipsPerPx, twipsPerPx);
    QCOMPARE(r.topLeft(), topLeft);
    QCOMPARE(r.size(), dialog);
}

void TestGeometry::tiling_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << QRect(0, 0, 800, 600) << 0;
    QTest::newRow("one fills the area") << QRect(10, 20, 800, 600) << 1;
    QTest::newRow("three even") << QRect(0, 0, 900, 600) << 3;
    // 100 / 7 is 14 remainder 2 and 101 / 7 is 14 remainder 3, so tile sizes may differ by one but
    // must still add up to the full 100 and 101.
    QTest::newRow("seven with remainder") << QRect(5, 7, 101, 100) << 7;
}

// Tiles cover the area exactly: no gaps, no overlaps, full width (or height).
void TestGeometry::tiling() {
    QFETCH(QRect, area);
    QFETCH(int, count);
    // tileHorizontal gives full-width strips stacked downward, and tileVertical gives full-height
    // strips from left to right.
    const QVector<QRect> h = Geometry::tileHorizontal(area, count);
    const QVector<QRect> v = Geometry::tileVertical(area, count);
    QCOMPARE(h.size(), count);
    QCOMPARE(v.size(), count);
    // Each tile must start where the previous one ended, and the running edges must finish at the
    // area's far side.
    int nextTop = area.top(), nextLeft = area.left();
    for (int i = 0; i < count; ++i) {
        QCOMPARE(h[i].left(), area.left());
        QCOMPARE(h[i].width(), area.width());
        QCOMPARE(h[i].top(), nextTop);
        QVERIFY(qAbs(h[i].height() - area.height() / count) <= 1);
        nextTop = h[i].top() + h[i].height();
        QCOMPARE(v[i].top(), area.top());
        QCOMPARE(v[i].height(), area.height());
        QCOMPARE(v[i].left(), nextLeft);
        QVERIFY(qAbs(v[i].width() - area.width() / count) <= 1);
        nextLeft = v[i].left() + v[i].width();
    }
    // With no tiles the loop never runs and the edges stay at the area's start, so the closing
    // check applies only when count is positive.
    if (count > 0) {
        QCOMPARE(nextTop, area.top() + area.height());
        QCOMPARE(nextLeft, area.left() + area.width());
    }
}

void TestGeometry::tilingBeyondTheMinimum_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<int>("count");
    const QRect frame(0, 0, 728, 400);
    QTest::newRow("one fits") << frame << 1;
    // 728 / 2 = 364 px is below the 400 px minimum width, and in the next row 400 / 3 ≈ 133 px is
    // below the 165 px minimum height.
    QTest::newRow("two just too many across") << frame << 2;
    QTest::newRow("three too many down") << frame << 3;
    QTest::newRow("twelve") << frame << 12;
    QTest::newRow("thirty-two in an offset area") << QRect(30, 40, 900, 500) << 32;
}

// Too many windows for the minimum size (400 x 165): each keeps that size, and
// every window's top edge, title bar and close box included, stays inside.
void TestGeometry::tilingBeyondTheMinimum() {
    QFETCH(QRect, area);
    QFETCH(int, count);
    const QSize minimum(400, 165);
    const int titleBar = 30;
    // Both tilers run on each row: across selects tileVertical, whose tiles advance by left edge,
    // and otherwise tileHorizontal, which advances by top edge.
    for (bool across : {false, true}) {
        const QVector<QRect> tiles = across ? Geometry::tileVertical(area, count, minimum)
                                            : Geometry::tileHorizontal(area, count, minimum);
        QCOMPARE(tiles.size(), count);
        // It starts at −1, below every edge of the tested areas, so the first tile always passes
        // the order check.
        int lastStart = -1;
        for (const QRect &t : tiles) {
            QVERIFY(t.width() >= minimum.width() && t.height() >= minimum.height());
            // The band is the tile's top 30 px across its full width; on failure the message
            // prints the offending tile.
            QVERIFY2(area.contains(QRect(t.topLeft(), QSize(t.width(), titleBar))),
                     qPrintable(QStringLiteral("%1,%2 %3x%4")
                                    .arg(t.x())
                                    .arg(t.y())
                                    .arg(t.width())
                                    .arg(t.height())));
            // right() and bottom() are the last pixels inside, so this keeps the whole tile within
            // the area, not just its title band.
            QVERIFY(t.right() <= area.right() && t.bottom() <= area.bottom());
            const int start = across ? t.left() : t.top();
            QVERIFY(start > lastStart); // in creation order, none hidden exactly
            lastStart = start;
        }
    }
}

QTEST_APPLESS_MAIN(TestGeometry)
#include "tst_geometry.moc"

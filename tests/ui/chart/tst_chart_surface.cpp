// The chart surface paints what a chart step says, keeps its pixels through
// repaints, and reports the rectangle a step changed.
#include <QPaintEvent>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <optional>

#include "chart_surface.h"

namespace {

const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kBlack = qRgb(0, 0, 0);

// The worked frames of the chart step, as the monitor computes them.
const ChartStep kFrame1{ChartRect{14, 29, 18, 209}, {16, 29}, {16, 209}, {14, 119}, {15, 119}};
const ChartStep kFrame2{std::nullopt, {17, 29}, {17, 209}, {15, 119}, {16, 102}};
const ChartStep kFrame3{std::nullopt, {18, 29}, {18, 209}, {16, 102}, {17, 29}};
const ChartStep kFrame4{std::nullopt, {758, 29}, {758, 209}, {756, 150}, {757, 173}};
const ChartStep kFrame5{ChartRect{14, 237, 18, 417}, {16, 237}, {16, 417}, {14, 381}, {15, 372}};
const ChartStep kFrame6{ChartRect{14, 29, 18, 209}, {16, 29}, {16, 209}, {14, 109}, {15, 209}};

// A step that draws only a trace: its erase column lies outside both panels.
ChartStep TraceOnly(ChartPoint from, ChartPoint to) {
    return ChartStep{std::nullopt, {0, 0}, {0, 1}, from, to};
}

// Covers both panels, every row of them, with green: a previous sweep at its
// densest, for the erase column and the start-clear fill to wipe.
void PaintGreenPanels(CChartSurface& surface) {
    CChartSurface::Batch batch(surface);
    for (const QRect& panel : {CChartSurface::UpperPanel(), CChartSurface::LowerPanel()}) {
        for (int y = panel.top(); y <= panel.bottom() + 1; ++y) {
            batch.Step(TraceOnly({panel.left(), y}, {panel.right() + 1, y}));
        }
    }
}

int CountColour(const CChartSurface& surface, const QRect& rect, QRgb colour) {
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) n += surface.PixelAt(x, y) == colour;
    }
    return n;
}

// The ideal segment's bounding box, one pixel wider all round: a 2-pixel pen
// may fall on either side of the ideal line.
QRect SegmentBox(const ChartStep& step) {
    const ChartPoint a = step.traceFrom, b = step.traceTo;
    return QRect(QPoint(std::min(a.x, b.x) - 1, std::min(a.y, b.y) - 1),
                 QPoint(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1));
}

// Every pixel of rect is black, except where the step's own segment runs.
void VerifyBlackOutsideSegment(const CChartSurface& surface, const QRect& rect,
                               const ChartStep& step) {
    const QRect segment = SegmentBox(step);
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (segment.contains(x, y)) continue;
            QVERIFY2(surface.PixelAt(x, y) == kBlack,
                     qPrintable(QString("(%1,%2) not cleared").arg(x).arg(y)));
        }
    }
}

bool GreenNear(const CChartSurface& surface, ChartPoint p) {
    return CountColour(surface, QRect(p.x - 1, p.y - 1, 3, 3), kGreen) > 0;
}

// The segment is drawn: green near both end points and in every row between
// them, and nowhere outside its box.
void VerifySegment(const CChartSurface& surface, const ChartStep& step) {
    const QRect box = SegmentBox(step);
    QVERIFY2(GreenNear(surface, step.traceFrom), "no green at the segment's start");
    QVERIFY2(GreenNear(surface, step.traceTo), "no green next to the segment's end");
    const int top = std::min(step.traceFrom.y, step.traceTo.y);
    const int bottom = std::max(step.traceFrom.y, step.traceTo.y);
    for (int y = top + 1; y < bottom; ++y) {
        const QRect row(box.left(), y, box.width(), 1);
        QVERIFY2(CountColour(surface, row, kGreen) > 0, qPrintable(QString("gap at row %1").arg(y)));
    }
}

// Every pixel that changed between before and after lies inside dirty.
void VerifyChangesInside(const QImage& before, const CChartSurface& after, const QRect& dirty) {
    const QPoint origin = CChartSurface::Area().topLeft();
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (before.pixel(x, y) == after.Image().pixel(x, y)) continue;
            const QPoint client = QPoint(x, y) + origin;
            QVERIFY2(dirty.contains(client),
                     qPrintable(QString("(%1,%2) changed outside the dirty rectangle")
                                    .arg(client.x())
                                    .arg(client.y())));
        }
    }
}

// A window that shows the surface the way the monitor's paintEvent does.
class ChartView : public QWidget {
public:
    explicit ChartView(const CChartSurface& surface) : m_surface(surface) {
        setFixedSize(766, 684);
        setAutoFillBackground(true);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        m_surface.PaintOnto(painter, event->rect());
    }

private:
    const CChartSurface& m_surface;
};

}  // namespace

Q_DECLARE_METATYPE(ChartStep)

class TestChartSurface : public QObject {
    Q_OBJECT

private slots:
    void panelsAreBlackAtStart() {
        CChartSurface surface;
        for (const QRect& panel : {CChartSurface::UpperPanel(), CChartSurface::LowerPanel()}) {
            QCOMPARE(CountColour(surface, panel, kBlack), panel.width() * panel.height());
        }
        QCOMPARE(CChartSurface::UpperPanel(), QRect(QPoint(14, 25), QPoint(758, 209)));
        QCOMPARE(CChartSurface::LowerPanel(), QRect(QPoint(14, 233), QPoint(758, 417)));
    }

    void workedFrame_data() {
        QTest::addColumn<ChartStep>("step");
        QTest::newRow("first frame after start-up") << kFrame1;
        QTest::newRow("rising segment") << kFrame2;
        QTest::newRow("height capped at the band top") << kFrame3;
        QTest::newRow("last upper column") << kFrame4;
        QTest::newRow("entering the lower panel") << kFrame5;
        QTest::newRow("wrap to the upper panel") << kFrame6;
    }

    // On black panels the step leaves its green segment, pure green on pure
    // black (no blending), and changes nothing outside the rectangle it reports.
    void workedFrame() {
        QFETCH(ChartStep, step);
        CChartSurface surface;
        const QImage before = surface.Image();
        const QRect dirty = surface.PaintStep(step);

        VerifySegment(surface, step);
        const QRect box = SegmentBox(step);
        const QRect area = CChartSurface::Area();
        QCOMPARE(CountColour(surface, area, kGreen), CountColour(surface, box, kGreen));
        QCOMPARE(CountColour(surface, area, kGreen) + CountColour(surface, area, kBlack),
                 area.width() * area.height());
        VerifyChangesInside(before, surface, dirty);
        for (const QRect& panel : {CChartSurface::UpperPanel(), CChartSurface::LowerPanel()}) {
            const QRect inPanel = box.intersected(panel);
            QVERIFY(inPanel.isEmpty() || dirty.contains(inPanel));
        }
    }

    // Over a previous sweep's green, the step blackens its whole erase
    // column and its start-clear rectangle, and the report covers both.
    void workedFrameOverOldTrace() {
        QFETCH(ChartStep, step);
        CChartSurface surface;
        PaintGreenPanels(surface);
        const QImage before = surface.Image();
        const QRect dirty = surface.PaintStep(step);

        for (int y = step.eraseFrom.y; y < step.eraseTo.y; ++y) {
            QVERIFY2(surface.PixelAt(step.eraseFrom.x, y) == kBlack,
                     qPrintable(QString("erase column missed row %1").arg(y)));
        }
        if (step.clear) VerifyBlackOutsideSegment(surface, ToQRect(*step.clear), step);
        VerifyChangesInside(before, surface, dirty);
    }
    void workedFrameOverOldTrace_data() { workedFrame_data(); }

    // The surface keeps its painter between batches; a copy of its pixels
    // taken between two batches still holds what it was given after the
    // second, and the surface's own pixels moved on.
    void aCopyKeepsWhatItWasGiven() {
        CChartSurface surface;
        surface.PaintStep(kFrame1);
        const QImage copy = surface.Image();
        const QImage deep = copy.copy();
        surface.PaintStep(kFrame2);
        QCOMPARE(copy, deep);
        QVERIFY(surface.Image() != deep);
        VerifySegment(surface, kFrame1);
        VerifySegment(surface, kFrame2);
    }

    // Frames 1 to 3 in a row: each erase column runs ahead of the pen, so no
    // step wipes a segment drawn before it.
    void workedSequenceKeepsEverySegment() {
        CChartSurface surface;
        PaintGreenPanels(surface);
        {
            CChartSurface::Batch batch(surface);
            for (const ChartStep& step : {kFrame1, kFrame2, kFrame3}) batch.Step(step);
        }
        for (const ChartStep& step : {kFrame1, kFrame2, kFrame3}) VerifySegment(surface, step);
        // Behind the pen: the old green ahead of the first erase column is gone.
        for (int y = 29; y < 209; ++y) QCOMPARE(surface.PixelAt(18, y), kBlack);
    }

    void eraseColumnWipesOldTrace_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("bandTop");
        QTest::addColumn<int>("bandBottom");
        QTest::newRow("upper mid-band") << 100 << 119 << 29 << 209;
        QTest::newRow("upper band top (heights from 180)") << 100 << 29 << 29 << 209;
        QTest::newRow("upper band bottom (height 0)") << 100 << 209 << 29 << 209;
        QTest::newRow("last upper columns") << 756 << 150 << 29 << 209;
        QTest::newRow("lower band top") << 300 << 237 << 237 << 417;
        QTest::newRow("lower band bottom") << 300 << 417 << 237 << 417;
    }

    // A flat old segment at `column` is wiped completely by the two steps
    // whose erase columns pass over it on the next sweep, band edges included.
    void eraseColumnWipesOldTrace() {
        QFETCH(int, column);
        QFETCH(int, y);
        QFETCH(int, bandTop);
        QFETCH(int, bandBottom);
        CChartSurface surface;
        surface.PaintStep(TraceOnly({column, y}, {column + 2, y}));
        const QRect wiped(QPoint(column, bandTop - 1), QPoint(column + 1, bandBottom));
        QVERIFY(CountColour(surface, wiped, kGreen) > 0);

        for (int c : {column - 2, column - 1}) {
            surface.PaintStep(ChartStep{std::nullopt, {c + 2, bandTop}, {c + 2, bandBottom},
                                        {0, 0}, {1, 0}});
        }
        QCOMPARE(CountColour(surface, wiped, kGreen), 0);
    }

    void startClear_data() {
        QTest::addColumn<ChartStep>("step");
        QTest::addColumn<QRect>("otherPanel");
        QTest::newRow("lower panel entry") << kFrame5 << CChartSurface::UpperPanel();
        QTest::newRow("wrap to the upper panel") << kFrame6 << CChartSurface::LowerPanel();
    }

    // Entering a panel blackens its start-clear rectangle, including the
    // rows just above and below the band that old band-edge traces touch,
    // and leaves the other panel alone.
    void startClear() {
        QFETCH(ChartStep, step);
        QFETCH(QRect, otherPanel);
        CChartSurface surface;
        PaintGreenPanels(surface);
        surface.PaintStep(step);

        const QRect fill = ToQRect(*step.clear).adjusted(0, -1, 0, 1);
        VerifyBlackOutsideSegment(surface, fill, step);
        QCOMPARE(CountColour(surface, otherPanel, kGreen), otherPanel.width() * otherPanel.height());
        // Right of the fill and of the erase column the old sweep is still there.
        QCOMPARE(surface.PixelAt(fill.right() + 2, (fill.top() + fill.bottom()) / 2), kGreen);
    }

    // A batch paints exactly what the same steps paint one by one, and its
    // Dirty() covers them all.
    void batchPaintsLikeSingleSteps() {
        CChartSurface single, batched;
        const ChartStep steps[] = {kFrame1, kFrame2, kFrame3, kFrame4, kFrame5, kFrame6};
        for (const ChartStep& step : steps) single.PaintStep(step);
        const QImage before = batched.Image();
        QRect dirty;
        {
            CChartSurface::Batch batch(batched);
            QRect united;
            for (const ChartStep& step : steps) united = united.united(batch.Step(step));
            dirty = batch.Dirty();
            QCOMPARE(dirty, united);
        }
        QCOMPARE(batched.Image(), single.Image());
        VerifyChangesInside(before, batched, dirty);
    }

    // The window's repaint copies the kept pixels: the trace survives any
    // number of repaints, whole or partial, and the strip between the panels
    // keeps the dialog's own background.
    void repaintKeepsTrace() {
        CChartSurface surface;
        surface.PaintStep(kFrame1);
        surface.PaintStep(kFrame2);
        ChartView view(surface);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        for (int pass = 0; pass < 2; ++pass) {
            view.repaint();
            const QImage shown = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (int y = 103; y < 118; ++y) {
                const bool green = shown.pixel(15, y) == kGreen || shown.pixel(16, y) == kGreen;
                QVERIFY2(green, qPrintable(QString("trace lost at row %1").arg(y)));
            }
            QCOMPARE(shown.pixel(400, 100), kBlack);
            QCOMPARE(shown.pixel(400, 300), kBlack);
            QVERIFY(shown.pixel(400, 220) != kBlack);
            QVERIFY(shown.pixel(5, 100) != kBlack);
        }

        // A small exposed area shows its part of the trace and wipes nothing.
        const QRect exposed(10, 110, 12, 6);
        view.repaint(exposed);
        const QImage part = view.grab(exposed).toImage().convertToFormat(QImage::Format_RGB32);
        int green = 0;
        for (int y = 0; y < part.height(); ++y) {
            for (int x = 0; x < part.width(); ++x) green += part.pixel(x, y) == kGreen;
        }
        QVERIFY(green > 0);
        VerifySegment(surface, kFrame2);
    }
};

QTEST_MAIN(TestChartSurface)
#include "tst_chart_surface.moc"

// Whole sweeps, as the window draws them: the monitor's step geometry painted
// on the chart surface. Now that repaints keep the pixels, nothing but the
// sweep itself ever cleans the panels, so it must leave no residue behind.
#include <QPainter>
#include <QTest>
#include <cmath>
#include <functional>
#include <random>

#include "chart_surface.h"
#include "monitor/chart_step.h"

namespace {

constexpr int kSweep = 1486;  // steps in one full sweep over both panels

using WaveSource = std::function<uint32_t(int)>;

// Waves a module can really send, and the ones that pin the trace to a band edge.
uint32_t Pulse(int i) {
    return static_cast<uint32_t>(2500 + 2400 * std::sin(i * 0.21) + 900 * std::sin(i * 0.05));
}

// Paints n steps through batches of 1 to 23 steps and checks that each
// batch's Dirty() holds every pixel it changed.
void PaintSteps(CChartSurface& surface, ChartState& state, int n, const WaveSource& wave,
                std::mt19937& batchSizes) {
    const QPoint origin = CChartSurface::Area().topLeft();
    int i = 0;
    while (i < n) {
        const int size = std::min<int>(n - i, 1 + static_cast<int>(batchSizes() % 23));
        const QImage before = surface.Image().copy();
        QRect dirty;
        {
            CChartSurface::Batch batch(surface);
            for (int k = 0; k < size; ++k, ++i) batch.Step(ComputeChartStep(state, wave(i)));
            dirty = batch.Dirty();
        }
        const QImage& after = surface.Image();
        for (int y = 0; y < after.height(); ++y) {
            const auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
            const auto* b = reinterpret_cast<const QRgb*>(after.constScanLine(y));
            if (std::equal(a, a + after.width(), b)) continue;
            for (int x = 0; x < after.width(); ++x) {
                if (a[x] != b[x] && !dirty.contains(QPoint(x, y) + origin)) {
                    QFAIL(qPrintable(QString("(%1,%2) changed outside the batch's dirty rectangle")
                                         .arg(x + origin.x())
                                         .arg(y + origin.y())));
                }
            }
        }
    }
}

}  // namespace

class TestChartSweep : public QObject {
    Q_OBJECT

private slots:
    void historyLeavesNoResidue_data() {
        QTest::addColumn<int>("historySweeps");
        QTest::addColumn<int>("historyKind");
        QTest::newRow("flat on the band bottom (height 0)") << 1 << 0;
        QTest::newRow("pinned to the band top (heights over 180)") << 1 << 1;
        QTest::newRow("jumping between both band edges") << 2 << 2;
        QTest::newRow("random values over the whole nibble range") << 3 << 3;
    }

    // Two sweeps of the same waves make the same picture whatever the panels
    // held before: every old pixel, band-edge rows and the start columns
    // included, is wiped by an erase column or a start-clear fill.
    void historyLeavesNoResidue() {
        QFETCH(int, historySweeps);
        QFETCH(int, historyKind);
        std::mt19937 rng(2024);
        const WaveSource history = [&](int i) -> uint32_t {
            switch (historyKind) {
                case 0: return 0;
                case 1: return 9999;
                case 2: return (i / 3) % 2 ? 9999 : 0;
                default: return static_cast<uint32_t>(rng() % 16666);
            }
        };
        const WaveSource tail = [](int i) -> uint32_t {
            if (i % 300 < 20) return 0;     // flat stretches on the band bottom
            if (i % 300 > 285) return 7000;  // and against the band top
            return Pulse(i);
        };

        CChartSurface withHistory, fresh;
        ChartState stateWithHistory, stateFresh;
        std::mt19937 batchSizes(7);
        PaintSteps(withHistory, stateWithHistory, historySweeps * kSweep, history, batchSizes);
        if (QTest::currentTestFailed()) return;
        // Ends part-way through the lower panel, where the old sweep still
        // shows ahead of the pen.
        const int tailSteps = 2 * kSweep + 777;
        PaintSteps(withHistory, stateWithHistory, tailSteps, tail, batchSizes);
        PaintSteps(fresh, stateFresh, tailSteps, tail, batchSizes);
        if (QTest::currentTestFailed()) return;

        QCOMPARE(stateWithHistory.m_nChartX, stateFresh.m_nChartX);
        QCOMPARE(withHistory.Image(), fresh.Image());
    }

    // Each step, on its own, reports every pixel it changes, through a
    // panel entry and a wrap.
    void everyStepReportsWhatItChanged() {
        CChartSurface surface;
        ChartState state;
        std::mt19937 rng(99);
        const QPoint origin = CChartSurface::Area().topLeft();
        for (int i = 0; i < kSweep + 60; ++i) {
            const uint32_t wave = i % 5 == 0 ? static_cast<uint32_t>(rng() % 16666) : Pulse(i);
            const QImage before = surface.Image().copy();
            const QRect dirty = surface.PaintStep(ComputeChartStep(state, wave));
            const QImage& after = surface.Image();
            for (int y = 0; y < after.height(); ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(y));
                const auto* b = reinterpret_cast<const QRgb*>(after.constScanLine(y));
                if (std::equal(a, a + after.width(), b)) continue;
                for (int x = 0; x < after.width(); ++x) {
                    if (a[x] != b[x]) QVERIFY(dirty.contains(QPoint(x, y) + origin));
                }
            }
        }
    }

    // The surface wipes its erase column with a fill rather than a stroke.
    // Over a sweep and a wrap, on a panel full of old trace, every step
    // leaves exactly the pixels the step's own operations leave when drawn
    // with the pens: a black square-capped and a green flat-capped 2-pixel
    // line, clipped to the panels.
    void stepsLeaveWhatThePensLeave() {
        CChartSurface surface;
        QImage reference(CChartSurface::Area().size(), QImage::Format_RGB32);
        reference.fill(Qt::black);
        QPainter pens(&reference);
        pens.translate(-CChartSurface::Area().topLeft());
        pens.setClipRegion(QRegion(CChartSurface::UpperPanel()).united(CChartSurface::LowerPanel()));
        pens.setRenderHint(QPainter::Antialiasing, false);
        const QPen trace(QColor(0, 255, 0), 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        const QPen erase(Qt::black, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        const auto draw = [&](const ChartStep& step) {
            if (step.clear) {
                const ChartRect& c = *step.clear;
                pens.fillRect(QRect(c.left, c.top - 1, c.right - c.left, c.bottom - c.top + 2), Qt::black);
            }
            pens.setPen(erase);
            pens.drawLine(QPoint(step.eraseFrom.x, step.eraseFrom.y), QPoint(step.eraseTo.x, step.eraseTo.y));
            pens.setPen(trace);
            pens.drawLine(QPoint(step.traceFrom.x, step.traceFrom.y), QPoint(step.traceTo.x, step.traceTo.y));
        };
        ChartState state;
        std::mt19937 rng(5);
        for (int i = 0; i < 2 * kSweep + 40; ++i) {
            // The first sweep jumps between both band edges, so the second
            // one wipes green on the band's edge rows and beside them.
            const uint32_t wave = i < kSweep ? ((i / 3) % 2 ? 9999 : 0)
                                  : i % 7 == 0 ? rng() % 16666 : Pulse(i);
            const ChartStep step = ComputeChartStep(state, wave);
            surface.PaintStep(step);
            draw(step);
            if (surface.Image() != reference) QFAIL(qPrintable(QString("step %1 differs").arg(i)));
        }
    }
};

QTEST_MAIN(TestChartSweep)
#include "tst_chart_sweep.moc"

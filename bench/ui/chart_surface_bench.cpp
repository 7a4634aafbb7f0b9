// What one delivered batch costs the chart surface: the steps of a batch of
// one frame (the most common delivery at the line rate) and of a refresh's
// worth of frames, painted into the surface's pixels. No display involved.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <cmath>
#include <vector>

#include "chart_surface.h"
#include "monitor/chart_step.h"

namespace {

// A plethysmogram-like wave in the module's range, one value per frame.
std::vector<uint32_t> Waves() {
    std::vector<uint32_t> waves(4096);
    for (size_t i = 0; i < waves.size(); ++i)
        waves[i] = static_cast<uint32_t>(3000 + 2500 * std::sin(static_cast<double>(i) * 0.07));
    return waves;
}

void BM_ChartBatch(benchmark::State& state) {
    const auto framesPerBatch = static_cast<size_t>(state.range(0));
    const std::vector<uint32_t> waves = Waves();
    CChartSurface surface;
    ChartState chart;
    size_t i = 0;
    for (auto _ : state) {
        CChartSurface::Batch batch(surface);
        for (size_t f = 0; f < framesPerBatch; ++f, ++i)
            batch.Step(ComputeChartStep(chart, waves[i % waves.size()]));
        benchmark::DoNotOptimize(batch.Dirty());
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_ChartBatch)->Arg(1)->Arg(6);

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

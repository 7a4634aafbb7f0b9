#include "chart_step.h"

namespace {

constexpr ChartRect kUpperStartClear{14, kUpperBandTop, 18, kUpperBandBottom};
constexpr ChartRect kLowerStartClear{14, kLowerBandTop, 18, kLowerBandBottom};

int32_t Clamp(int32_t y, int32_t top, int32_t bottom) {
    if (y < top) return top;
    if (y > bottom) return bottom;
    return y;
}

}  // namespace

int32_t WaveHeight(uint32_t wave) {
    // The height must be the correctly rounded IEEE double product truncated
    // toward zero: 750 gives 26 (the product is 26.999999999999996) and 3000
    // gives 107. Storing the product in a volatile keeps the compiler from
    // folding the multiplication into anything else (a fused or reassociated
    // form, or an integer shortcut) that could round it differently.
    volatile double product = static_cast<double>(wave) * 0.036;
    const double p = product;
    const auto height = static_cast<int32_t>(p);
    return height > kMaxWaveHeight ? kMaxWaveHeight : height;
}

ChartStep ComputeChartStep(ChartState& state, uint32_t wave) {
    ChartStep step;
    int32_t column = 0;
    bool upper = true;

    // The window only ever holds sweep positions 14..1500 and heights
    // 0..221, but the state's fields are public: a position outside the sweep
    // restarts it like the wrap does, and a stored height or y outside its
    // range is clamped, so that no state can draw outside a panel or
    // overflow. For every state the window can reach these are no-ops.
    const int32_t height = Clamp(state.g_nWaveHeight, 0, kMaxWaveHeight);

    if (state.m_nChartX < kChartFirstX || state.m_nChartX >= kChartWrapX) {
        state.m_nChartX = kChartFirstX;
        column = static_cast<int32_t>(kChartFirstX);
        step.clear = kUpperStartClear;
        state.m_nChartPrevY = Clamp(kUpperBandBottom - height, kUpperBandTop, kUpperBandBottom);
    } else if (state.m_nChartX < kChartLowerX) {
        column = static_cast<int32_t>(state.m_nChartX);
        // Only the very first step after initialisation lands here at 14;
        // later sweeps reach the upper panel through the wrap above. The
        // trace keeps its initial y then.
        if (state.m_nChartX == kChartFirstX) step.clear = kUpperStartClear;
    } else {
        upper = false;
        column = static_cast<int32_t>(state.m_nChartX) - kLowerColumnOffset;
        if (column == static_cast<int32_t>(kChartFirstX)) {
            step.clear = kLowerStartClear;
            // The trace enters the lower panel at the height it left the upper one.
            state.m_nChartPrevY = Clamp(kLowerBandBottom - height, kLowerBandTop, kLowerBandBottom);
        }
    }

    const int32_t bandTop = upper ? kUpperBandTop : kLowerBandTop;
    const int32_t bandBottom = upper ? kUpperBandBottom : kLowerBandBottom;

    step.eraseFrom = ChartPoint{column + 2, bandTop};
    step.eraseTo = ChartPoint{column + 2, bandBottom};

    state.g_nWaveHeight = WaveHeight(wave);

    step.traceFrom = ChartPoint{column, Clamp(state.m_nChartPrevY, bandTop, bandBottom)};
    state.m_nChartPrevY = Clamp(bandBottom - state.g_nWaveHeight, bandTop, bandBottom);
    step.traceTo = ChartPoint{column + 1, state.m_nChartPrevY};

    ++state.m_nChartX;
    return step;
}

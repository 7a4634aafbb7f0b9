#pragma once
// The plethysmogram strip chart's geometry: one step per decoded frame sweeps
// one column across the upper panel, then the lower one, then wraps. This
// file computes what a step draws; the window paints it.
#include <cstdint>
#include <optional>

struct ChartPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ChartPoint&) const = default;
};

// (left, top, right, bottom); a fill covers columns left..right-1, rows top..bottom-1.
struct ChartRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const ChartRect&) const = default;
};

inline constexpr ChartRect kUpperPanel{14, 25, 759, 210};
inline constexpr ChartRect kLowerPanel{14, 233, 759, 418};
inline constexpr int kUpperBandTop = 29, kUpperBandBottom = 209;
inline constexpr int kLowerBandTop = 237, kLowerBandBottom = 417;
inline constexpr uint32_t kChartFirstX = 14;
inline constexpr uint32_t kChartLowerX = 757;  // first sweep position on the lower panel
inline constexpr uint32_t kChartWrapX = 1500;  // a step starting here wraps to the upper panel
inline constexpr int kLowerColumnOffset = 743;
inline constexpr int kMaxWaveHeight = 221;
inline constexpr int kChartPenWidth = 2;
inline constexpr uint32_t kTraceRgb = 0x00FF00;  // 0xRRGGBB: green 255
inline constexpr uint32_t kEraseRgb = 0x000000;
inline constexpr uint32_t kClearRgb = 0x000000;

struct ChartState {
    uint32_t m_nChartX = kChartFirstX;
    int32_t m_nChartPrevY = 119;  // the middle of the upper band
    int32_t g_nWaveHeight = 0;    // the last frame's height, 0..221
};

// The drawing operations of one step, in the order they are painted:
// the start-clear fill (black brush) when the step enters a panel, the erase
// column (black pen, width 2), the trace segment (green pen, width 2). Lines
// run MoveTo(from) -> LineTo(to), end point excluded.
struct ChartStep {
    std::optional<ChartRect> clear;
    ChartPoint eraseFrom, eraseTo;
    ChartPoint traceFrom, traceTo;
};

// wave * 0.036 as an IEEE double product, truncated toward zero, capped at 221.
int32_t WaveHeight(uint32_t wave);

// Advances the state by one step and returns what the step draws.
ChartStep ComputeChartStep(ChartState& state, uint32_t wave);

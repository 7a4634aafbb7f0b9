// What one chart step draws and how the sweep moves across the two panels.
#include <gtest/gtest.h>

#include <optional>
#include <cstdint>
#include <random>
#include <string>

#include "monitor/chart_step.h"

// Readable failure messages; found by argument-dependent lookup.
inline void PrintTo(const ChartPoint& p, std::ostream* os) { *os << '(' << p.x << ", " << p.y << ')'; }
inline void PrintTo(const ChartRect& r, std::ostream* os) {
    *os << '(' << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ')';
}

namespace {

// One parameter row holds the state before a step, the wave value fed in, and every drawing
// coordinate and state field the step must produce. The rows list ChartState as sweep position,
// previous y, then stored height.
struct StepRow {
    std::string name;
    ChartState before;
    uint32_t wave;
    // Empty when the step clears nothing. A panel's clear rectangle appears only on the step that
    // enters that panel, which in the rows is a sweep position of 14, 757 or 1500.
    std::optional<ChartRect> clear;
    // The erase line is vertical, two columns right of the trace start, and spans the current
    // panel's band from top to bottom.
    ChartPoint eraseFrom, eraseTo;
    // The height the step stores in the state. It is read back from the state after the call, not
    // from the step result.
    int32_t height;
    ChartPoint traceFrom, traceTo;
    // In the rows the sweep position advances by one per step and wraps from 1500 to 15.
    uint32_t xAfter;
    int32_t prevYAfter;
};

// Only the row name is printed, so a failing parameter is identified by name rather than by a dump
// of every field.
void PrintTo(const StepRow& row, std::ostream* os) { *os << row.name; }

class ChartSteps : public ::testing::TestWithParam<StepRow> {};

// ComputeChartStep updates the state in place, so the row's state is copied first and its three
// fields are checked after the call.
TEST_P(ChartSteps, DrawsThisStepAndAdvances) {
    const StepRow& row = GetParam();
    ChartState state = row.before;
    const ChartStep step = ComputeChartStep(state, row.wave);
    EXPECT_EQ(step.clear, row.clear);
    EXPECT_EQ(step.eraseFrom, row.eraseFrom);
    EXPECT_EQ(step.eraseTo, row.eraseTo);
    EXPECT_EQ(state.g_nWaveHeight, row.height);
    EXPECT_EQ(step.traceFrom, row.traceFrom);
    EXPECT_EQ(step.traceTo, row.traceTo);
    EXPECT_EQ(state.m_nChartX, row.xAfter);
    EXPECT_EQ(state.m_nChartPrevY, row.prevYAfter);
}

// Rectangles are left, top, right, bottom: columns 14 to 18 over each panel's band, which is 29 to
// 209 for the upper panel and 237 to 417 for the lower.
constexpr ChartRect kUpperClear{14, 29, 18, 209};
constexpr ChartRect kLowerClear{14, 237, 18, 417};

// The trace ends at the band bottom minus the height, so 209 - 90 = 119 in the first row; a
// negative result clamps to the band top, so 209 - 221 = -12 becomes 29. On entering a panel, the
// trace start is rebased on the previous step's stored height instead of the previous y, so 417 -
// 36 = 381. The first step at 14 keeps its previous y of 119. Lower-panel columns are the sweep
// position minus 743, so 757 draws from 14 and 1499 draws from 756.
INSTANTIATE_TEST_SUITE_P(
    Chart, ChartSteps,
    ::testing::Values(
        StepRow{"first_step_clears_upper_start_keeps_initial_y",
                {14, 119, 0}, 2500, kUpperClear, {16, 29}, {16, 209}, 90, {14, 119}, {15, 119}, 15, 119},
        StepRow{"second_step_product_just_below_108",
                {15, 119, 90}, 3000, std::nullopt, {17, 29}, {17, 209}, 107, {15, 119}, {16, 102}, 16, 102},
        StepRow{"height_capped_and_y_clamped_to_band_top",
                {16, 102, 107}, 6500, std::nullopt, {18, 29}, {18, 209}, 221, {16, 102}, {17, 29}, 17, 29},
        StepRow{"last_upper_column",
                {756, 150, 59}, 1000, std::nullopt, {758, 29}, {758, 209}, 36, {756, 150}, {757, 173}, 757, 173},
        StepRow{"entering_lower_panel_rebases_on_last_height",
                {757, 173, 36}, 1250, kLowerClear, {16, 237}, {16, 417}, 45, {14, 381}, {15, 372}, 758, 372},
        StepRow{"wrap_to_upper_panel",
                {1500, 300, 100}, 0, kUpperClear, {16, 29}, {16, 209}, 0, {14, 109}, {15, 209}, 15, 209},
        StepRow{"wrap_with_height_above_band_clamps_entry_y",
                {1500, 300, 221}, 0, kUpperClear, {16, 29}, {16, 209}, 0, {14, 29}, {15, 209}, 15, 209},
        StepRow{"lower_entry_with_height_above_band_clamps_entry_y",
                {757, 100, 200}, 28, kLowerClear, {16, 237}, {16, 417}, 1, {14, 237}, {15, 416}, 758, 416},
        StepRow{"last_lower_column",
                {1499, 300, 0}, 5000, std::nullopt, {758, 237}, {758, 417}, 180, {756, 300}, {757, 237}, 1500, 237},
        StepRow{"upper_column_15_no_fill",
                {15, 50, 3}, 27, std::nullopt, {17, 29}, {17, 209}, 0, {15, 50}, {16, 209}, 16, 209}),
    [](const auto& info) { return info.param.name; });

struct HeightRow {
    std::string name;
    uint32_t wave;
    int32_t height;
};

void PrintTo(const HeightRow& row, std::ostream* os) { *os << row.name; }

class WaveHeights : public ::testing::TestWithParam<HeightRow> {};

// The boundaries show a product truncated toward zero. A wave of 27 gives 0 and 28 gives 1. A wave
// of 750 lands just under 27, so it gives 26. A wave of 6166 reaches 221 without the cap, while
// 6167 is held at 221.
TEST_P(WaveHeights, TruncatedDoubleProductCappedAt221) {
    EXPECT_EQ(WaveHeight(GetParam().wave), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(
    Chart, WaveHeights,
    ::testing::Values(HeightRow{"product_26_999_truncates_to_26", 750, 26},
                      HeightRow{"product_107_999_truncates_to_107", 3000, 107},
                      HeightRow{"exact_90", 2500, 90}, HeightRow{"exact_36", 1000, 36},
                      HeightRow{"zero", 0, 0}, HeightRow{"largest_zero_27", 27, 0},
                      HeightRow{"smallest_one_28", 28, 1}, HeightRow{"largest_one_55", 55, 1},
                      HeightRow{"last_uncapped_6166", 6166, 221},
                      HeightRow{"first_capped_6167", 6167, 221},
                      HeightRow{"largest_bcd_value", 16665, 221}),
    [](const auto& info) { return info.param.name; });

TEST(Chart, FullSweepClearsEachPanelOnceAndReturnsToTheSameColumn) {
    ChartState state;
    // The start-up step from a default state fixes the starting column.
    ComputeChartStep(state, 1000);  // the start-up step
    int upperClears = 0, lowerClears = 0;
    const uint32_t start = state.m_nChartX;
    // Positions 15 through 1500 are 1486 values. One pass over them therefore enters each panel
    // once and ends on the column where it began. The wave values i * 11 % 16666 stay within 0 to
    // 16665.
    for (int i = 0; i < 1486; ++i) {
        const ChartStep step = ComputeChartStep(state, static_cast<uint32_t>(i * 11 % 16666));
        if (step.clear == kUpperClear) ++upperClears;
        if (step.clear == kLowerClear) ++lowerClears;
    }
    EXPECT_EQ(upperClears, 1);
    EXPECT_EQ(lowerClears, 1);
    EXPECT_EQ(state.m_nChartX, start);
}

TEST(Chart, EveryStepStaysInsideItsPanelBand) {
    // A fixed seed keeps any failure reproducible. 5000 steps cover more than three full sweeps.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> wave(0, 16665);
    ChartState state;
    for (int i = 0; i < 5000; ++i) {
        const ChartStep s = ComputeChartStep(state, wave(rng));
        // Both panels use the same x range, so the panel is identified by the top of the erase
        // line.
        const bool upper = s.eraseFrom.y == kUpperBandTop;
        const int top = upper ? kUpperBandTop : kLowerBandTop;
        const int bottom = upper ? kUpperBandBottom : kLowerBandBottom;
        ASSERT_GE(s.traceFrom.x, 14);
        ASSERT_LE(s.traceTo.x, 757);
        // Every step erases two columns ahead of where it draws, in either panel.
        ASSERT_EQ(s.eraseFrom.x, s.traceFrom.x + 2);
        ASSERT_GE(s.traceFrom.y, top);
        ASSERT_LE(s.traceFrom.y, bottom);
        ASSERT_GE(s.traceTo.y, top);
        ASSERT_LE(s.traceTo.y, bottom);
        ASSERT_GE(state.g_nWaveHeight, 0);
        ASSERT_LE(state.g_nWaveHeight, kMaxWaveHeight);
    }
}

// The state's fields are public, so a caller can hand the step a state the
// window never reaches; the step must still draw inside one panel and put the
// sweep back on its track.
struct ForeignState {
    const char* name;
    ChartState state;
};

class ForeignStates : public ::testing::TestWithParam<ForeignState> {};

// Only bounds are checked here, because a state off the sweep's track has no single expected
// trace.
TEST_P(ForeignStates, StepStaysInsideItsPanelAndRejoinsTheSweep) {
    ChartState state = GetParam().state;
    const ChartStep s = ComputeChartStep(state, 2500);
    const bool upper = s.eraseFrom.y == kUpperBandTop;
    const int top = upper ? kUpperBandTop : kLowerBandTop;
    const int bottom = upper ? kUpperBandBottom : kLowerBandBottom;
    EXPECT_GE(s.traceFrom.x, 14);
    EXPECT_LE(s.traceTo.x, 757);
    EXPECT_GE(s.traceFrom.y, top);
    EXPECT_LE(s.traceFrom.y, bottom);
    EXPECT_GE(s.traceTo.y, top);
    EXPECT_LE(s.traceTo.y, bottom);
    // Rejoining the sweep means the position after the step lies within the range the rows cycle
    // through, 15 to 1500.
    EXPECT_GE(state.m_nChartX, 15u);
    EXPECT_LE(state.m_nChartX, 1500u);
}

// 0x80000001 exceeds INT32_MAX, so it turns negative when read as a signed 32-bit value. 209 or
// 417 minus INT32_MIN does not fit in an int32. A stored height of -7 would put the entry y at 209
// + 7 = 216, below the upper band.
INSTANTIATE_TEST_SUITE_P(
    Chart, ForeignStates,
    ::testing::Values(
        ForeignState{"sweep_position_below_the_panel", {3, 119, 0}},
        ForeignState{"sweep_position_above_int32_max", {0x80000001u, 119, 0}},
        ForeignState{"previous_y_outside_the_band", {100, -5000, 0}},
        ForeignState{"stored_height_overflows_on_lower_entry", {757, 300, INT32_MIN}},
        ForeignState{"stored_height_overflows_on_wrap", {1500, 300, INT32_MIN}},
        ForeignState{"negative_stored_height_on_wrap", {1500, 300, -7}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#pragma once
// An independent model of the chart step, written from the sweep's rules in
// 64-bit arithmetic so that it cannot overflow whatever state it is given,
// and the panel membership test every drawn coordinate must pass.
#include <cstdint>
#include <optional>

#include "monitor/chart_step.h"

namespace ref {

struct Point {
    int64_t x, y;
};
struct Rect {
    int64_t left, top, right, bottom;
};
struct State {
    int64_t x, prevY, height;
};
struct Step {
    std::optional<Rect> clear;
    Point eraseFrom, eraseTo, traceFrom, traceTo;
};

inline constexpr Rect kUpper{14, 25, 759, 210};
inline constexpr Rect kLower{14, 233, 759, 418};

inline int64_t ClampY(int64_t y, int64_t top, int64_t bottom) {
    return y < top ? top : (y > bottom ? bottom : y);
}

// The exact IEEE double product, truncated toward zero, capped at 221.
inline int64_t Height(uint32_t wave) {
    volatile double product = static_cast<double>(wave) * 0.036;
    const double p = product;
    const auto h = static_cast<int64_t>(p);
    return h > 221 ? 221 : h;
}

inline Step ChartStep(State& s, uint32_t wave) {
    Step step;
    int64_t column;
    bool upper;
    if (s.x < 757) {
        upper = true;
        column = s.x;
        if (s.x == 14) step.clear = Rect{14, 29, 18, 209};
    } else if (s.x >= 1500) {
        upper = true;
        s.x = 14;
        column = 14;
        step.clear = Rect{14, 29, 18, 209};
        s.prevY = ClampY(209 - s.height, 29, 209);
    } else {
        upper = false;
        column = s.x - 743;
        if (column == 14) {
            step.clear = Rect{14, 237, 18, 417};
            s.prevY = ClampY(417 - s.height, 237, 417);
        }
    }
    const int64_t top = upper ? 29 : 237;
    const int64_t bottom = upper ? 209 : 417;
    step.eraseFrom = {column + 2, top};
    step.eraseTo = {column + 2, bottom};
    s.height = Height(wave);
    step.traceFrom = {column, s.prevY};
    s.prevY = ClampY(bottom - s.height, top, bottom);
    step.traceTo = {column + 1, s.prevY};
    s.x += 1;
    return step;
}

// A state the window reaches: the initial state, or sweep position 15..1500
// with a last height 0..221 and the trace y the previous step left for it.
inline ChartState ReachableState(uint32_t position, uint32_t height) {
    ChartState s;  // the initial state
    const uint32_t pos = 14 + position % 1487;
    if (pos == 14) return s;
    s.m_nChartX = pos;
    s.g_nWaveHeight = static_cast<int32_t>(height % 222);
    const bool prevUpper = pos - 1 < 757;
    const int64_t bottom = prevUpper ? 209 : 417;
    const int64_t top = prevUpper ? 29 : 237;
    s.m_nChartPrevY = static_cast<int32_t>(ClampY(bottom - s.g_nWaveHeight, top, bottom));
    return s;
}

inline bool Inside(const ChartRect& panel, const ChartPoint& p) {
    return p.x >= panel.left && p.x < panel.right && p.y >= panel.top && p.y < panel.bottom;
}

inline bool Within(const ChartRect& panel, const ChartRect& r) {
    return r.left >= panel.left && r.right <= panel.right && r.top >= panel.top &&
           r.bottom <= panel.bottom && r.left <= r.right && r.top <= r.bottom;
}

// Every coordinate of one step lies in one panel: the one its erase column is in.
inline bool StepInsideOnePanel(const ::ChartStep& step) {
    for (const ChartRect& panel : {kUpperPanel, kLowerPanel}) {
        if (!Inside(panel, step.eraseFrom)) continue;
        return Inside(panel, step.eraseTo) && Inside(panel, step.traceFrom) &&
               Inside(panel, step.traceTo) && (!step.clear || Within(panel, *step.clear));
    }
    return false;
}

inline bool Same(const Point& r, const ChartPoint& p) { return r.x == p.x && r.y == p.y; }

inline bool SameStep(const Step& r, const ::ChartStep& s) {
    if (r.clear.has_value() != s.clear.has_value()) return false;
    if (r.clear && (r.clear->left != s.clear->left || r.clear->top != s.clear->top ||
                    r.clear->right != s.clear->right || r.clear->bottom != s.clear->bottom))
        return false;
    return Same(r.eraseFrom, s.eraseFrom) && Same(r.eraseTo, s.eraseTo) &&
           Same(r.traceFrom, s.traceFrom) && Same(r.traceTo, s.traceTo);
}

inline bool SameState(const State& r, const ChartState& s) {
    return r.x == s.m_nChartX && r.prevY == s.m_nChartPrevY && r.height == s.g_nWaveHeight;
}

}  // namespace ref

// The link watchdog tick by tick: what each TIMER_LINK tick writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/watchdog.h"

namespace {

// Each op maps to one call: TickOpen and TickClosed call Tick with the port open or closed,
// OpenPress calls Rearm, Batch calls ResetIdle.
enum class Op { TickOpen, TickClosed, OpenPress, Batch };

// One step of a timeline, repeated `times` times; `report` is checked on every one of those ticks
// and ignored for OpenPress and Batch.
struct Event {
    Op op;
    int times;
    LinkReport report = LinkReport::None;  // what each tick writes (ticks only)
};

struct TimelineRow {
    std::string name;
    std::vector<Event> events;
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const TimelineRow& row, std::ostream* os) { *os << row.name; }

class WatchdogTimeline : public ::testing::TestWithParam<TimelineRow> {};

// `tick` counts only ticks, not presses or batches, so a failure names the tick's place in the
// whole timeline.
TEST_P(WatchdogTimeline, WritesOnlyOnTheseTicks) {
    Watchdog w;
    int tick = 0;
    for (const Event& e : GetParam().events) {
        for (int i = 0; i < e.times; ++i) {
            switch (e.op) {
                case Op::TickOpen:
                case Op::TickClosed:
                    ++tick;
                    // ASSERT ends the row at the first tick whose report differs from the expected
                    // one.
                    ASSERT_EQ(w.Tick(e.op == Op::TickOpen), e.report) << "tick " << tick;
                    break;
                case Op::OpenPress:
                    w.Rearm();
                    break;
                case Op::Batch:
                    w.ResetIdle();
                    break;
            }
        }
    }
}

// Short names keep the rows below readable.
constexpr auto N = LinkReport::None;
constexpr auto Close = LinkReport::Close;
constexpr auto Err = LinkReport::Err;

// Each period is five quiet open ticks and then a batch. The rows show that a batch lets ten
// silent ticks pass and the eleventh report Err, so five ticks between batches never reach a
// report; 40 periods give 200 quiet ticks.
std::vector<Event> RepeatBatches(int periods) {
    std::vector<Event> out;
    for (int i = 0; i < periods; ++i) {
        out.push_back({Op::TickOpen, 5, N});
        out.push_back({Op::Batch, 1});
    }
    return out;
}

// `a` is taken by value so it can be appended to and returned without touching the caller's
// vector.
std::vector<Event> Join(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lambda turns each row's name into the test name, so names must stay letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Watchdog, WatchdogTimeline,
    ::testing::Values(
        TimelineRow{"start_without_port_writes_close_on_sixth_tick",
                    {{Op::TickClosed, 5, N}, {Op::TickClosed, 1, Close}, {Op::TickClosed, 50, N}}},
        TimelineRow{"open_port_silent_err_on_sixth_then_every_eleven",
                    {{Op::OpenPress, 1},
                     {Op::TickOpen, 5, N},
                     {Op::TickOpen, 1, Err},
                     {Op::TickOpen, 10, N},
                     {Op::TickOpen, 1, Err},
                     {Op::TickOpen, 10, N},
                     {Op::TickOpen, 1, Err}}},
        TimelineRow{"batches_keep_it_quiet",
                    Join({{Op::TickOpen, 5, N}, {Op::TickOpen, 1, Err}, {Op::Batch, 1}},
                         RepeatBatches(40))},
        TimelineRow{"ten_silent_ticks_tolerated_eleventh_reports",
                    {{Op::TickOpen, 5, N},
                     {Op::TickOpen, 1, Err},
                     {Op::TickOpen, 4, N},
                     {Op::Batch, 1},
                     {Op::TickOpen, 10, N},
                     {Op::TickOpen, 1, Err}}},
        TimelineRow{"nothing_after_close",
                    {{Op::TickOpen, 5, N},
                     {Op::TickOpen, 1, Err},
                     {Op::TickClosed, 100, N}}},
        TimelineRow{"open_press_keeps_idle_count",
                    {{Op::TickOpen, 5, N},
                     {Op::TickOpen, 1, Err},
                     {Op::TickOpen, 7, N},  // idle count now 7
                     {Op::OpenPress, 1},
                     {Op::TickOpen, 5, N},
                     {Op::TickOpen, 1, Err},  // the start-up phase ends
                     {Op::TickOpen, 3, N},    // idle 8, 9, 10
                     {Op::TickOpen, 1, Err}}},
        TimelineRow{"failed_open_writes_close_on_sixth_tick",
                    {{Op::TickClosed, 5, N},
                     {Op::TickClosed, 1, Close},
                     {Op::TickClosed, 24, N},
                     {Op::OpenPress, 1},
                     {Op::TickClosed, 5, N},
                     {Op::TickClosed, 1, Close}}},
        TimelineRow{"open_press_during_start_up_restarts_the_count",
                    {{Op::TickClosed, 4, N},
                     {Op::OpenPress, 1},
                     {Op::TickOpen, 5, N},
                     {Op::TickOpen, 1, Err}}}),
    [](const auto& info) { return info.param.name; });

// Pins the fields that six open ticks leave behind: the start-up count stops at five, the idle
// count is still zero, and Reset clears the latch.
TEST(Watchdog, TickSixEntersWatchingAndLeavesIdleAlone) {
    Watchdog w;
    for (int i = 0; i < 6; ++i) w.Tick(true);
    EXPECT_EQ(w.m_nLinkLatch, 0xAA);
    EXPECT_EQ(w.m_nStartupTicks, 5u);
    EXPECT_EQ(w.m_nIdleTicks, 0u);
    w.Reset();
    EXPECT_EQ(w.m_nLinkLatch, 0);
}

// Pins the text of each report.
TEST(Watchdog, ReportTexts) {
    EXPECT_STREQ(LinkReportText(LinkReport::None), "");
    EXPECT_STREQ(LinkReportText(LinkReport::Close), "Close");
    EXPECT_STREQ(LinkReportText(LinkReport::Err), "Err");
}

}  // namespace

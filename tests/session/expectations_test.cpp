/*
 * Drives the expectation evaluator with synthetic sessions: 10 s of frames at 100 a second,
 * reading 72 bpm and 98% SpO2 with status "Measuring". A per-case hook changes frames, and link
 * events are interleaved by time. Judge sends every frame and event to both an Evaluator and a
 * SummaryBuilder in the same order, then hands the built summary to Evaluator::Finish. Each table
 * row checks pass or fail, the exit code, the verdict line's prefix, and for the first failing
 * outcome its name, its first failure time and its worst value. A last test covers the text forms
 * that ParseFigureExpectation and ParseStatusExpectation accept, refuse and normalise.
 */
#include "session/expectations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "session/summary.h"

namespace {

using session::EventKind;
using session::EventRecord;
using session::ExpectationConfig;
using session::FrameRecord;

constexpr double kPeriod = 0.01;  // 100 frames a second

// The default status is "Measuring", and each figure is an ordinary value unless one of the two
// negative codes below is given.
FrameRecord Frame(double t, int hr, int spo2, const char* status = "Measuring") {
    FrameRecord f;
    f.t = t;
    f.reading.status = status;
    // -1: "---", -2: blanks
    const auto figure = [](int v) {
        if (v == -1) return Figure{Figure::Kind::Invalid, 0};
        if (v == -2) return Figure{Figure::Kind::Held, 0};
        return Figure{Figure::Kind::Value, static_cast<uint16_t>(v)};
    };
    f.reading.heartRate = figure(hr);
    f.reading.spo2 = figure(spo2);
    return f;
}

// A session: 10 s of frames at 72 / 98 measuring, with an optional change
// to the frame at a time, and optional events.
struct Session {
    std::function<void(FrameRecord&)> change;  // applied to every frame
    std::vector<EventRecord> events;           // added in time order among the frames
    double seconds = 10;
};

// Frame numbers start at 1, so frame n is shown at (n - 1) × 0.01 s; frame 201 is at 2.00 s and
// frame 901 at 9.00 s.
session::Verdict Judge(const ExpectationConfig& config, const Session& s) {
    session::Evaluator ev(config);
    session::SummaryBuilder sb;
    size_t next = 0;
    const auto frames = static_cast<int>(std::lround(s.seconds / kPeriod));
    for (int i = 0; i < frames; ++i) {
        FrameRecord f = Frame(i * kPeriod, 72, 98);
        f.frame = static_cast<uint64_t>(i) + 1;
        if (s.change) s.change(f);
        // An event is added before any frame whose time is at or after its own, so an event at 5 s
        // is seen before the frame at 5.00. Events later than the last frame are added after the
        // loop.
        while (next < s.events.size() && s.events[next].t <= f.t) {
            ev.Add(s.events[next]);
            sb.Add(s.events[next]);
            ++next;
        }
        ev.Add(f);
        sb.Add(f);
    }
    for (; next < s.events.size(); ++next) {
        ev.Add(s.events[next]);
        sb.Add(s.events[next]);
    }
    sb.AddBytes(static_cast<uint64_t>(frames) * 11);
    // The summary is closed at the session length, and the evaluator judges against that summary.
    return ev.Finish(sb.Finish(s.seconds));
}

// A figure that fails to parse is still pushed in its default state; the EXPECT reports the
// failure instead.
ExpectationConfig Expect(std::initializer_list<const char*> figures) {
    ExpectationConfig c;
    for (const char* text : figures) {
        session::FigureExpectation e;
        std::string error;
        EXPECT_TRUE(session::ParseFigureExpectation(text, e, error)) << text << ": " << error;
        c.figures.push_back(e);
    }
    return c;
}

ExpectationConfig Status(const char* text) {
    ExpectationConfig c;
    session::StatusExpectation e;
    std::string error;
    EXPECT_TRUE(session::ParseStatusExpectation(text, e, error)) << error;
    c.statuses.push_back(e);
    return c;
}

EventRecord Event(double t, EventKind kind, double seconds = 0, uint64_t frames = 0) {
    EventRecord e;
    e.t = t;
    e.kind = kind;
    e.seconds = seconds;
    e.frames = frames;
    return e;
}

// A firstFailT of -1 or an empty worst leaves that part of the failed outcome unchecked.
struct Case {
    const char* name;
    ExpectationConfig config;
    Session session;
    bool passes;
    std::string failedName;  // the outcome that fails ("" when it passes)
    double firstFailT = -1;  // -1: not checked
    std::string worst;
};

// From 7 s on the heart rate reads `hr`.
Session HrFrom7s(int hr) {
    // Frame times are i × 0.01 computed in floating point, so the 1e-9 margin makes the frame
    // meant to be at 7.00 s (frame 701) count as 7 s or later.
    return {[hr](FrameRecord& f) {
                if (f.t >= 7.0 - 1e-9)
                    f.reading.heartRate = {Figure::Kind::Value, static_cast<uint16_t>(hr)};
            },
            {}};
}

// The flag must be set together with the percentage. Without it, the rows show a limit of 0%
// ("invalid figures<=0%").
ExpectationConfig WithInvalid(ExpectationConfig c, double percent) {
    c.maxInvalidPercent = percent;
    c.maxInvalidGiven = true;
    return c;
}

ExpectationConfig Settle(ExpectationConfig c, double s) {
    c.settleSeconds = s;
    return c;
}

std::vector<Case> Cases() {
    // 10 s at 100 frames a second gives 1000 frames, so 1000 is exactly at this limit and 1001 is
    // one above it.
    ExpectationConfig minFrames;
    minFrames.minFrames = 1000;
    ExpectationConfig minFramesMore;
    minFramesMore.minFrames = 1001;
    // Drop rate is dropped / (received + dropped): 10 / 1010 ≈ 0.99% passes a 1% limit, while 11 /
    // 1011 ≈ 1.09% fails.
    ExpectationConfig drop;
    drop.maxDropRatePercent = 1.0;
    ExpectationConfig silence;
    silence.maxSilenceSeconds = 2.0;
    ExpectationConfig hangup;
    hangup.noHangup = true;
    // One frame in 100 at 3 s and later shows "---" (in the judged 5 s: 5 of 500).
    const Session onePercentInvalid{[](FrameRecord& f) {
                                        if (f.frame % 100 == 0 && f.t >= 3)
                                            f.reading.heartRate = {};
                                    },
                                    {}};
    // Band and range edges are inclusive. hr=72±2 accepts 70 and 74 but fails 69 and 75, reported
    // at 7 s (frame 701) with the offending reading as the worst.
    return {
        {"HrBandUpperEdgeIsInside", Expect({"hr=72±2"}), HrFrom7s(74), true, "", -1, ""},
        {"HrOneAboveTheBandFails", Expect({"hr=72±2"}), HrFrom7s(75), false, "hr=72±2", 7.0, "75"},
        {"HrBandLowerEdgeIsInside", Expect({"hr=72+-2"}), HrFrom7s(70), true, "", -1, ""},
        {"HrOneBelowTheBandFails", Expect({"hr=72+-2"}), HrFrom7s(69), false, "hr=72±2", 7.0, "69"},
        {"RangeUpperEdgeIsInside", Expect({"hr=60..100"}), HrFrom7s(100), true, "", -1, ""},
        {"RangeOneAboveFails", Expect({"hr=60..100"}), HrFrom7s(101), false, "hr=60..100", 7.0,
         "101"},
        {"SpO2OneBelowFails",
         Expect({"spo2=98±1"}),
         {[](FrameRecord& f) {
              if (f.t >= 6) f.reading.spo2 = {Figure::Kind::Value, 96};
          },
          {}},
         false,
         "spo2=98±1",
         6.0,
         "96"},
        {"WorstIsTheFarthestOut",
         Expect({"hr=72±2"}),
         {[](FrameRecord& f) {
              // Frame 700 (6.99 s) is 2 out of the band and frame 800 (7.99 s) is 10 out. The
              // failure time is the first of them, while worst is the one farthest out.
              if (f.frame == 700) f.reading.heartRate = {Figure::Kind::Value, 76};
              if (f.frame == 800) f.reading.heartRate = {Figure::Kind::Value, 60};
          },
          {}},
         false,
         "hr=72±2",
         6.99,
         "60"},
        {"OutOfBandBeforeTheSettleTimeIsNotJudged",
         Expect({"hr=72±2"}),
         {[](FrameRecord& f) {
              if (f.t < 5.0 - 1e-9) f.reading.heartRate = {Figure::Kind::Value, 40};
          },
          {}},
         true,
         "",
         -1,
         ""},
        {"OutOfBandAtTheSettleTimeIsJudged",
         Settle(Expect({"hr=72±2"}), 2.0),
         {[](FrameRecord& f) {
              // With a 2 s settle time, frame 201 falls exactly at 2.00 s, so the settle boundary
              // itself is judged.
              if (f.frame == 201) f.reading.heartRate = {Figure::Kind::Value, 40};
          },
          {}},
         false,
         "hr=72±2",
         2.0,
         "40"},
        {"InvalidFigureFailsTheDefaultLimit",
         Expect({"hr=72±2"}),
         {[](FrameRecord& f) {
              // One "---" at 9.00 s among the 500 judged frames is 1 / 500 = 0.20%. That passes
              // the default 0% limit, so the expectation fails.
              if (f.frame == 901) f.reading.heartRate = {};
          },
          {}},
         false,
         "invalid figures<=0%",
         9.0,
         "0.20%"},
        {"BlankFigureCountsAsInvalid",
         Expect({"spo2=98±1"}),
         {[](FrameRecord& f) {
              if (f.frame == 901) f.reading.spo2 = {Figure::Kind::Held, 0};
          },
          {}},
         false,
         "invalid figures<=0%",
         9.0,
         "0.20%"},
        {"InvalidShareAtItsLimitPasses", WithInvalid(Expect({"hr=72±2"}), 1.0), onePercentInvalid,
         true, "", -1, ""},
        {"InvalidShareAboveItsLimitFails", WithInvalid(Expect({"hr=72±2"}), 0.99),
         onePercentInvalid, false, "invalid figures<=0.99%", 5.99, "1.00%"},
        {"InvalidBeforeTheSettleTimeIsNotJudged",
         Expect({"hr=72±2"}),
         {[](FrameRecord& f) {
              if (f.t < 4.9) f.reading.heartRate = {};
          },
          {}},
         true,
         "",
         -1,
         ""},
        {"StatusShareAtItsLimitPasses",
         Status("Measuring>=90%"),
         {[](FrameRecord& f) {
              // Motion from 9.5 s leaves Measuring at the 90% limit, and a lower bound is met at
              // equality.
              if (f.t >= 9.5 - 1e-9) f.reading.status = "Motion";
          },
          {}},
         true,
         "",
         -1,
         ""},
        {"StatusShareBelowItsLimitFails",
         Status("Measuring>=95%"),
         {[](FrameRecord& f) {
              // Status shares are judged over the whole run, so this failure is placed at the 10 s
              // end rather than when Motion began.
              if (f.t >= 9.0 - 1e-9) f.reading.status = "Motion";
          },
          {}},
         false,
         "status Measuring>=95%",
         10.0,
         "80.16%"},
        {"StatusAtMostPasses",
         Status("motion<=20%"),
         {[](FrameRecord& f) {
              // The lower-case "motion" still matches the "Motion" status.
              if (f.t >= 9.0 - 1e-9) f.reading.status = "Motion";
          },
          {}},
         true,
         "",
         -1,
         ""},
        {"StatusBeforeTheSettleTimeIsNotJudged",
         Status("Measuring>=100%"),
         {[](FrameRecord& f) {
              if (f.t < 4.99 - 1e-9) f.reading.status = "No Finger";
          },
          {}},
         true,
         "",
         -1,
         ""},
        {"MinFramesAtItsLimitPasses", minFrames, {}, true, "", -1, ""},
        {"MinFramesOneShortFails", minFramesMore, {}, false, "frames>=1001", 10.0, "1000"},
        {"DropRateAtItsLimitPasses",
         drop,
         {nullptr, {Event(5, EventKind::Dropped, 0, 10)}},
         true,
         "",
         -1,
         ""},
        {"DropRateAboveItsLimitFails",
         drop,
         {nullptr, {Event(5, EventKind::Dropped, 0, 11)}},
         false,
         "drop rate<=1%",
         10.0,
         "1.09%"},
        {"SilenceAtItsLimitPasses",
         silence,
         {nullptr, {Event(6, EventKind::Silence, 2.0)}},
         true,
         "",
         -1,
         ""},
        {"SilenceAboveItsLimitFails",
         silence,
         {nullptr, {Event(6, EventKind::Silence, 2.5)}},
         false,
         "silence<=2 s",
         5.5,
         "2.5 s"},
        {"NoHangupPassesWithoutOne",
         hangup,
         {nullptr, {Event(0, EventKind::Opened)}},
         true,
         "",
         -1,
         ""},
        {"HangupFails",
         hangup,
         {nullptr, {Event(4, EventKind::HangUp), Event(6.5, EventKind::Reopened, 2.5)}},
         false,
         "no hang-up",
         4.0,
         "1 hang-up, 2.5 s"},
        {"NoFramesFails", Expect({"hr=72±2"}), {nullptr, {}, 0}, false, "no frames", -1, ""},
        {"NoFramesFailsALinkExpectationToo", hangup, {nullptr, {}, 0}, false, "no frames", -1, ""},
        {"NoFramesAfterTheSettleTimeFails",
         Settle(Expect({"hr=72±2"}), 20),
         {},
         false,
         "no frames after the 20 s settle time",
         -1,
         ""},
    };
}

class EvaluatorTable : public ::testing::TestWithParam<Case> {};

// Exit code 0 means pass and 3 means fail. The outcome checked is the first failing one in outcome
// order, and its name must also lead the verdict line.
TEST_P(EvaluatorTable, Verdict) {
    const Case& c = GetParam();
    const session::Verdict v = Judge(c.config, c.session);
    EXPECT_EQ(v.passed, c.passes) << v.Line();
    EXPECT_EQ(v.ExitCode(), c.passes ? 0 : 3);
    const session::Outcome* failed = nullptr;
    for (const session::Outcome& o : v.outcomes) {
        if (!o.passed && failed == nullptr) failed = &o;
    }
    if (c.passes) {
        EXPECT_EQ(failed, nullptr);
        EXPECT_EQ(v.Line().rfind("PASS", 0), 0u) << v.Line();
        return;
    }
    ASSERT_NE(failed, nullptr) << v.Line();
    EXPECT_EQ(failed->name, c.failedName) << v.Line();
    EXPECT_EQ(v.Line().rfind("FAIL: " + c.failedName, 0), 0u) << v.Line();
    if (c.firstFailT >= 0) {
        ASSERT_TRUE(failed->firstFailT.has_value());
        EXPECT_NEAR(*failed->firstFailT, c.firstFailT, 1e-6);
    }
    if (!c.worst.empty()) {
        EXPECT_EQ(failed->worst, c.worst);
    }
}

INSTANTIATE_TEST_SUITE_P(Expectations, EvaluatorTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExpectationParsing, RejectsWhatItCannotJudge) {
    session::FigureExpectation f;
    session::StatusExpectation s;
    std::string error;
    // Refused figure forms are a missing value, a missing tolerance, an unknown figure, a reversed
    // range, a negative tolerance and a non-numeric value.
    for (const char* bad : {"hr", "hr=72", "pulse=72±2", "hr=100..60", "hr=72±-1", "hr=7x±2"}) {
        EXPECT_FALSE(session::ParseFigureExpectation(bad, f, error)) << bad;
    }
    // Refused status forms are a missing share, an unknown status, a share above 100% and a
    // non-numeric share.
    for (const char* bad : {"Measuring", "Walking>=5%", "Measuring>=101%", "Measuring>=x"}) {
        EXPECT_FALSE(session::ParseStatusExpectation(bad, s, error)) << bad;
    }
    // A lower-case, hyphenated status name resolves to its display form, and the % sign is
    // optional on input but always written in the normalised text.
    ASSERT_TRUE(session::ParseStatusExpectation("no-signal<=1", s, error));
    EXPECT_EQ(s.text, "status No Signal<=1%");
    // Spaces and mixed case are accepted, "+-" is normalised to "±", and 97.5 ± 0.5 becomes the
    // closed band 97..98.
    ASSERT_TRUE(session::ParseFigureExpectation("SpO2 = 97.5+-0.5", f, error));
    EXPECT_EQ(f.text, "spo2=97.5±0.5");
    EXPECT_DOUBLE_EQ(f.low, 97);
    EXPECT_DOUBLE_EQ(f.high, 98);
}

}  // namespace

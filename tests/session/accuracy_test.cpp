// The set-point sequence file and the accuracy judgement's definitions, on
// frames made by hand: which reading is paired, what counts as missing, and
// the statistics a bench expects (SD with n - 1, Arms over every pair).
#include "session/accuracy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "session/reference_sequence.h"

namespace {

using session::AccuracyConfig;
using session::AccuracyJudge;
using session::AccuracyResult;
using session::FrameRecord;
using session::ReferenceSequence;

// One refused sequence file: the test's name, the CSV text handed to the parser, and the exact
// error text it must give back.
struct BadFile {
    const char* name;
    const char* text;
    const char* error;
};

class SequenceRefused : public ::testing::TestWithParam<BadFile> {};

// Both the false return and the whole message are checked, so any change to an error's wording
// must also change the matching row below.
TEST_P(SequenceRefused, withTheLineItStandsOn) {
    ReferenceSequence seq;
    std::string error;
    EXPECT_FALSE(session::ParseReferenceSequence(GetParam().text, seq, error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SequenceRefused,
    ::testing::Values(
        BadFile{"empty", "", "no header row (seconds,spo2,hr[,label])"},
        BadFile{"headerOnly", "seconds,spo2,hr\n", "no plateau after the header"},
        BadFile{"headerMisspelt", "seconds,sp02,hr\n60,97,75\n",
                "line 1: the header must be seconds,spo2,hr or seconds,spo2,hr,label, not "
                "'seconds,sp02,hr'"},
        BadFile{"headerAfterComment", "# bench 3\n\nsecs,spo2,hr\n",
                "line 3: the header must be seconds,spo2,hr or seconds,spo2,hr,label, not "
                "'secs,spo2,hr'"},
        BadFile{"labelWithoutItsColumn", "seconds,spo2,hr\n60,97,75,rest\n",
                "line 2: expected 3 cells, got 4"},
        BadFile{"cellMissing", "seconds,spo2,hr,label\n60,97\n",
                "line 2: expected 3 or 4 cells, got 2"},
        BadFile{"letterForDigit", "seconds,spo2,hr\n60,97,75\n60,9O,75\n",
                "line 3: spo2 '9O' is not a number"},
        BadFile{"zeroSeconds", "seconds,spo2,hr\n0,97,75\n", "line 2: seconds 0 is not above 0"},
        BadFile{"spo2Above100", "seconds,spo2,hr\n60,101,75\n",
                "line 2: spo2 101 is not from 0 to 100"},
        BadFile{"hrBelow20", "seconds,spo2,hr\n60,97,12\n", "line 2: hr 12 is not from 20 to 500"},
        BadFile{"emptyCell", "seconds,spo2,hr\n60,,75\n", "line 2: spo2 '' is not a number"},
        BadFile{"longerThanEightDays", "seconds,spo2,hr\n600000,97,75\n600000,90,75\n",
                "line 3: the sequence would last more than 691200 s"},
        BadFile{"quoteNotClosed", "seconds,spo2,hr,label\n60,97,75,\"rest\n",
                "line 2: a quoted cell is not closed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that CRLF endings, a comment, a blank line, spaces around a number and a quoted label are
// all accepted. The row "30.5, 88.5 ,80" parses to 88.5, a doubled quote inside quotes becomes one
// quote, and a trailing comma gives an empty label.
TEST(Sequence, readsCommentsBlankLinesCrlfAndQuotedLabels) {
    ReferenceSequence seq;
    std::string error;
    ASSERT_TRUE(session::ParseReferenceSequence(
        "\xEF\xBB\xBF# made by hand\r\nseconds,spo2,hr,label\r\n\r\n60,97,75,rest\r\n"
        "30.5, 88.5 ,80,\"step, \"\"deep\"\"\"\r\n45,70,120,\r\n",
        seq, error))
        << error;
    ASSERT_EQ(seq.plateaus.size(), 3u);
    EXPECT_EQ(seq.plateaus[1].label, "step, \"deep\"");
    EXPECT_EQ(seq.plateaus[1].spo2, 88.5);
    EXPECT_EQ(seq.plateaus[1].line, 5);
    EXPECT_EQ(seq.plateaus[2].label, "");
    EXPECT_EQ(seq.Length(), 135.5);
    EXPECT_EQ(seq.StartOf(2), 90.5);
}

// A module shown at 100 frames a second, its SpO2 given per frame.
class Judge : public ::testing::Test {
  protected:
    // A parse failure is reported through EXPECT rather than ASSERT, so the test carries on with
    // whatever sequence was parsed.
    static AccuracyConfig Config(const char* csv, double settle) {
        AccuracyConfig c;
        std::string error;
        EXPECT_TRUE(session::ParseReferenceSequence(csv, c.sequence, error)) << error;
        c.settleSeconds = settle;
        return c;
    }
    // A negative spo2 leaves the SpO2 figure at its default, which these tests treat as "---". The
    // heart rate is always a value.
    static FrameRecord Frame(double t, int spo2, int hr = 75) {
        FrameRecord f;
        f.t = t;
        if (spo2 >= 0) f.reading.spo2 = {Figure::Kind::Value, static_cast<uint16_t>(spo2)};
        f.reading.heartRate = {Figure::Kind::Value, static_cast<uint16_t>(hr)};
        return f;
    }
    // Frame times are i / 100 with i found by lround, rather than adding 0.01 again and again, so
    // every whole second lands on an exact frame. Frames run from `from` up to but not including
    // `to`, and the summary ends at `to`.
    static AccuracyResult Run(AccuracyJudge& judge, double from, double to,
                              const std::function<int(double)>& spo2) {
        for (int i = static_cast<int>(std::lround(from * 100)); i < std::lround(to * 100); ++i) {
            judge.Add(Frame(i / 100.0, spo2(i / 100.0)));
        }
        session::SessionSummary s;
        s.t = to;
        return judge.Finish(s);
    }
};

TEST_F(Judge, pairsTheReadingShownAtEachWholeSecondAfterTheSettleTime) {
    // A 10 s plateau set at 90 with a 4 s settle time. The reading at second k is 90 + k, so pairs
    // at seconds 4..9 are off by 4..9: bias (4+…+9)/6 = 6.5, worst 9.
    AccuracyJudge judge(Config("seconds,spo2,hr\n10,90,75\n", 4));
    // The reading changes at every whole second: the frame at exactly k is
    // the one shown at k.
    const AccuracyResult r = Run(judge, 0, 12, [](double t) { return 90 + static_cast<int>(t); });
    const auto& s = r.perPlateau[0].figures[0];
    EXPECT_EQ(s.pairs, 6u);  // seconds 4..9
    EXPECT_EQ(s.missing, 0u);
    EXPECT_DOUBLE_EQ(s.bias, 6.5);  // readings 94..99
    EXPECT_DOUBLE_EQ(s.worst, 9);
}

TEST_F(Judge, sdUsesNMinusOneAndArmsWeighsEveryPair) {
    // Plateau 1 covers 0..10 s and its readings alternate 90, 92, giving errors 0 and 2 five times
    // each. Their squared deviations from the mean of 1 add up to 10, and 10 / 9 is the variance
    // with n - 1. Plateau 2 covers 10..40 s with error 2 at each of its 30 seconds.
    AccuracyJudge judge(Config("seconds,spo2,hr\n10,90,75\n30,80,75\n", 0));
    // Plateau 1 alternates 0 and +2 around its set point; plateau 2 is 2 high.
    const AccuracyResult r = Run(
        judge, 0, 40, [](double t) { return t < 10 ? 90 + 2 * (static_cast<int>(t) % 2) : 82; });
    const auto& p1 = r.perPlateau[0].figures[0];
    EXPECT_DOUBLE_EQ(p1.bias, 1);
    EXPECT_NEAR(p1.sd, std::sqrt(10.0 / 9.0), 1e-12);  // not 1, the population's
    const auto& all = r.overall[0];
    EXPECT_EQ(all.pairs, 40u);
    // sqrt((5 * 4 + 30 * 4) / 40), not the mean of the plateaus' Arms.
    EXPECT_NEAR(all.arms, std::sqrt(140.0 / 40.0), 1e-12);
}

TEST_F(Judge, dashesSilencesAndTheTimeAfterTheEndAreMissing) {
    // A 20 s plateau with no settle time, an Arms limit of 3 and a missing limit of 10%. The
    // readings always equal the set point, so only the missing share can fail.
    AccuracyConfig c = Config("seconds,spo2,hr\n20,90,75\n", 0);
    c.maxArms[0] = 3;
    c.maxMissingPercent = 10;
    AccuracyJudge judge(c);
    for (int i = 0; i < 1500; ++i) {
        const double t = i / 100.0;
        if (t >= 5 && t < 8) continue;                     // no frame for 3 s
        judge.Add(Frame(t, t >= 10 && t < 12 ? -1 : 90));  // "---" for 2 s
    }
    session::SessionSummary s;
    // Missing seconds are 6, 7, 10, 11 and 15..19, which is 8 of 20. So 40% are missing and 20 - 8
    // = 12 pairs remain.
    s.t = 14.99;  // seconds 15..19 come after the end
    const AccuracyResult r = judge.Finish(s);
    const auto& f = r.overall[0];
    // Second 6 still shows the frame of 4.99 (1.01 s old), second 7 a
    // frozen screen; 10 and 11 show "---"; 15..19 never came.
    EXPECT_EQ(f.missing, 1u + 2u + 5u) << r.Tables();
    EXPECT_EQ(f.pairs, 12u);
    ASSERT_EQ(r.outcomes.size(), 2u);
    EXPECT_TRUE(r.outcomes[0].passed);  // Arms 0
    EXPECT_FALSE(r.outcomes[1].passed);
    EXPECT_EQ(r.outcomes[1].worst, "40.0%");
}

TEST_F(Judge, aPlateauWithoutPairsFailsTheArmsHoweverGoodTheRest) {
    // Two 20 s plateaus with a 5 s settle time. Plateau 2 shows "---" throughout, so the overall
    // Arms of 0 comes from plateau 1 alone.
    AccuracyConfig c = Config("seconds,spo2,hr\n20,97,75\n20,70,75\n", 5);
    c.maxArms[0] = 3;
    c.maxBias[0] = 1;
    AccuracyJudge judge(c);
    const AccuracyResult r = Run(judge, 0, 40, [](double t) { return t < 20 ? 97 : -1; });
    EXPECT_EQ(r.overall[0].arms, 0);
    ASSERT_EQ(r.outcomes.size(), 2u);
    for (const session::Outcome& o : r.outcomes) {
        EXPECT_FALSE(o.passed) << o.name;
        // Both outcomes fail at 20 s, the start of the plateau without pairs, and not at the end
        // of the run.
        EXPECT_EQ(o.firstFailT, 20.0);
        EXPECT_NE(o.detail.find("plateau 2 (70) has no pairs"), std::string::npos) << o.detail;
    }
}

TEST_F(Judge, aLateReferenceStartsWhereItIsTold) {
    // The reference starts 5.5 s into the recording, so the plateau runs 5.5..15.5. Its pairs fall
    // at half seconds, 7.5..14.5, which shows that the whole seconds are counted from the
    // reference start. The 60 readings before 5.5 are never paired.
    AccuracyConfig c = Config("seconds,spo2,hr\n10,90,75\n", 2);
    c.referenceStart = 5.5;
    AccuracyJudge judge(c);
    const AccuracyResult r = Run(judge, 0, 16, [](double t) { return t < 5.5 ? 60 : 90; });
    EXPECT_EQ(r.perPlateau[0].from, 5.5);
    EXPECT_EQ(r.overall[0].pairs, 8u);  // 7.5 .. 14.5
    EXPECT_EQ(r.overall[0].arms, 0);
}

}  // namespace

// The decoder on single payloads, and its persistent counters over runs of
// frames: the hold logic that blanks the figures and the arrow animation.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "monitor/decoder.h"

namespace {

using Payload = std::array<uint8_t, 9>;

// Expected values in the order the rows give them: wave, heart-rate text, SpO2 text, status word,
// wave gain, signal, and beat.
struct Texts {
    uint16_t wave;
    std::string heartRate;
    std::string spo2;
    std::string status;
    uint8_t waveGain;
    uint8_t signal;
    bool beat;
};

struct DecodeCase {
    std::string name;
    // Payload layout as the rows use it: bytes 0-1 hold the wave, 2-3 the heart rate and 4-5 the
    // SpO2, each as four BCD digits. Byte 6 holds the signal and byte 7 the wave gain, each as two
    // BCD digits. Byte 8 is the status.
    Payload payload;
    Texts expected;
};

// Prints only the row name, so a failure names its case.
void PrintTo(const DecodeCase& row, std::ostream* os) { *os << row.name; }

class DecodeCases : public ::testing::TestWithParam<DecodeCase> {};

// Each row starts from fresh counters with no beat seen. The hold therefore never blanks, and the
// arrows show their first phase, "-".
TEST_P(DecodeCases, FreshCountersGiveTheseTexts) {
    const DecodeCase& c = GetParam();
    DecoderCounters counters;
    uint8_t beatSeen = 0;
    // beatSeen belongs to the caller. DecodeFrame sets it to kMarker on a beat frame and leaves it
    // alone otherwise.
    const FrameReading r = DecodeFrame(c.payload.data(), counters, beatSeen);
    EXPECT_EQ(r.wave, c.expected.wave);
    EXPECT_EQ(r.heartRate.Text(), c.expected.heartRate);
    EXPECT_EQ(r.spo2.Text(), c.expected.spo2);
    // status is a C string, so it is compared by contents rather than by pointer.
    EXPECT_STREQ(r.status, c.expected.status.c_str());
    EXPECT_EQ(r.waveGain, c.expected.waveGain);
    EXPECT_EQ(r.signal, c.expected.signal);
    EXPECT_EQ(r.beat, c.expected.beat);
    EXPECT_EQ(r.beatMark, c.expected.beat);
    EXPECT_EQ(beatSeen, c.expected.beat ? kMarker : 0);
    EXPECT_STREQ(r.arrows, "-");
}

// Status bits per the rows: 0x01 means sensor present and 0x02 means finger present, and the
// figures read "---" unless both are set. 0x10 (motion) outranks 0x20 (no signal). 0x40 counts as
// a beat only with a finger. Other bits are ignored. Limits of 500 and 150 are still shown, and
// one above reads "---". Nibbles above nine are weighed by place: 0x9A reads 9 * 10 + 10 = 100,
// and 0x0A00 reads 10000.
INSTANTIATE_TEST_SUITE_P(
    Decoder, DecodeCases,
    ::testing::Values(
        DecodeCase{"measuring_with_beat",
                   {0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43},
                   {1234, "72", "98", "Measuring", 3, 5, true}},
        DecodeCase{"motion_without_beat",
                   {0x00, 0x00, 0x01, 0x20, 0x00, 0x97, 0x10, 0x12, 0x13},
                   {0, "120", "97", "Motion", 12, 10, false}},
        DecodeCase{"limits_still_shown",
                   {0x05, 0x00, 0x05, 0x00, 0x01, 0x50, 0x00, 0x00, 0x03},
                   {500, "500", "150", "Measuring", 0, 0, false}},
        DecodeCase{"one_above_limits_invalid",
                   {0x00, 0x00, 0x05, 0x01, 0x01, 0x51, 0x00, 0x00, 0x03},
                   {0, "---", "---", "Measuring", 0, 0, false}},
        DecodeCase{"status_00_no_sensor",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x00},
                   {0, "---", "---", "No Sensor", 0, 0, false}},
        DecodeCase{"status_02_finger_without_sensor",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x02},
                   {0, "---", "---", "No Sensor", 0, 0, false}},
        DecodeCase{"status_01_no_finger",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x01},
                   {0, "---", "---", "No Finger", 0, 0, false}},
        DecodeCase{"status_33_motion_before_no_signal",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x33},
                   {0, "72", "98", "Motion", 0, 0, false}},
        DecodeCase{"status_23_no_signal",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x23},
                   {0, "72", "98", "No Signal", 0, 0, false}},
        DecodeCase{"status_41_beat_without_finger_is_no_beat",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x41},
                   {0, "---", "---", "No Finger", 0, 0, false}},
        DecodeCase{"unused_status_bits_ignored",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x8F},
                   {0, "72", "98", "Measuring", 0, 0, false}},
        DecodeCase{"nibble_above_nine_in_tens_place",
                   {0x00, 0x00, 0x00, 0x9A, 0x00, 0x98, 0x00, 0x00, 0x03},
                   {0, "100", "98", "Measuring", 0, 0, false}},
        DecodeCase{"nibble_above_nine_in_thousands_place",
                   {0x00, 0x00, 0x0A, 0x00, 0x00, 0x98, 0x00, 0x00, 0x03},
                   {0, "---", "98", "Measuring", 0, 0, false}},
        DecodeCase{"all_nibbles_fifteen",
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03},
                   {16665, "---", "---", "Measuring", 165, 165, false}},
        DecodeCase{"signal_above_bar_range_passed_unchanged",
                   {0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x11, 0x00, 0x03},
                   {0, "72", "98", "Measuring", 0, 11, false}},
        DecodeCase{"zero_figures_shown_as_zero",
                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03},
                   {0, "0", "0", "Measuring", 0, 0, false}}),
    [](const auto& info) { return info.param.name; });

// After one motion frame from zero, the artifact count and the arrow tick are both 1, while the
// blank flag and arrow phase stay 0.
TEST(Decoder, MotionFrameStartsTheHoldCount) {
    DecoderCounters counters;
    uint8_t beatSeen = 0;
    const Payload p{0x00, 0x00, 0x01, 0x20, 0x00, 0x97, 0x10, 0x12, 0x13};
    DecodeFrame(p.data(), counters, beatSeen);
    EXPECT_EQ(counters.g_nArtifactCount, 1u);
    EXPECT_EQ(counters.g_bArtifactBlank, 0);
    EXPECT_EQ(counters.g_nArrowTick, 1);
    EXPECT_EQ(counters.g_nArrowPhase, 0);
}

// beat reports this frame's bit. beatMark stays true for as long as the caller's beatSeen holds
// kMarker, so the plain frame after a beat still carries the mark.
TEST(Decoder, BeatMarkStaysForTheRestOfTheMessage) {
    DecoderCounters counters;
    uint8_t beatSeen = 0;
    const Payload beat{0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x43};
    const Payload plain{0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x03};
    EXPECT_FALSE(DecodeFrame(plain.data(), counters, beatSeen).beatMark);
    EXPECT_TRUE(DecodeFrame(beat.data(), counters, beatSeen).beatMark);
    const FrameReading after = DecodeFrame(plain.data(), counters, beatSeen);
    EXPECT_FALSE(after.beat);
    EXPECT_TRUE(after.beatMark);
    EXPECT_EQ(beatSeen, kMarker);
}

// A run of consecutive artifact frames from counters at zero.
class HoldRun : public ::testing::Test {
protected:
    // Counter values and texts captured right after one decode.
    struct After {
        uint32_t count;
        uint8_t blank;
        std::string heartRate;
        std::string spo2;
        std::string status;
    };

    // Builds a payload with wave 1000, heart rate 72, SpO2 98, signal 5 and gain 3. Only the
    // status varies, so the hold logic alone decides the texts.
    After Decode(uint8_t status) {
        const Payload p{0x10, 0x00, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, status};
        const FrameReading r = DecodeFrame(p.data(), counters, beatSeen);
        return {counters.g_nArtifactCount, counters.g_bArtifactBlank, r.heartRate.Text(),
                r.spo2.Text(), r.status};
    }

    // Decodes the same status the given number of times in a row, keeping each frame's result so a
    // test can look back at any frame of the run.
    std::vector<After> Run(size_t frames, uint8_t status) {
        std::vector<After> out;
        for (size_t i = 0; i < frames; ++i) out.push_back(Decode(status));
        return out;
    }

    DecoderCounters counters;
    uint8_t beatSeen = 0;
};

struct HoldRow {
    std::string name;
    size_t frame;  // 1-based frame of the run
    // Artifact count after that frame.
    uint32_t count;
    uint8_t blank;
    // True when the figures are replaced by three spaces, which is distinct from the "---" of a
    // frame that is not sensor-ready.
    bool held;
};

void PrintTo(const HoldRow& row, std::ostream* os) { *os << row.name; }

// Combines the fixture's fresh counters with a timeline row, so each row replays its run from
// zero.
class HoldTimeline : public HoldRun, public ::testing::WithParamInterface<HoldRow> {};

// 0x13 is sensor, finger and motion together. The figures are valid, so only the hold can hide
// them.
TEST_P(HoldTimeline, MotionRunOfSensorReadyFrames) {
    const HoldRow& row = GetParam();
    const auto run = Run(row.frame, 0x13);
    const After& a = run.back();
    EXPECT_EQ(a.count, row.count);
    EXPECT_EQ(a.blank, row.blank);
    EXPECT_EQ(a.heartRate, row.held ? "   " : "72");
    EXPECT_EQ(a.spo2, row.held ? "   " : "98");
    EXPECT_EQ(a.status, "Motion");  // the status word is never held
}

// The timeline repeats every 93 frames. Frames 1 to 66 count up and show the figures. Frame 67
// resets the count to 0 and sets the blank flag. Frames 68 to 92 count 1 to 25 while blanked.
// Frame 93 clears both and shows again. That makes 93 + 66 = 159 the last shown frame of the
// second round.
INSTANTIATE_TEST_SUITE_P(Decoder, HoldTimeline,
                         ::testing::Values(HoldRow{"first_frame", 1, 1, 0, false},
                                           HoldRow{"last_shown_frame_66", 66, 66, 0, false},
                                           HoldRow{"first_blanked_frame_67", 67, 0, 1, true},
                                           HoldRow{"frame_68", 68, 1, 1, true},
                                           HoldRow{"last_blanked_frame_92", 92, 25, 1, true},
                                           HoldRow{"flag_cleared_and_shown_93", 93, 0, 0, false},
                                           HoldRow{"frame_94", 94, 1, 0, false},
                                           HoldRow{"still_shown_159", 159, 66, 0, false},
                                           HoldRow{"blanked_again_160", 160, 0, 1, true},
                                           HoldRow{"last_of_second_blank_185", 185, 25, 1, true},
                                           HoldRow{"shown_again_186", 186, 0, 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HoldRun, CleanFrameInsideABlankedRunShowsItsFiguresAtOnce) {
    // 0x23 is a no-signal artifact. Seventy frames reach the blanked stretch, which starts at
    // frame 67.
    Run(70, 0x23);
    ASSERT_EQ(counters.g_bArtifactBlank, 1);
    // A frame with neither artifact bit clears the count and the flag on that same frame, and it
    // shows its figures.
    const After clean = Decode(0x03);
    EXPECT_EQ(clean.heartRate, "72");
    EXPECT_EQ(clean.spo2, "98");
    EXPECT_EQ(clean.count, 0u);
    EXPECT_EQ(clean.blank, 0);
    // The next artifact frame starts a new run from one.
    EXPECT_EQ(Decode(0x23).count, 1u);
}

TEST_F(HoldRun, FramesNotSensorReadyAdvanceTheRunButShowDashes) {
    // Motion without a finger: the run counts, the figures read "---".
    const auto run = Run(67, 0x11);
    // run[65] and run[66] are frames 66 and 67. Frame 67 sets the blank flag, but that frame still
    // reads "---" instead of blanks.
    EXPECT_EQ(run[65].heartRate, "---");
    EXPECT_EQ(run[66].heartRate, "---");
    EXPECT_EQ(run[66].spo2, "---");
    EXPECT_EQ(run[66].blank, 1);
    // The finger returns inside the blanked run: blanks, not figures.
    const After ready = Decode(0x13);
    EXPECT_EQ(ready.heartRate, "   ");
    EXPECT_EQ(ready.count, 1u);
}

TEST_F(HoldRun, MixedArtifactBitsFormOneRun) {
    // Motion and no-signal frames alternate for 66 frames and still reach a count of 66, so either
    // bit continues one run. The 67th frame, with both bits set, is blanked.
    for (int i = 0; i < 33; ++i) {
        Decode(0x13);
        Decode(0x23);
    }
    EXPECT_EQ(counters.g_nArtifactCount, 66u);
    EXPECT_EQ(Decode(0x33).heartRate, "   ");
}

TEST(DecoderArrows, TwelveFramesShowElevenDashesThenOneMark) {
    DecoderCounters counters;
    uint8_t beatSeen = 0;
    // An all-zero payload is a "No Sensor" frame, yet it still drives the arrows.
    const Payload p{};
    for (int i = 0; i < 11; ++i) EXPECT_STREQ(DecodeFrame(p.data(), counters, beatSeen).arrows, "-");
    EXPECT_STREQ(DecodeFrame(p.data(), counters, beatSeen).arrows, ">");
}

// Phase n covers frames 11n + 1 to 11n + 11, and the seventh phase steps back down to four marks.
TEST(DecoderArrows, SevenPhasesOfElevenFramesMakeACycleOf77) {
    const std::array<const char*, 7> phases = {"-",    ">",     ">>",  ">>>",
                                               ">>>>", ">>>>>", ">>>>"};
    DecoderCounters counters;
    uint8_t beatSeen = 0;
    const Payload p{0x00, 0x00, 0x00, 0x72, 0x00, 0x98, 0x00, 0x00, 0x13};
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (size_t frame = 0; frame < 77; ++frame) {
            ASSERT_STREQ(DecodeFrame(p.data(), counters, beatSeen).arrows, phases[frame / 11])
                << "cycle " << cycle << " frame " << frame + 1;
        }
        // After 77 frames both the tick and the phase are 0 again, so the second cycle must match
        // the first.
        EXPECT_EQ(counters.g_nArrowPhase, 0);
        EXPECT_EQ(counters.g_nArrowTick, 0);
    }
}

TEST(DecoderArrows, PhaseLeftOutOfRangeRestartsTheCycle) {
    DecoderCounters counters;
    // A phase past the seven listed restarts at "-" on the next frame.
    counters.g_nArrowPhase = 200;
    uint8_t beatSeen = 0;
    const Payload p{};
    EXPECT_STREQ(DecodeFrame(p.data(), counters, beatSeen).arrows, "-");
}

struct BcdRow {
    std::string name;
    uint32_t value;
    uint8_t high;
    uint8_t low;
};

void PrintTo(const BcdRow& row, std::ostream* os) { *os << row.name; }

class BcdRoundTrip : public ::testing::TestWithParam<BcdRow> {};

// Two bytes hold four digits, so the round trip returns the value modulo 10000: 12345 encodes as
// 0x23, 0x45 and decodes as 2345.
TEST_P(BcdRoundTrip, EncodesAndDecodesFourDigits) {
    const BcdRow& row = GetParam();
    uint8_t high = 0, low = 0;
    EncodeBcd2(row.value, high, low);
    EXPECT_EQ(high, row.high);
    EXPECT_EQ(low, row.low);
    EXPECT_EQ(DecodeBcd2(high, low), row.value % 10000);
}

INSTANTIATE_TEST_SUITE_P(Decoder, BcdRoundTrip,
                         ::testing::Values(BcdRow{"zero", 0, 0x00, 0x00},
                                           BcdRow{"wave_1234", 1234, 0x12, 0x34},
                                           BcdRow{"largest_four_digits", 9999, 0x99, 0x99},
                                           BcdRow{"five_digits_keep_low_four", 12345, 0x23, 0x45}),
                         [](const auto& info) { return info.param.name; });

// EncodeBcd1 keeps the last two decimal digits, so 123 becomes 0x23. DecodeBcd1 weighs each nibble
// by place even past nine, so 0xAF gives 10 * 10 + 15 = 115.
TEST(Decoder, OneByteBcd) {
    EXPECT_EQ(EncodeBcd1(5), 0x05);
    EXPECT_EQ(EncodeBcd1(99), 0x99);
    EXPECT_EQ(EncodeBcd1(123), 0x23);
    EXPECT_EQ(DecodeBcd1(0x10), 10u);
    EXPECT_EQ(DecodeBcd1(0xAF), 115u);
}

}  // namespace

// Each scenario's bytes, decoded by the monitor's data path, show what the
// scenario promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sim_harness.h"

namespace {

// Returns true as soon as one decoded frame satisfies pred, so a playback with no frames always
// yields false.
bool Seen(const Playback& pb, const std::function<bool(const DecodedFrame&)>& pred) {
    return std::any_of(pb.frames.begin(), pb.frames.end(), pred);
}

std::string Status(const DecodedFrame& f) { return f.reading.status; }

// What every scenario must keep, whatever it plays: the monitor decodes
// exactly the frames the simulator meant a receiver to accept, each of them
// a payload the module meant to send, and no payload carries an end byte.
void ExpectOnlyIntendedReadings(const Playback& pb) {
    // Expected holds each slot's accepted payloads in slot order. Comparing the counts first and
    // then index by index makes any dropped, extra or reordered frame fail at the first index
    // where it differs.
    const std::vector<Payload> expected = pb.Expected();
    ASSERT_EQ(pb.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(pb.frames[i].payload, expected[i]) << "decoded frame " << i;
    }
    // Intended holds only the payloads of Frame slots. The set lets each decoded payload be
    // checked for membership, whatever its position.
    const std::vector<Payload> intended = pb.Intended();
    const std::set<Payload> sent(intended.begin(), intended.end());
    for (const DecodedFrame& f : pb.frames) EXPECT_TRUE(sent.count(f.payload)) << f.time;
    for (const Payload& p : intended) {
        // Every intended payload must be free of the end byte 0xFB.
        EXPECT_EQ(std::count(p.begin(), p.end(), 0xFB), 0);
    }
}

void CheckNormal(const Playback& pb) {
    // Twenty seconds of frames at 10 ms each gives about 2000 frames. A floor of 1900 leaves room
    // for the first and last partial intervals.
    ASSERT_GT(pb.frames.size(), 1900u);
    EXPECT_EQ(pb.framesDropped, 0u);
    std::map<std::string, int> spo2;
    std::vector<double> beats;
    // waveMin starts above any wave value the check allows, so the first frame always lowers it.
    uint32_t waveMin = 99999, waveMax = 0;
    for (const DecodedFrame& f : pb.frames) {
        EXPECT_EQ(Status(f), "Measuring");
        ASSERT_TRUE(IsNumber(f.heartRate)) << f.heartRate;
        const int hr = std::stoi(f.heartRate);
        EXPECT_GE(hr, 68);
        EXPECT_LE(hr, 76);
        ++spo2[f.spo2];
        // A beat's time is the time of the slot whose bytes completed that frame.
        if (f.reading.beat) beats.push_back(f.time);
        waveMin = std::min<uint32_t>(waveMin, f.reading.wave);
        waveMax = std::max<uint32_t>(waveMax, f.reading.wave);
        EXPECT_EQ(f.reading.signal, 7);
        EXPECT_EQ(f.reading.waveGain, 3);
    }
    // SpO2 sits at 98 and strays by one now and then.
    for (const auto& [text, n] : spo2) {
        EXPECT_TRUE(text == "97" || text == "98" || text == "99") << text;
    }
    // Integer arithmetic: with 2000 frames, more than 1600 of them must read "98".
    EXPECT_GT(spo2["98"], static_cast<int>(pb.frames.size() * 8 / 10));
    // One beat every 60/72 s, give or take the natural variation.
    ASSERT_GT(beats.size(), 20u);
    // Each beat-to-beat gap must lie between 0.75 and 0.92 s, around the 0.833 s of a pulse at 72.
    for (size_t i = 1; i < beats.size(); ++i) {
        const double rr = beats[i] - beats[i - 1];
        EXPECT_GT(rr, 0.75);
        EXPECT_LT(rr, 0.92);
    }
    // Averaging over the whole span smooths out the jitter: (last − first) / (n − 1) must be
    // within 0.02 s of 60/72 ≈ 0.833 s.
    const double meanRR = (beats.back() - beats.front()) / static_cast<double>(beats.size() - 1);
    EXPECT_NEAR(meanRR, 60.0 / 72.0, 0.02);
    // The wave fills the chart's band (0.036 px per unit over 180 px) without
    // leaving it.
    EXPECT_LT(waveMin, 700u);
    // 180 px / 0.036 px per unit = 5000 units, so a peak above 4000 and at most 5000 fills the
    // band without clipping.
    EXPECT_GT(waveMax, 4000u);
    EXPECT_LE(waveMax, 5000u);
    // Frames every 10 ms: the watchdog stays quiet after its start-up "Err".
    for (double t : pb.errTimes) EXPECT_LT(t, 0.65);
}

void CheckMotion(const Playback& pb) {
    bool heldInMotion = false, releasedInMotion = false, releasedByClean = false;
    for (size_t i = 1; i < pb.frames.size(); ++i) {
        const DecodedFrame& prev = pb.frames[i - 1];
        const DecodedFrame& f = pb.frames[i];
        // Three spaces is the blanked display shown during the hold, and SpO2 must be blanked
        // together with heart rate.
        if (f.heartRate == "   ") {
            EXPECT_EQ(f.spo2, "   ");
            EXPECT_EQ(Status(f), "Motion");
            heldInMotion = true;
        }
        // A blank-to-number step is a release. It counts as released in motion if the status is
        // still "Motion", and as released by a clean frame if it reads "Measuring".
        if (prev.heartRate == "   " && IsNumber(f.heartRate)) {
            if (Status(f) == "Motion") releasedInMotion = true;
            if (Status(f) == "Measuring") releasedByClean = true;
        }
    }
    EXPECT_TRUE(heldInMotion);
    EXPECT_TRUE(releasedInMotion) << "26 blanked frames then shown while still moving";
    EXPECT_TRUE(releasedByClean) << "the first clean frame shows the figures at once";
    // A motion run is announced at once; the first 66 frames still show figures.
    const auto firstMotion = std::find_if(pb.frames.begin(), pb.frames.end(),
                                          [](const DecodedFrame& f) { return Status(f) == "Motion"; });
    ASSERT_NE(firstMotion, pb.frames.end());
    // Even that first frame must still show digits, so blanking does not start with the status.
    EXPECT_TRUE(IsNumber(firstMotion->heartRate));
}

// status is either "No Finger" or "No Sensor". At least one frame must show dashes in both
// figures, and there must be some "Measuring" frame, so the scenario also covers measuring.
void CheckMissing(const Playback& pb, const char* status) {
    EXPECT_TRUE(Seen(pb, [&](const DecodedFrame& f) {
        return Status(f) == status && f.heartRate == "---" && f.spo2 == "---";
    }));
    // Every frame with this status must show "---" for heart rate and no beat. SpO2 is checked
    // only by the Seen call above.
    for (const DecodedFrame& f : pb.frames) {
        if (Status(f) == status) {
            EXPECT_EQ(f.heartRate, "---");
            EXPECT_FALSE(f.reading.beat) << "no pulse without a finger on a sensor";
        }
    }
    EXPECT_TRUE(Seen(pb, [](const DecodedFrame& f) { return Status(f) == "Measuring"; }));
}

void CheckNoFinger(const Playback& pb) { CheckMissing(pb, "No Finger"); }
void CheckNoSensor(const Playback& pb) { CheckMissing(pb, "No Sensor"); }

void CheckNoSignal(const Playback& pb) {
    EXPECT_TRUE(Seen(pb, [](const DecodedFrame& f) {
        return Status(f) == "No Signal" && IsNumber(f.heartRate);
    })) << "the first 66 frames still show the figures";
    EXPECT_TRUE(Seen(pb, [](const DecodedFrame& f) {
        return Status(f) == "No Signal" && f.heartRate == "   " && f.spo2 == "   ";
    })) << "then the hold blanks them";
    for (const DecodedFrame& f : pb.frames) {
        // A "No Signal" frame must never carry a beat and must report signal 0.
        if (Status(f) == "No Signal") {
            EXPECT_FALSE(f.reading.beat);
            EXPECT_EQ(f.reading.signal, 0);
        }
    }
}

void CheckOutOfRange(const Playback& pb) {
    // The hr and spo2 pointers are compared as text against the decoded strings. Both lambdas
    // capture by reference and are used only inside this function.
    auto seenFigures = [&](const char* hr, const char* spo2) {
        return Seen(pb, [&](const DecodedFrame& f) {
            return Status(f) == "Measuring" && f.heartRate == hr && f.spo2 == spo2;
        });
    };
    EXPECT_TRUE(seenFigures("---", "---")) << "501 and 151";
    EXPECT_TRUE(seenFigures("500", "150")) << "the limits are still shown";
    EXPECT_TRUE(seenFigures("100", "105")) << "00 9A and 00 9F weigh in range";
    EXPECT_TRUE(Seen(pb, [](const DecodedFrame& f) {
        return f.reading.signal == 12 && f.reading.waveGain == 20;
    })) << "signal 0C, gain 1A";
    EXPECT_TRUE(Seen(pb, [](const DecodedFrame& f) {
        // payload[5] equal to 0xFA inside an accepted frame shows that the framer did not take it
        // as a new start.
        return f.payload[5] == 0xFA && f.spo2 == "---" && f.heartRate == "---";
    })) << "0xFA inside the payload is an ordinary byte";
    // No drops means no in-payload 0xFA made the framer abandon a frame.
    EXPECT_EQ(pb.framesDropped, 0u);
}

void CheckNoisyLine(const Playback& pb) {
    // Noise must have cost some frames, yet integer arithmetic demands more than three quarters of
    // the intended count.
    EXPECT_GT(pb.framesDropped, 0u);
    EXPECT_LT(pb.frames.size(), pb.Intended().size());
    // Most frames still get through, and those read like the normal pulse.
    EXPECT_GT(pb.frames.size(), pb.Intended().size() * 3 / 4);
    for (const DecodedFrame& f : pb.frames) {
        EXPECT_EQ(Status(f), "Measuring");
        ASSERT_TRUE(IsNumber(f.heartRate));
        // Frames that survive must still read 72 ± 4.
        EXPECT_NEAR(std::stoi(f.heartRate), 72, 4);
    }
}

void CheckDropout(const Playback& pb) {
    // Silences of 2 s with the port open: the watchdog reports "Err" in each.
    int gaps = 0;
    for (size_t i = 1; i < pb.frames.size(); ++i) {
        const double gap = pb.frames[i].time - pb.frames[i - 1].time;
        // Any gap over 0.5 s counts as a silence. Each silence must be 2 s ± 0.05 and contain an
        // Err more than 1 s after its last frame.
        if (gap > 0.5) {
            ++gaps;
            EXPECT_NEAR(gap, 2.0, 0.05);
            const bool err = std::any_of(pb.errTimes.begin(), pb.errTimes.end(), [&](double t) {
                return t > pb.frames[i - 1].time + 1.0 && t < pb.frames[i].time;
            });
            EXPECT_TRUE(err) << "no Err in the silence after " << pb.frames[i - 1].time;
        }
    }
    // At least three silences are required in the 24 s run.
    EXPECT_GE(gaps, 3);
    for (double t : pb.errTimes) {
        // An Err is allowed only in the start-up window or where t mod 6 exceeds 4. For example, t
        // = 10.5 gives 4.5 and passes, while t = 8.0 gives 2.0 and fails.
        const bool inSilence = std::fmod(t, 6.0) > 4.0 || t < 0.65;
        EXPECT_TRUE(inSilence) << "Err while frames flow, at " << t;
    }
}

void CheckUnplug(const Playback& pb) {
    int unplugs = 0;
    for (size_t i = 1; i < pb.slots.size(); ++i) {
        // An unplug is counted on each Frame slot that is directly followed by an Unplugged slot.
        if (pb.slots[i].kind == SlotKind::Unplugged && pb.slots[i - 1].kind == SlotKind::Frame) {
            ++unplugs;
        }
    }
    EXPECT_GE(unplugs, 3);
    // Unplugged slots must put no bytes on the line.
    EXPECT_TRUE(std::all_of(pb.slots.begin(), pb.slots.end(), [](const Slot& s) {
        return s.kind != SlotKind::Unplugged || s.line.bytes.empty();
    }));
    // Frames resume after each unplug.
    EXPECT_GT(pb.frames.back().time, 18.0);
}

// One parameter row: the scenario name, how many simulated seconds to play, and the scenario's
// specific check.
struct ScenarioRow {
    const char* scenario;
    double seconds;
    void (*check)(const Playback&);
};

// Prints only the scenario name when googletest shows a parameter value.
void PrintTo(const ScenarioRow& row, std::ostream* os) { *os << row.scenario; }

class ScenarioDecode : public testing::TestWithParam<ScenarioRow> {};

TEST_P(ScenarioDecode, MonitorShowsWhatTheScenarioPromises) {
    const ScenarioRow& row = GetParam();
    // Checks first that the name resolves, so a misspelt row fails here rather than inside Play.
    ASSERT_NE(FindScenario(row.scenario), nullptr);
    const Playback pb = Play(ScenarioSettings(row.scenario), row.seconds);
    // The shared check runs before the scenario-specific one.
    ExpectOnlyIntendedReadings(pb);
    row.check(pb);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScenarioDecode,
    testing::Values(ScenarioRow{"normal", 20.0, CheckNormal}, ScenarioRow{"motion", 20.0, CheckMotion},
                    ScenarioRow{"no-finger", 16.0, CheckNoFinger},
                    ScenarioRow{"no-sensor", 16.0, CheckNoSensor},
                    ScenarioRow{"no-signal", 16.0, CheckNoSignal},
                    ScenarioRow{"out-of-range", 8.0, CheckOutOfRange},
                    ScenarioRow{"noisy-line", 60.0, CheckNoisyLine},
                    ScenarioRow{"dropout", 24.0, CheckDropout},
                    ScenarioRow{"unplug", 24.0, CheckUnplug}),
    [](const testing::TestParamInfo<ScenarioRow>& info) {
        // Test names cannot contain '-', so "no-finger" becomes "no_finger".
        std::string name = info.param.scenario;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(ScenarioTable, EveryScenarioHasARowAndADescription) {
    // Every scenario the table lists must appear in this set and carry a non-empty summary. A new
    // scenario therefore needs a decode row here.
    std::set<std::string> covered = {"normal",    "motion",       "no-finger",
                                     "no-sensor", "no-signal",    "out-of-range",
                                     "noisy-line", "dropout",     "unplug"};
    for (const ScenarioInfo& s : Scenarios()) {
        EXPECT_TRUE(covered.count(std::string(s.name))) << s.name << " has no decode row";
        EXPECT_FALSE(s.summary.empty());
    }
}

// The hold counts frames, so a motion run must hold and release it at any
// frame rate, not only at 100 frames per second.
class MotionAtRate : public testing::TestWithParam<double> {};

TEST_P(MotionAtRate, HoldIsTriggeredAndReleased) {
    SimSettings s = ScenarioSettings("motion");
    s.slotRate = GetParam();
    // Plays exactly two loops of the motion script. For example, a loop of N slots at 10 frames
    // per second runs for 2N / 10 s.
    const Playback pb = Play(s, 2.0 * static_cast<double>(CScript(*s.scenario, s.slotRate).LoopSlots()) /
                                    s.slotRate);
    ExpectOnlyIntendedReadings(pb);
    CheckMotion(pb);
}

INSTANTIATE_TEST_SUITE_P(Rates, MotionAtRate, testing::Values(10.0, 25.0, 100.0),
                         [](const testing::TestParamInfo<double>& info) {
                             // A rate of 10.0 yields the name "10_fps".
                             return std::to_string(static_cast<int>(info.param)) + "_fps";
                         });

TEST(Settings, HeartRateSpO2SignalAndGainReachTheDisplay) {
    SimSettings s = ScenarioSettings("normal");
    s.heartRate = 120;
    s.spo2 = 91;
    s.signal = 4;
    s.gain = 5;
    const Playback pb = Play(s, 10.0);
    ASSERT_FALSE(pb.frames.empty());
    int beats = 0;
    for (const DecodedFrame& f : pb.frames) {
        ASSERT_TRUE(IsNumber(f.heartRate));
        EXPECT_NEAR(std::stoi(f.heartRate), 120, 6);
        EXPECT_NEAR(std::stoi(f.spo2), 91, 1);
        EXPECT_EQ(f.reading.signal, 4);
        EXPECT_EQ(f.reading.waveGain, 5);
        beats += f.reading.beat ? 1 : 0;
    }
    // 120 per minute is 2 beats per second, so 10 s should give 20 ± 2 beats.
    EXPECT_NEAR(beats, 20, 2);
}

TEST(Settings, SameSeedSameBytesOtherSeedOtherBytes) {
    // Concatenates the line bytes of the first 3000 slots of the noisy-line stream built from the
    // given seed.
    auto bytes = [](uint64_t seed) {
        std::vector<uint8_t> out;
        CSimStream stream(ScenarioSettings("noisy-line", seed));
        for (int i = 0; i < 3000; ++i) {
            const Slot s = stream.Next();
            out.insert(out.end(), s.line.bytes.begin(), s.line.bytes.end());
        }
        return out;
    };
    // The same seed must reproduce every byte, while a different seed must change at least one.
    EXPECT_EQ(bytes(42), bytes(42));
    EXPECT_NE(bytes(42), bytes(43));
}

}  // namespace

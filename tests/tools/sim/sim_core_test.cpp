// The simulator's pieces on their own: encoder, pulse shape, line noise
// against the monitor's framer, pacing schedule, and the drop gate that
// guards a full port buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "drop_gate.h"
#include "frame_encoder.h"
#include "line_noise.h"
#include "monitor/data_path.h"
#include "monitor/decoder.h"
#include "pacing.h"
#include "receiver_model.h"
#include "signal_model.h"
#include "sim_stream.h"

namespace {

// ---- frame encoder ---------------------------------------------------------

struct EncodeRow {
    // The row name, also used as the test name.
    const char* name;
    SimReading reading;
    Payload payload;
};

void PrintTo(const EncodeRow& row, std::ostream* os) { *os << row.name; }

class Encode : public testing::TestWithParam<EncodeRow> {};

// Every row must encode successfully; refusals are tested separately.
TEST_P(Encode, PayloadBytes) {
    const auto p = EncodePayload(GetParam().reading);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, GetParam().payload);
}

// Builds a reading from the given fields and leaves raw untouched.
SimReading Reading(uint32_t wave, uint32_t hr, uint32_t spo2, uint32_t signal, uint32_t gain,
                   uint8_t status) {
    SimReading r;
    r.wave = wave;
    r.heartRate = hr;
    r.spo2 = spo2;
    r.signal = signal;
    r.gain = gain;
    r.status = status;
    return r;
}

// Returns a copy of r with one raw byte overridden. The nibble_above_nine row shows raw[3] = 0x9A
// landing unchanged at payload[3].
SimReading WithRaw(SimReading r, size_t index, uint8_t value) {
    r.raw[index] = value;
    return r;
}

// The rows show the packing. Two decimal digits go into each byte: 1234 becomes 12 34, 72 becomes
// 00 72, and signal 5 becomes 05. Values too large for their digits become all nines, so 12345
// gives 99 99 and 250 gives 99.
INSTANTIATE_TEST_SUITE_P(
    Rows, Encode,
    testing::Values(
        EncodeRow{"typical_reading", Reading(1234, 72, 98, 5, 3, 0x43),
                  {0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43}},
        EncodeRow{"display_limits", Reading(500, 500, 150, 0, 0, 0x03),
                  {0x05, 0x00, 0x05, 0x00, 0x01, 0x50, 0x00, 0x00, 0x03}},
        EncodeRow{"over_four_digits_clamps_not_wraps", Reading(12345, 10000, 0, 100, 250, 0x03),
                  {0x99, 0x99, 0x99, 0x99, 0x00, 0x00, 0x99, 0x99, 0x03}},
        EncodeRow{"nibble_above_nine_by_override",
                  WithRaw(Reading(0, 0, 0, 0, 0, 0x03), 3, 0x9A),
                  {0x00, 0x00, 0x00, 0x9A, 0x00, 0x00, 0x00, 0x00, 0x03}}),
    [](const testing::TestParamInfo<EncodeRow>& info) { return std::string(info.param.name); });

TEST(EncodeRefuses, AnEndByteInsideThePayload) {
    // An end byte placed at raw[5], or given as the status byte, makes EncodePayload return
    // nothing.
    EXPECT_FALSE(EncodePayload(WithRaw(Reading(0, 72, 98, 7, 3, 0x03), 5, 0xFB)).has_value());
    EXPECT_FALSE(EncodePayload(Reading(0, 72, 98, 7, 3, 0xFB)).has_value());
}

TEST(EncodeRoundTrip, MonitorDecodesWhatWasEncoded) {
    const Payload p = *EncodePayload(Reading(4321, 138, 97, 9, 12, 0x03));
    DecoderCounters counters;
    uint8_t beat = 0;
    // Decodes the encoded payload with fresh counters and a cleared beat flag.
    const FrameReading r = DecodeFrame(p.data(), counters, beat);
    EXPECT_EQ(r.wave, 4321);
    EXPECT_EQ(r.heartRate.Text(), "138");
    EXPECT_EQ(r.spo2.Text(), "97");
    EXPECT_EQ(r.signal, 9);
    EXPECT_EQ(r.waveGain, 12);
}

// ---- pulse shape -----------------------------------------------------------

TEST(PulseShape, SteepUpstrokeRoundPeakNotchAndDecay) {
    // Samples one beat's phase from 0 to 1 in 1000 steps. The peak must fall within 0.01 of
    // kPeakPhase.
    constexpr int kSteps = 1000;
    std::vector<double> v(kSteps);
    for (int i = 0; i < kSteps; ++i) v[i] = CPlethModel::Shape(i / double(kSteps));
    const auto peak = std::max_element(v.begin(), v.end()) - v.begin();
    EXPECT_NEAR(peak / double(kSteps), CPlethModel::kPeakPhase, 0.01);

    // Upstroke steeper than any fall.
    double maxRise = 0, maxFall = 0;
    for (int i = 1; i < kSteps; ++i) {
        // These are the largest single-step rise and fall across the beat.
        maxRise = std::max(maxRise, v[i] - v[i - 1]);
        maxFall = std::max(maxFall, v[i - 1] - v[i]);
    }
    EXPECT_GT(maxRise, 1.2 * maxFall);

    // After the peak: down into the notch, up to the diastolic wave, down again.
    int turns = 0;
    // Starts two steps past the peak. A turn needs a strict change on its left side, so a flat
    // stretch counts as one turn. Any minimum must lie between 0.3 and 0.45 of the beat.
    for (int i = static_cast<int>(peak) + 2; i < kSteps - 1; ++i) {
        const bool minimum = v[i] < v[i - 1] && v[i] <= v[i + 1];
        const bool maximum = v[i] > v[i - 1] && v[i] >= v[i + 1];
        if (minimum || maximum) ++turns;
        if (minimum) {
            EXPECT_GT(i / double(kSteps), 0.3);
            EXPECT_LT(i / double(kSteps), 0.45);
        }
    }
    EXPECT_EQ(turns, 2) << "one notch and one diastolic wave";
    EXPECT_LT(v[kSteps - 1], 0.05) << "back near the baseline by the next beat";
}

TEST(PulseModel, CurveIsContinuousAcrossBeats) {
    CPlethModel model(72, 98, 3);
    // Steps through 6 s at 1 ms, so the check crosses several beat boundaries.
    double prev = model.At(0).pulse;
    for (int i = 1; i < 6000; ++i) {
        const double v = model.At(i * 0.001).pulse;
        // 1 ms steps: only the small noise term may jump.
        EXPECT_LT(std::abs(v - prev), 0.05) << "at " << i * 0.001 << " s";
        prev = v;
    }
}

// ---- line noise against the monitor's framer -------------------------------

// A noisy line may make frames drop, never turn into a reading the module
// did not send. Many seeds, long runs, bytes cut into random batches.
TEST(NoisyLine, NeverAFalseFrameOverManySeeds) {
    // The ring is heap-allocated once and Reset for each of the 40 seeds.
    auto ring = std::make_unique<CStreamRing>();
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SimSettings s;
        s.scenario = FindScenario("noisy-line");
        s.seed = seed;
        CSimStream stream(s);
        CFramer framer;
        ring->Reset();
        // Each seed gets its own batch-size sequence.
        CRng batches(seed * 977);
        // The receiver model's accepted payloads, in order. The framer must produce exactly this
        // queue.
        std::deque<Payload> expected;
        std::set<Payload> sent;
        std::vector<uint8_t> pending;
        uint64_t decoded = 0, modelDropped = 0;
        for (int i = 0; i < 20000; ++i) {
            const Slot slot = stream.Next();
            sent.insert(slot.payload);
            expected.insert(expected.end(), slot.line.accepted.begin(), slot.line.accepted.end());
            modelDropped += slot.line.dropped;
            pending.insert(pending.end(), slot.line.bytes.begin(), slot.line.bytes.end());
            // Bytes accumulate until 1024 are pending or the last slot arrives. They are then
            // written in random chunks of 1 to 1024 bytes, draining after each chunk so frames
            // straddle chunk boundaries.
            if (pending.size() < 1024 && i != 19999) continue;
            size_t at = 0;
            while (at < pending.size()) {
                const size_t n = std::min<size_t>(pending.size() - at, batches.Between(1, 1024));
                for (size_t k = 0; k < n; ++k) ring->WriteStreamByte(pending[at + k]);
                DrainStreamRing(*ring, framer, [&](const uint8_t* payload) {
                    Payload p;
                    std::copy_n(payload, 9, p.begin());
                    // Membership in sent catches a false frame, and the front of expected catches
                    // a skipped or reordered one.
                    ASSERT_TRUE(sent.count(p)) << "seed " << seed << ": a reading nobody sent";
                    ASSERT_FALSE(expected.empty());
                    ASSERT_EQ(p, expected.front()) << "seed " << seed;
                    expected.pop_front();
                    ++decoded;
                });
                at += n;
            }
            pending.clear();
        }
        EXPECT_TRUE(expected.empty());
        // The framer's drop count must match the model's exactly, not just roughly.
        EXPECT_EQ(framer.FramesDropped(), modelDropped) << "seed " << seed;
        EXPECT_GT(framer.FramesDropped(), 1000u);
        EXPECT_GT(decoded, 15000u);
    }
}

TEST(NoisyLine, EveryKindOfDamageOccurs) {
    CLineNoise line(true, 5);
    const Payload p = *EncodePayload(Reading(2500, 72, 98, 7, 3, 0x03));
    std::set<NoiseKind> kinds;
    // 5000 sends of one payload must hit every damage kind listed below at least once.
    for (int i = 0; i < 5000; ++i) kinds.insert(line.Send(p).kind);
    for (NoiseKind k : {NoiseKind::Clean, NoiseKind::LostStart, NoiseKind::LostEnd,
                        NoiseKind::DoubledStart, NoiseKind::StrayEndFirst, NoiseKind::EndInside,
                        NoiseKind::Garbage, NoiseKind::CutShort, NoiseKind::LostByte,
                        NoiseKind::ExtraByte}) {
        EXPECT_TRUE(kinds.count(k)) << NoiseKindName(k);
    }
}

// The guard rejects damage that would read as a false frame: a frame cut
// short followed by garbage and an end byte can add up to exactly 9 bytes.
TEST(NoisyLine, ReceiverModelFlagsASplicedFrame) {
    CReceiverModel model;
    const Payload p{0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x07, 0x03, 0x03};
    // A start byte, four payload bytes, five garbage bytes and an end byte give 4 + 5 = 9 bytes
    // between start and end. That reads as a full payload, so the model accepts one frame and
    // flags it as false.
    model.Step(0xFA, p);
    for (int i = 0; i < 4; ++i) model.Step(p[i]);
    for (uint8_t g : {0x01, 0x02, 0x03, 0x04, 0x05}) model.Step(g);
    model.Step(0xFB);
    EXPECT_EQ(model.FalseFrames(), 1u);
    EXPECT_EQ(model.Accepted().size(), 1u);
}

// ---- pacing -----------------------------------------------------------------

// Paces `slots` identical frames and hands every write to onWrite.
template <class OnWrite>
void Pace(double slotRate, double byteNs, int slots, OnWrite&& onWrite, uint64_t seed = 9) {
    CPacer pacer(byteNs, seed);
    // At 100 frames per second a slot is 1e7 ns.
    const double slotNs = 1e9 / slotRate;
    const std::vector<uint8_t> frame = EncodeFrame(*EncodePayload(Reading(2500, 72, 98, 7, 3, 0x03)));
    PacedWrite w;
    for (int k = 0; k < slots; ++k) {
        // Frame k is placed at round(k × slotNs), worked out from k each time, so rounding never
        // accumulates.
        pacer.Add(std::llround(k * slotNs), frame, static_cast<uint64_t>(k));
        // Only writes due before the next slot starts are taken. The loop after this one flushes
        // the rest.
        const int64_t horizon = std::llround((k + 1) * slotNs);
        while (pacer.TakeWrite(horizon, w)) onWrite(w);
    }
    while (pacer.TakeWrite(CPacer::kNoMoreBytes, w)) onWrite(w);
}

TEST(Pacing, WritesLookLikeAUsbAdapter) {
    int64_t lastDue = 0;
    size_t bytes = 0, split = 0, several = 0, inFrame = 0;
    // Each write must be non-empty and fit one adapter packet. Due times must never go back, and
    // bytes must be no later than the due time and no older than 16 ms.
    Pace(100.0, 1e9 / kLineBytesPerSecond, 3000, [&](const PacedWrite& w) {
        ASSERT_FALSE(w.bytes.empty());
        EXPECT_LE(w.bytes.size(), kAdapterPacket);
        EXPECT_GE(w.dueNs, lastDue);
        lastDue = w.dueNs;
        EXPECT_LE(w.bytes.back().timeNs, w.dueNs);
        EXPECT_LE(w.dueNs - w.bytes.front().timeNs, 16'000'000);
        const auto starts = std::count_if(w.bytes.begin(), w.bytes.end(),
                                          [](const PacedByte& b) { return b.value == 0xFA; });
        if (starts >= 2) ++several;
        // The running byte count modulo the frame size is nonzero after a write that ends
        // mid-frame.
        inFrame = (inFrame + w.bytes.size()) % kSimFrameSize;
        if (inFrame != 0) ++split;
        bytes += w.bytes.size();
    });
    // Every byte of the 3000 frames must come out.
    EXPECT_EQ(bytes, 3000 * kSimFrameSize);
    EXPECT_GT(split, 50u) << "some writes end inside a frame";
    EXPECT_GT(several, 50u) << "some writes carry several frames";
}

TEST(Pacing, FrameTimesComeFromTheSlotIndexSoThereIsNoDrift) {
    // An hour at 100 frames per second: frame k starts at exactly k * 10 ms,
    // and its write is due no later than one adapter latency after that.
    int64_t k = 0;
    // 360000 frames is 3600 s at 100 per second. The one payload Pace sends contains no 0xFA, so
    // each 0xFA marks a frame start.
    Pace(100.0, 1e9 / kLineBytesPerSecond, 360000, [&](const PacedWrite& w) {
        for (const PacedByte& b : w.bytes) {
            if (b.value != 0xFA) continue;
            ASSERT_EQ(b.timeNs, k * 10'000'000) << "frame " << k;
            ASSERT_LE(w.dueNs - b.timeNs, 16'000'000);
            ++k;
        }
    });
    EXPECT_EQ(k, 360000);
}

TEST(Pacing, LineRateIsExactly3840BytesPerSecond) {
    // At this slot rate the frames fill the line back to back.
    const double slotRate = kLineBytesPerSecond / kSimFrameSize;
    constexpr int kSlots = 349090;  // about 1000 s
    int64_t lastByte = 0;
    size_t writes = 0;
    Pace(slotRate, 1e9 / kLineBytesPerSecond, kSlots, [&](const PacedWrite& w) {
        lastByte = w.bytes.back().timeNs;
        ++writes;
    });
    const double bytes = double(kSlots) * kSimFrameSize;
    // The first byte is at 0, so the last is bytes − 1 byte-times later, within 1 µs.
    EXPECT_NEAR(lastByte / 1e9, (bytes - 1) / kLineBytesPerSecond, 1e-6);
    // Back to back, each write carries what the latency timer (1..16 ms)
    // collected: 4 to 62 bytes, about 33 on average.
    EXPECT_NEAR(bytes / double(writes), 33.0, 5.0);
}

// ---- drop gate ----------------------------------------------------------------

// A port that takes bytes only now and then (a stalled monitor, nobody
// reading) must still never receive a spliced frame.
class DropGate : public testing::TestWithParam<const char*> {};

TEST_P(DropGate, FullBufferLosesWholeFramesOnly) {
    SimSettings s;
    s.scenario = FindScenario(GetParam());
    s.seed = 11;
    CSimStream stream(s);
    CPacer pacer(1e9 / kLineBytesPerSecond, 3);
    CDropGate gate;
    CRng port(17);
    std::deque<PacedByte> backlog;
    std::vector<uint8_t> received;
    std::set<Payload> sent;
    PacedWrite w;
    auto deliver = [&](const PacedWrite& pw) {
        gate.Admit(pw.bytes, backlog);
        // The port's room: usually plenty, often none for a while.
        const size_t room = port.Chance(0.4) ? 0 : port.Between(1, 80);
        const size_t n = std::min(room, backlog.size());
        for (size_t i = 0; i < n; ++i) received.push_back(backlog[i].value);
        // Only the n bytes actually taken are reported sent. Cut runs only when bytes are left
        // waiting.
        gate.Sent(backlog, n);
        if (!backlog.empty()) gate.Cut(backlog);
    };
    for (int k = 0; k < 20000; ++k) {
        const Slot slot = stream.Next();
        if (slot.kind == SlotKind::Frame) sent.insert(slot.payload);
        // Each slot's bytes enter the pacer at the slot's start, and writes are taken up to the
        // next slot's start.
        pacer.Add(std::llround(slot.time * 1e9), slot.line.bytes,
                  SlotTag(slot.index, slot.line.startsHunting));
        while (pacer.TakeWrite(std::llround(stream.SlotTime(slot.index + 1) * 1e9), w)) deliver(w);
    }
    while (pacer.TakeWrite(CPacer::kNoMoreBytes, w)) deliver(w);

    auto ring = std::make_unique<CStreamRing>();
    CFramer framer;
    uint64_t decoded = 0;
    // Replays the received bytes through the monitor's framer, 1024 at a time.
    for (size_t at = 0; at < received.size(); at += 1024) {
        const size_t n = std::min<size_t>(1024, received.size() - at);
        for (size_t i = 0; i < n; ++i) ring->WriteStreamByte(received[at + i]);
        DrainStreamRing(*ring, framer, [&](const uint8_t* payload) {
            Payload p;
            std::copy_n(payload, 9, p.begin());
            EXPECT_TRUE(sent.count(p)) << "a spliced frame reached the monitor";
            ++decoded;
        });
    }
    // More than 1000 dropped slots shows the gate was exercised, and more than 1000 decoded frames
    // shows data still got through.
    EXPECT_GT(gate.SlotsDropped(), 1000u);
    EXPECT_GT(decoded, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DropGate, testing::Values("normal", "noisy-line"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // "noisy-line" becomes "noisy_line".
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace

// Long random streams, fed in random batch sizes, against an independent
// scan of the whole stream: the framer must find exactly the frames with
// nine payload bytes between a start and an end byte, whatever the chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "monitor/data_path.h"
#include "monitor/decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Scan {
    std::vector<Bytes> payloads;
    uint64_t dropped = 0;
};

// Looks ahead from each start byte for the first end byte instead of
// stepping a state machine.
Scan ReferenceScan(const Bytes& s) {
    Scan out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != kFrameStart) {
            ++i;
            continue;
        }
        const size_t limit = std::min(s.size(), i + 11);
        size_t end = i + 1;
        while (end < limit && s[end] != kFrameEnd) ++end;
        if (end < limit) {
            if (end - i - 1 == kPayloadSize) {
                out.payloads.emplace_back(s.begin() + static_cast<long>(i + 1),
                                          s.begin() + static_cast<long>(end));
            } else {
                ++out.dropped;
            }
            i = end + 1;
        } else if (limit == i + 11) {
            ++out.dropped;  // ten payload bytes without an end byte
            i += 11;
        } else {
            break;  // the stream ends inside a frame
        }
    }
    return out;
}

Bytes RandomStream(std::mt19937& rng, size_t approxBytes) {
    Bytes s;
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(0, 14);
    auto payloadByte = [&] {
        // Start and end bytes often, so that every framing path is taken.
        const int r = byte(rng);
        if (r < 12) return kFrameStart;
        if (r < 20) return kFrameEnd;
        return static_cast<uint8_t>(byte(rng));
    };
    while (s.size() < approxBytes) {
        switch (kind(rng)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {  // a good frame with a payload that never holds an end byte
                s.push_back(kFrameStart);
                for (uint32_t k = 0; k < kPayloadSize; ++k) {
                    uint8_t b = static_cast<uint8_t>(byte(rng));
                    if (b == kFrameEnd) b = 0;
                    s.push_back(b);
                }
                s.push_back(kFrameEnd);
                break;
            }
            case 5: {  // a frame of random length
                s.push_back(kFrameStart);
                const int n = len(rng);
                for (int k = 0; k < n; ++k) s.push_back(payloadByte());
                s.push_back(kFrameEnd);
                break;
            }
            case 6:  // a frame whose end byte was lost
                s.push_back(kFrameStart);
                for (uint32_t k = 0; k < kPayloadSize; ++k) s.push_back(0x11);
                break;
            default: {  // noise
                const int n = len(rng);
                for (int k = 0; k < n; ++k) s.push_back(payloadByte());
                break;
            }
        }
    }
    return s;
}

class RandomStreams : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomStreams, FramerAgreesWithReferenceScanInAnyChunking) {
    std::mt19937 rng(GetParam());
    const Bytes stream = RandomStream(rng, 200000);
    const Scan expected = ReferenceScan(stream);
    ASSERT_GT(expected.payloads.size(), 1000u);
    ASSERT_GT(expected.dropped, 100u);

    std::uniform_int_distribution<size_t> chunk(1, 1024);
    CStreamRing ring;
    CFramer framer;
    DecoderCounters counters;
    std::vector<Bytes> got;
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t n = std::min(chunk(rng), stream.size() - pos);
        for (size_t k = 0; k < n; ++k) ring.WriteStreamByte(stream[pos + k]);
        pos += n;
        uint8_t beatSeen = 0;
        DrainStreamRing(ring, framer, [&](const uint8_t* p) {
            got.emplace_back(p, p + kPayloadSize);
            const FrameReading r = DecodeFrame(p, counters, beatSeen);
            ASSERT_LE(r.wave, 16665);
            ASSERT_LE(r.signal, 165);
            ASSERT_LE(r.waveGain, 165);
            ASSERT_LE(counters.g_nArrowPhase, 6);
            ASSERT_LE(counters.g_nArrowTick, 10);
            ASSERT_LE(counters.g_nArtifactCount, 66u);
            ASSERT_LE(counters.g_bArtifactBlank, 1);
            ASSERT_TRUE(r.beatMark == (beatSeen == kMarker));
        });
        ASSERT_EQ(ring.m_nStreamPending, 0u);
        ASSERT_LE(framer.m_nFrameLen, 10u);
    }
    EXPECT_EQ(got, expected.payloads);
    EXPECT_EQ(framer.FramesCompleted(), expected.payloads.size());
    EXPECT_EQ(framer.FramesDropped(), expected.dropped);
}

// The frame loop takes the ring's bytes a run at a time; whenever it hands
// over a frame, the ring and the framer must stand exactly where a loop of
// single reads and steps would stand.
TEST_P(RandomStreams, FrameLoopMatchesSingleByteReadsAtEveryFrame) {
    std::mt19937 rng(GetParam());
    const Bytes stream = RandomStream(rng, 100000);
    std::uniform_int_distribution<size_t> chunk(1, 1024);
    std::uniform_int_distribution<uint32_t> start(0, CStreamRing::kSize);

    struct Snapshot {
        uint32_t pending, read, write, frameLen;
        uint8_t inFrame;
        uint64_t completed, dropped;
        Bytes payload;
        bool operator==(const Snapshot&) const = default;
    };
    auto snap = [](const CStreamRing& r, const CFramer& f) {
        return Snapshot{r.m_nStreamPending, r.m_nStreamRead,     r.m_nStreamWrite,
                        f.m_nFrameLen,      f.m_bInFrame,        f.FramesCompleted(),
                        f.FramesDropped(),  Bytes(f.Payload(), f.Payload() + kPayloadSize)};
    };

    CStreamRing ring, refRing;
    CFramer framer, refFramer;
    ring.m_nStreamWrite = ring.m_nStreamRead = refRing.m_nStreamWrite = refRing.m_nStreamRead =
        start(rng);
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t n = std::min(chunk(rng), stream.size() - pos);
        ring.WriteStreamBytes(stream.data() + pos, n);
        for (size_t k = 0; k < n; ++k) refRing.WriteStreamByte(stream[pos + k]);
        pos += n;
        std::vector<Snapshot> got, expected;
        DrainStreamRing(ring, framer, [&](const uint8_t*) { got.push_back(snap(ring, framer)); });
        while (refRing.m_nStreamPending != 0) {
            if (refFramer.Step(refRing.ReadStreamByte())) {
                expected.push_back(snap(refRing, refFramer));
            }
        }
        ASSERT_TRUE(got == expected) << "batch ending at byte " << pos;
        ASSERT_TRUE(snap(ring, framer) == snap(refRing, refFramer)) << "batch ending at " << pos;
    }
}

INSTANTIATE_TEST_SUITE_P(Framer, RandomStreams, ::testing::Values(1u, 20240611u, 0xC0FFEEu));

}  // namespace

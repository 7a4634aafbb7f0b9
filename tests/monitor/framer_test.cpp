// The stream ring and the framer, driven the way the window drives them:
// each batch is appended to the ring, then the ring is drained through the
// framer before the next batch arrives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/data_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same nine bytes the decoder reads as wave 1234, heart rate 72, SpO2 98 and a beat.
const Bytes kPayload = {0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43};

// Start byte, payload, end byte: eleven bytes for a nine-byte payload.
Bytes Frame(const Bytes& payload = kPayload) {
    Bytes f{kFrameStart};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(kFrameEnd);
    return f;
}

// A frame with no end byte, whose next start byte is taken as more payload.
Bytes WithoutEndByte(Bytes f) {
    f.pop_back();
    return f;
}

// A frame the framer can only meet while hunting.
Bytes WithoutStartByte(Bytes f) {
    f.erase(f.begin());
    return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The index of the batch whose drain completed the frame. A frame split across batches reports the
// batch that holds its end byte.
struct Reported {
    size_t batch;
    Bytes payload;
    bool operator==(const Reported&) const = default;
};

void PrintTo(const Reported& r, std::ostream* os) {
    *os << "batch " << r.batch << ":";
    for (uint8_t b : r.payload) *os << ' ' << std::hex << int(b);
}

class FramerHarness {
public:
    // Ring and framer live across batches, so a partial frame carries over to the next batch. Each
    // batch is written in full before the drain.
    std::vector<Reported> Feed(const std::vector<Bytes>& batches) {
        std::vector<Reported> out;
        for (size_t i = 0; i < batches.size(); ++i) {
            for (uint8_t b : batches[i]) ring.WriteStreamByte(b);
            // The payload pointer is copied into the report at once, kPayloadSize bytes.
            DrainStreamRing(ring, framer, [&](const uint8_t* p) {
                out.push_back({i, Bytes(p, p + kPayloadSize)});
            });
            // The drain must consume everything written before the next batch arrives.
            EXPECT_EQ(ring.m_nStreamPending, 0u);
        }
        return out;
    }

    CStreamRing ring;
    CFramer framer;
};

struct FramerCase {
    std::string name;
    std::vector<Bytes> batches;
    std::vector<Reported> frames;
    // Expected FramesDropped: frames abandoned as too short or too long.
    uint64_t dropped;
};

void PrintTo(const FramerCase& row, std::ostream* os) { *os << row.name; }

class FramerCases : public ::testing::TestWithParam<FramerCase> {};

TEST_P(FramerCases, ReportsExactlyTheFramesWithNinePayloadBytes) {
    const FramerCase& c = GetParam();
    FramerHarness h;
    EXPECT_EQ(h.Feed(c.batches), c.frames);
    // Completed frames must equal the reported ones, so none is counted without being delivered.
    EXPECT_EQ(h.framer.FramesCompleted(), c.frames.size());
    EXPECT_EQ(h.framer.FramesDropped(), c.dropped);
}

// A noise byte, one whole frame, a stray end byte, then another noise byte.
const Bytes kWorkedExample = {0x00, 0xFA, 0x12, 0x34, 0x00, 0x72, 0x00,
                              0x98, 0x05, 0x03, 0x43, 0xFB, 0xFB, 0x07};
const Bytes kOtherPayload = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// Splits a stream so that every byte ends a batch, testing that state carries across every batch
// edge.
std::vector<Bytes> OneBytePerBatch(const Bytes& in) {
    std::vector<Bytes> out;
    for (uint8_t b : in) out.push_back({b});
    return out;
}

// A start byte inside a frame is a payload byte, and an end byte always ends the frame. Only
// exactly nine payload bytes are reported. Fewer at the end byte, or a tenth payload byte, count
// one dropped frame and return to hunting. While hunting, every byte except a start byte is
// discarded without counting. For example, FA, FA, eight bytes, FB reports a payload starting with
// FA. FA, FA, nine bytes, FB drops at the tenth payload byte.
INSTANTIATE_TEST_SUITE_P(
    Framer, FramerCases,
    ::testing::Values(
        FramerCase{"worked_example_noise_around_one_frame", {kWorkedExample}, {{0, kPayload}}, 0},
        FramerCase{"split_over_two_batches",
                   {{0xFA, 0x12, 0x34, 0x00}, {0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB}},
                   {{1, kPayload}},
                   0},
        FramerCase{"one_byte_per_batch",
                   OneBytePerBatch(kWorkedExample),
                   {{11, kPayload}},
                   0},
        FramerCase{"end_byte_alone_in_next_batch",
                   {WithoutEndByte(Frame()), {0xFB}},
                   {{1, kPayload}},
                   0},
        FramerCase{"second_start_byte_makes_frame_overlong",
                   {{0xFA, 0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB}},
                   {},
                   1},
        FramerCase{"second_start_byte_is_payload_byte_zero",
                   {{0xFA, 0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0xFB}},
                   {{0, {0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03}}},
                   0},
        FramerCase{"eight_payload_bytes_dropped_at_end_byte",
                   {{0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0xFB}, Frame()},
                   {{1, kPayload}},
                   1},
        FramerCase{"empty_frame_dropped", {{0xFA, 0xFB}}, {}, 1},
        FramerCase{"end_byte_inside_first_eight_with_end_byte_at_tenth",
                   {{0xFA, 0x01, 0x02, 0x03, 0xFB, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFB}},
                   {},
                   1},
        FramerCase{"end_byte_as_ninth_with_end_byte_after",
                   {Cat({{0xFA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFB, 0xFB},
                         Frame()})},
                   {{0, kPayload}},
                   1},
        FramerCase{"whole_frame_at_the_end_of_a_batch_edge",
                   {{0x00, 0x00}, Frame(), WithoutEndByte(Frame(kOtherPayload)), {0xFB}},
                   {{1, kPayload}, {3, kOtherPayload}},
                   0},
        FramerCase{"stream_starting_mid_frame",
                   {Cat({{0x00, 0x98, 0x05, 0x03, 0x43, 0xFB}, Frame(kOtherPayload)})},
                   {{0, kOtherPayload}},
                   0},
        FramerCase{"garbage_before_first_start_byte",
                   {{0x00, 0x11, 0xFB, 0x99, 0xFF}, Frame()},
                   {{1, kPayload}},
                   0},
        FramerCase{"stray_end_bytes_while_hunting",
                   {Cat({{0xFB, 0xFB}, Frame(), {0xFB}, Frame(kOtherPayload), {0xFB, 0xFB}})},
                   {{0, kPayload}, {0, kOtherPayload}},
                   0},
        // The next frame's start byte becomes the tenth payload byte; that
        // frame is then discarded while hunting and the one after it counts.
        FramerCase{"lost_end_byte_costs_two_frames",
                   {Cat({WithoutEndByte(Frame()), Frame(kOtherPayload), Frame()})},
                   {{0, kPayload}},
                   1},
        FramerCase{"lost_start_byte_costs_that_frame_only",
                   {Cat({WithoutStartByte(Frame()), Frame(kOtherPayload)})},
                   {{0, kOtherPayload}},
                   0},
        FramerCase{"two_frames_in_one_batch",
                   {Cat({Frame(), Frame(kOtherPayload)})},
                   {{0, kPayload}, {0, kOtherPayload}},
                   0},
        // A frame cut off by CLOSE goes on collecting after the next OPEN.
        FramerCase{"frame_continued_across_reconnection",
                   {{0xFA, 0x12}, {}, {0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB}},
                   {{2, kPayload}},
                   0},
        FramerCase{"payload_of_start_bytes",
                   {Cat({{0xFA}, Bytes(9, 0xFA), {0xFB}})},
                   {{0, Bytes(9, 0xFA)}},
                   0},
        FramerCase{"ten_start_bytes_then_frame",
                   {Cat({Bytes(11, 0xFA), {0xFB}, Frame()})},
                   {{0, kPayload}},
                   1}),
    [](const auto& info) { return info.param.name; });

// The tenth payload byte is still stored at index 9, and the length stays at 10 when the framer
// abandons the frame.
TEST(Framer, OverlongFrameIsLeftAtItsTenthPayloadByte) {
    CFramer f;
    EXPECT_FALSE(f.Step(0xFA));
    for (uint8_t b = 1; b <= 10; ++b) EXPECT_FALSE(f.Step(b));
    EXPECT_EQ(f.m_bInFrame, 0);
    EXPECT_EQ(f.m_nFrameLen, 10u);
    EXPECT_EQ(f.m_byFrameBuf[9], 10);
    EXPECT_EQ(f.FramesDropped(), 1u);
    // Hunting again: more payload-like bytes and the end byte change nothing.
    EXPECT_FALSE(f.Step(11));
    EXPECT_FALSE(f.Step(0xFB));
    EXPECT_EQ(f.FramesDropped(), 1u);
}

// Reset abandons the frame in progress without counting it as dropped.
TEST(Framer, ResetReturnsToHuntingButKeepsTheCounters) {
    CFramer f;
    for (uint8_t b : Frame()) f.Step(b);
    f.Step(0xFA);
    f.Step(0x01);
    f.Reset();
    EXPECT_EQ(f.m_bInFrame, 0);
    EXPECT_EQ(f.m_nFrameLen, 0u);
    EXPECT_EQ(f.FramesCompleted(), 1u);
    // The half frame is gone: the rest of it is discarded while hunting.
    const Bytes rest = WithoutStartByte(WithoutStartByte(Frame()));
    for (uint8_t b : rest) EXPECT_FALSE(f.Step(b));
    EXPECT_EQ(f.FramesDropped(), 0u);
}

// A reopen lands mid-frame on both sides: the frame before the hang-up lost
// its end, the first bytes after it are another frame's tail. Joined, they
// were a dropped frame the line never damaged; cut at the open, they are a
// partial frame, and the next whole frame is read as it is.
TEST(Framer, AFrameCutByAnOpenIsPartialNotDropped) {
    const Bytes frame = Frame();
    // The head is the start byte plus three payload bytes. The tail skips two payload bytes and
    // keeps the last four with the end byte. Joined, they give seven payload bytes before an end
    // byte, which is a drop.
    const Bytes head(frame.begin(), frame.begin() + 4);
    const Bytes tail(frame.begin() + 6, frame.end());
    CFramer joined;
    CFramer cut;
    for (uint8_t b : head) {
        joined.Step(b);
        cut.Step(b);
    }
    // CutAtOpen returns true only while a frame is being collected. It counts that frame as
    // partial rather than dropped, and the tail is then hunted.
    EXPECT_TRUE(cut.CutAtOpen());
    for (CFramer* f : {&joined, &cut}) {
        for (uint8_t b : tail) f->Step(b);
        for (uint8_t b : frame) f->Step(b);
        EXPECT_EQ(f->FramesCompleted(), 1u);
    }
    // The same bytes give one drop without the cut and none with it.
    EXPECT_EQ(joined.FramesDropped(), 1u);
    EXPECT_EQ(cut.FramesDropped(), 0u);
    EXPECT_EQ(cut.FramesPartial(), 1u);
    CFramer hunting;
    EXPECT_FALSE(hunting.CutAtOpen()) << "nothing was being collected";
    EXPECT_EQ(hunting.FramesPartial(), 0u);
}

// The length is forced to the overlong value while still collecting. The next byte ends collection
// and the length stays 10, so nothing is stored at index 10.
TEST(Framer, CollectingWithALengthLeftAtTenDoesNotWritePastTheBuffer) {
    CFramer f;
    f.m_bInFrame = 1;
    f.m_nFrameLen = 10;
    EXPECT_FALSE(f.Step(0x55));
    EXPECT_EQ(f.m_bInFrame, 0);
    EXPECT_EQ(f.m_nFrameLen, 10u);
}

// After the last slot is used, each position rests at kSize. It wraps to 0 only when the next byte
// is written or read.
TEST(StreamRing, PositionsStandAtTheSizeBetweenUsesAndWrapOnTheNextUse) {
    CStreamRing ring;
    for (uint32_t i = 0; i < CStreamRing::kSize; ++i) {
        ring.WriteStreamByte(static_cast<uint8_t>(i));
        EXPECT_EQ(ring.ReadStreamByte(), static_cast<uint8_t>(i));
    }
    EXPECT_EQ(ring.m_nStreamWrite, CStreamRing::kSize);
    EXPECT_EQ(ring.m_nStreamRead, CStreamRing::kSize);
    // The write wraps first, stores at slot 0 and leaves the position at 1.
    ring.WriteStreamByte(0xAB);
    EXPECT_EQ(ring.m_nStreamWrite, 1u);
    EXPECT_EQ(ring.m_byStreamBuf[0], 0xAB);
    EXPECT_EQ(ring.m_nStreamPending, 1u);
    EXPECT_EQ(ring.ReadStreamByte(), 0xAB);
    // A read at the resting position wraps the same way.
    EXPECT_EQ(ring.m_nStreamRead, 1u);
    EXPECT_EQ(ring.m_nStreamPending, 0u);
}

TEST(StreamRing, FramesStraddlingTheWrapAreJoinedIntact) {
    // 4000 frames of 11 bytes in link-sized batches carry the positions past
    // 40000 once; every frame must come out whole.
    Bytes stream;
    for (uint32_t n = 0; n < 4000; ++n) {
        Bytes p(kPayloadSize);
        // Values (n + k) % 0xF0 stay below 0xF0, so no payload byte equals 0xFA or 0xFB. They also
        // shift with each frame, so a frame joined from the wrong pieces would show up.
        for (uint32_t k = 0; k < kPayloadSize; ++k) p[k] = static_cast<uint8_t>((n + k) % 0xF0);
        const Bytes f = Frame(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<Bytes> batches;
    // 44000 bytes in 1024-byte batches make 43 batches, the last one short. Frames straddle batch
    // edges as well as the wrap.
    for (size_t i = 0; i < stream.size(); i += 1024) {
        batches.emplace_back(stream.begin() + static_cast<long>(i),
                             stream.begin() + static_cast<long>(std::min(i + 1024, stream.size())));
    }
    FramerHarness h;
    const auto frames = h.Feed(batches);
    // Every frame must arrive, in order.
    ASSERT_EQ(frames.size(), 4000u);
    for (uint32_t n = 0; n < 4000; ++n) {
        for (uint32_t k = 0; k < kPayloadSize; ++k) {
            ASSERT_EQ(frames[n].payload[k], (n + k) % 0xF0) << "frame " << n << " byte " << k;
        }
    }
    EXPECT_EQ(h.framer.FramesDropped(), 0u);
}

TEST(StreamRing, BatchWriteLeavesTheSameStateAsByteWrites) {
    // The starts near the end of the ring make the batch wrap partway through the 1024 bytes.
    for (const uint32_t start : {0u, 100u, 39000u, 39999u, 40000u}) {
        CStreamRing bytewise, batch;
        bytewise.m_nStreamWrite = batch.m_nStreamWrite = start;
        Bytes data(1024);
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7);
        for (uint8_t b : data) bytewise.WriteStreamByte(b);
        batch.WriteStreamBytes(data.data(), data.size());
        EXPECT_EQ(batch.m_nStreamWrite, bytewise.m_nStreamWrite) << "from " << start;
        EXPECT_EQ(batch.m_nStreamPending, bytewise.m_nStreamPending) << "from " << start;
        // The whole buffers are compared, so a batch write must leave every slot exactly as the
        // bytewise writes do.
        EXPECT_TRUE(batch.m_byStreamBuf == bytewise.m_byStreamBuf) << "from " << start;
    }
}

TEST(StreamRing, ResetEmptiesTheRing) {
    CStreamRing ring;
    ring.WriteStreamByte(1);
    ring.WriteStreamByte(2);
    ring.Reset();
    // Reset clears the pending count and returns both positions to 0.
    EXPECT_EQ(ring.m_nStreamPending, 0u);
    EXPECT_EQ(ring.m_nStreamWrite, 0u);
    EXPECT_EQ(ring.m_nStreamRead, 0u);
}

}  // namespace

// The byte stream through the stream ring, the framer, the decoder and the
// chart step, in arbitrary batches, checked against models written here from
// the frame and payload rules.
//
// Input, little-endian:
//   byte 0      number of batch sizes minus one (low 3 bits: 1..8 sizes);
//               bit 3: append each batch with WriteStreamBytes instead of
//               WriteStreamByte byte by byte
//   bytes 1-2   where both stream ring positions start (mod 40001)
//   bytes 3-6   decoder counters to start from, reduced into their ranges:
//               blank flag, artifact count, arrow phase, arrow tick
//   bytes 7-9   where the chart sweep starts: position u16 (14 + v % 1487) and
//               last height u8 (v % 222), made into a state the window reaches
//   then        the batch sizes, u16 each, 1 + v % 1024, used in turn
//   then        the byte stream
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "chart_reference.h"
#include "fuzz_support.h"
#include "monitor/data_path.h"
#include "monitor/decoder.h"

namespace {

// The framing table, kept apart from CFramer on purpose.
class RefFramer {
public:
    // Returns true when b completes a frame; Payload() is then its 9 bytes.
    bool Step(uint8_t b) {
        if (!m_collecting) {
            if (b == 0xFA) {
                m_collecting = true;
                m_len = 0;
            }
            return false;
        }
        if (b == 0xFB) {
            m_collecting = false;
            const bool complete = m_len == 9;
            m_len = 0;
            (complete ? m_completed : m_dropped)++;
            return complete;
        }
        m_buf[m_len++] = b;
        if (m_len == 10) {
            m_collecting = false;
            ++m_dropped;
        }
        return false;
    }
    const uint8_t* Payload() const { return m_buf.data(); }
    bool Collecting() const { return m_collecting; }
    uint32_t Length() const { return m_len; }
    uint64_t Completed() const { return m_completed; }
    uint64_t Dropped() const { return m_dropped; }

private:
    bool m_collecting = false;
    uint32_t m_len = 0;
    std::array<uint8_t, 10> m_buf{};
    uint64_t m_completed = 0;
    uint64_t m_dropped = 0;
};

// The payload rules and the hold and arrow counters, written independently.
struct RefCounters {
    uint32_t artifactCount = 0;
    bool blank = false;
    uint32_t phase = 0;
    uint32_t tick = 0;
};

struct RefReading {
    uint32_t wave, signal, gain;
    std::string heartRate, spo2;
    const char* status;
    const char* arrows;
    bool beat;
};

uint32_t Bcd(uint8_t b) { return (b >> 4) * 10u + (b & 15u); }
uint32_t Bcd(uint8_t h, uint8_t l) { return Bcd(h) * 100u + Bcd(l); }

RefReading RefDecode(const uint8_t* p, RefCounters& c, bool& beatSeen) {
    static const char* const kArrows[7] = {"-", ">", ">>", ">>>", ">>>>", ">>>>>", ">>>>"};
    const uint8_t s = p[8];
    const bool artifact = (s & 0x30) != 0;
    const bool ready = (s & 0x03) == 0x03;
    if (!artifact) {
        c.artifactCount = 0;
        c.blank = false;
    } else if (!c.blank) {
        if (c.artifactCount >= 66) {
            c.artifactCount = 0;
            c.blank = true;
        } else {
            ++c.artifactCount;
        }
    } else if (c.artifactCount >= 25) {
        c.artifactCount = 0;
        c.blank = false;
    } else {
        ++c.artifactCount;
    }
    RefReading r{};
    r.wave = Bcd(p[0], p[1]);
    if (!ready) {
        r.heartRate = r.spo2 = "---";
    } else if (artifact && c.blank) {
        r.heartRate = r.spo2 = "   ";
    } else {
        const uint32_t hr = Bcd(p[2], p[3]);
        const uint32_t sp = Bcd(p[4], p[5]);
        r.heartRate = hr <= 500 ? std::to_string(hr) : "---";
        r.spo2 = sp <= 150 ? std::to_string(sp) : "---";
    }
    r.gain = Bcd(p[7]);
    r.status = !(s & 0x01)  ? "No Sensor"
               : !(s & 0x02) ? "No Finger"
               : (s & 0x10)  ? "Motion"
               : (s & 0x20)  ? "No Signal"
                             : "Measuring";
    r.signal = Bcd(p[6]);
    r.arrows = kArrows[c.phase];
    if (c.tick < 10) {
        ++c.tick;
    } else {
        c.tick = 0;
        if (++c.phase > 6) c.phase = 0;
    }
    r.beat = ready && (s & 0x40) != 0;
    if (r.beat) beatSeen = true;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const uint8_t mode = in.U8();
    const uint32_t sizeCount = (mode & 7u) + 1;
    const bool batchWrite = (mode & 8u) != 0;
    const uint32_t ringStart = in.U16() % (CStreamRing::kSize + 1);

    RefCounters refCounters;
    refCounters.blank = (in.U8() & 1) != 0;  // read before the count: its range depends on it
    refCounters.artifactCount = in.U8() % (refCounters.blank ? 26u : 67u);
    refCounters.phase = in.U8() % 7u;
    refCounters.tick = in.U8() % 11u;
    DecoderCounters counters;
    counters.g_nArtifactCount = refCounters.artifactCount;
    counters.g_bArtifactBlank = refCounters.blank ? 1 : 0;
    counters.g_nArrowPhase = static_cast<uint8_t>(refCounters.phase);
    counters.g_nArrowTick = static_cast<uint8_t>(refCounters.tick);

    const uint16_t chartPos = in.U16();
    const uint8_t chartHeight = in.U8();

    std::array<uint32_t, 8> batchSizes{};
    for (uint32_t i = 0; i < sizeCount; ++i) batchSizes[i] = 1 + in.U16() % 1024u;

    const uint8_t* stream = in.Rest();
    const size_t streamSize = in.Remaining();

    // The ring is a 40 kB member of the window; keep one and reset it.
    static CStreamRing ring;
    ring.Reset();
    ring.m_nStreamWrite = ring.m_nStreamRead = ringStart;
    CFramer framer;
    CFramer byteFramer;  // Step() alone, one byte at a time, beside the frame loop
    RefFramer refFramer;
    ChartState chart = ref::ReachableState(chartPos, chartHeight);
    ref::State refChart{chart.m_nChartX, chart.m_nChartPrevY, chart.g_nWaveHeight};

    size_t fed = 0;         // bytes written into the ring so far
    size_t framesSeen = 0;  // frames the real path reported
    for (uint32_t batch = 0; fed < streamSize; ++batch) {
        const size_t n = std::min<size_t>(batchSizes[batch % sizeCount], streamSize - fed);
        if (batchWrite) {
            ring.WriteStreamBytes(stream + fed, n);
        } else {
            for (size_t i = 0; i < n; ++i) ring.WriteStreamByte(stream[fed + i]);
        }
        const size_t batchEnd = fed + n;

        uint8_t bBeatSeen = 0;  // cleared once per batch, as the data handler does
        bool refBeatSeen = false;
        size_t refIndex = fed;  // next byte the reference framer takes

        // Steps the reference framer up to and including byte `upto`; true when
        // that very byte completed a frame. No earlier byte may complete one.
        auto refUpTo = [&](size_t upto) {
            bool frame = false;
            while (refIndex <= upto) {
                frame = refFramer.Step(stream[refIndex]);
                FUZZ_CHECK(byteFramer.Step(stream[refIndex]) == frame);
                if (frame) FUZZ_CHECK(std::memcmp(byteFramer.Payload(), refFramer.Payload(), 9) == 0);
                FUZZ_CHECK(!frame || refIndex == upto);
                ++refIndex;
            }
            return frame;
        };

        DrainStreamRing(ring, framer, [&](const uint8_t* payload) {
            // The byte that completed this frame is the last one taken.
            const size_t at = batchEnd - ring.m_nStreamPending - 1;
            FUZZ_CHECK(at >= fed && at < batchEnd);
            FUZZ_CHECK(refUpTo(at));
            ++framesSeen;

            // Exactly 9 payload bytes between a start and an end byte.
            FUZZ_CHECK(at >= 10);
            FUZZ_CHECK(stream[at] == 0xFB && stream[at - 10] == 0xFA);
            FUZZ_CHECK(std::memcmp(payload, stream + at - 9, 9) == 0);
            FUZZ_CHECK(std::memcmp(payload, refFramer.Payload(), 9) == 0);
            for (size_t k = 0; k < 9; ++k) FUZZ_CHECK(payload[k] != 0xFB);

            const FrameReading r = DecodeFrame(payload, counters, bBeatSeen);
            const RefReading e = RefDecode(payload, refCounters, refBeatSeen);
            FUZZ_CHECK(r.wave <= 16665 && r.signal <= 165 && r.waveGain <= 165);
            FUZZ_CHECK(r.wave == e.wave && r.signal == e.signal && r.waveGain == e.gain);
            FUZZ_CHECK(r.heartRate.Text() == e.heartRate && r.spo2.Text() == e.spo2);
            FUZZ_CHECK(r.heartRate.kind != Figure::Kind::Value || r.heartRate.value <= 500);
            FUZZ_CHECK(r.spo2.kind != Figure::Kind::Value || r.spo2.value <= 150);
            FUZZ_CHECK(r.status && std::strcmp(r.status, e.status) == 0);
            FUZZ_CHECK(r.arrows && std::strcmp(r.arrows, e.arrows) == 0);
            FUZZ_CHECK(r.beat == e.beat);
            FUZZ_CHECK(r.beatMark == refBeatSeen);
            FUZZ_CHECK((bBeatSeen == kMarker) == refBeatSeen);
            FUZZ_CHECK(counters.g_nArrowPhase <= 6 && counters.g_nArrowTick <= 10);
            FUZZ_CHECK(counters.g_nArrowPhase == refCounters.phase &&
                       counters.g_nArrowTick == refCounters.tick);
            FUZZ_CHECK(counters.g_nArtifactCount == refCounters.artifactCount &&
                       (counters.g_bArtifactBlank != 0) == refCounters.blank);
            FUZZ_CHECK(counters.g_nArtifactCount <= (refCounters.blank ? 25u : 66u));

            const ::ChartStep step = ComputeChartStep(chart, r.wave);
            const ref::Step expected = ref::ChartStep(refChart, r.wave);
            FUZZ_CHECK(ref::StepInsideOnePanel(step));
            FUZZ_CHECK(ref::SameStep(expected, step));
            FUZZ_CHECK(ref::SameState(refChart, chart));
            FUZZ_CHECK(chart.m_nChartX >= 15 && chart.m_nChartX <= 1500);
        });

        // The rest of the batch completes no frame in the reference either.
        if (batchEnd > 0) FUZZ_CHECK(!refUpTo(batchEnd - 1));
        FUZZ_CHECK(ring.m_nStreamPending == 0);
        FUZZ_CHECK(ring.m_nStreamRead == ring.m_nStreamWrite);
        FUZZ_CHECK(ring.m_nStreamWrite <= CStreamRing::kSize);
        FUZZ_CHECK(ring.m_nStreamWrite == (ringStart + batchEnd - 1) % CStreamRing::kSize + 1);
        FUZZ_CHECK(framer.FramesCompleted() == refFramer.Completed());
        FUZZ_CHECK(framer.FramesDropped() == refFramer.Dropped());
        FUZZ_CHECK(byteFramer.FramesCompleted() == refFramer.Completed());
        FUZZ_CHECK(byteFramer.FramesDropped() == refFramer.Dropped());
        FUZZ_CHECK(byteFramer.m_bInFrame == framer.m_bInFrame &&
                   byteFramer.m_nFrameLen == framer.m_nFrameLen);
        FUZZ_CHECK((framer.m_bInFrame != 0) == refFramer.Collecting());
        FUZZ_CHECK(framer.m_nFrameLen <= 10);
        if (refFramer.Collecting()) FUZZ_CHECK(framer.m_nFrameLen == refFramer.Length());
        fed = batchEnd;
    }
    FUZZ_CHECK(framesSeen == refFramer.Completed());
    return 0;
}

#include "decoder.h"

#include <array>

namespace {

constexpr uint32_t kBlankAfter = 66;   // artifact frames shown before the figures are held back
constexpr uint32_t kReleaseAfter = 25; // held-back frames before they are shown again
constexpr uint8_t kArrowPhases = 7;
constexpr uint8_t kArrowTicksPerPhase = 10;  // a phase lasts this many frames plus one

// Phase 6 shows four marks again, so the animation falls back before it restarts.
constexpr std::array<const char*, kArrowPhases> kArrowTexts = {"-",    ">",     ">>",  ">>>",
                                                               ">>>>", ">>>>>", ">>>>"};

Figure MakeFigure(uint32_t value, uint32_t limit) {
    if (value > limit) return Figure{Figure::Kind::Invalid, 0};
    return Figure{Figure::Kind::Value, static_cast<uint16_t>(value)};
}

const char* StatusText(uint8_t s) {
    if ((s & kStatusSensor) == 0) return "No Sensor";
    if ((s & kStatusFinger) == 0) return "No Finger";
    if ((s & kStatusMotion) != 0) return "Motion";
    if ((s & kStatusNoSignal) != 0) return "No Signal";
    return "Measuring";
}

}  // namespace

std::string Figure::Text() const {
    switch (kind) {
        case Kind::Value:
            return std::to_string(value);
        case Kind::Held:
            return kTextHeld;
        case Kind::Invalid:
            break;
    }
    return kTextInvalid;
}

FrameReading DecodeFrame(const uint8_t* payload, DecoderCounters& counters, uint8_t& bBeatSeen) {
    const uint8_t s = payload[8];
    const bool artifact = (s & kStatusArtifact) != 0;
    const bool ready = (s & kStatusReady) == kStatusReady;

    // Hold logic: a lasting artifact blanks the figures for a while, then
    // shows them again, for as long as it lasts.
    if (!artifact) {
        counters.g_nArtifactCount = 0;
        counters.g_bArtifactBlank = 0;
    } else if (counters.g_bArtifactBlank == 0) {
        if (counters.g_nArtifactCount >= kBlankAfter) {
            counters.g_nArtifactCount = 0;
            counters.g_bArtifactBlank = 1;
        } else {
            ++counters.g_nArtifactCount;
        }
    } else {
        if (counters.g_nArtifactCount >= kReleaseAfter) {
            counters.g_nArtifactCount = 0;
            counters.g_bArtifactBlank = 0;
        } else {
            ++counters.g_nArtifactCount;
        }
    }

    FrameReading r;
    r.wave = static_cast<uint16_t>(DecodeBcd2(payload[0], payload[1]));

    if (!ready) {
        r.heartRate = Figure{Figure::Kind::Invalid, 0};
        r.spo2 = Figure{Figure::Kind::Invalid, 0};
    } else if (artifact && counters.g_bArtifactBlank != 0) {
        r.heartRate = Figure{Figure::Kind::Held, 0};
        r.spo2 = Figure{Figure::Kind::Held, 0};
    } else {
        r.heartRate = MakeFigure(DecodeBcd2(payload[2], payload[3]), kHeartRateLimit);
        r.spo2 = MakeFigure(DecodeBcd2(payload[4], payload[5]), kSpO2Limit);
    }

    r.waveGain = static_cast<uint8_t>(DecodeBcd1(payload[7]));
    r.status = StatusText(s);
    r.signal = static_cast<uint8_t>(DecodeBcd1(payload[6]));

    // A phase index left out of range by a caller must not read past the table.
    if (counters.g_nArrowPhase >= kArrowPhases) counters.g_nArrowPhase = 0;
    r.arrows = kArrowTexts[counters.g_nArrowPhase];
    if (counters.g_nArrowTick < kArrowTicksPerPhase) {
        ++counters.g_nArrowTick;
    } else {
        counters.g_nArrowTick = 0;
        ++counters.g_nArrowPhase;
        if (counters.g_nArrowPhase >= kArrowPhases) counters.g_nArrowPhase = 0;
    }

    if (ready && (s & kStatusBeat) != 0) {
        r.beat = true;
        bBeatSeen = kMarker;
    }
    r.beatMark = bBeatSeen != 0;
    return r;
}

uint8_t EncodeBcd1(uint32_t value) {
    value %= 100;
    return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

void EncodeBcd2(uint32_t value, uint8_t& high, uint8_t& low) {
    value %= 10000;
    high = EncodeBcd1(value / 100);
    low = EncodeBcd1(value % 100);
}

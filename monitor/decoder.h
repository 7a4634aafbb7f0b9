#pragma once
// Turns one frame's 9 payload bytes into the readings the window shows.
//
// Payload: bytes 0-1 wave value, 2-3 heart rate, 4-5 SpO2 (BCD, high nibble
// first, weights 1000/100/10/1), 6 signal level, 7 wave gain (BCD, 10/1),
// 8 status bits. Nibbles are not validated: a nibble above 9 counts with its
// own value times its weight.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

inline constexpr uint8_t kStatusSensor = 0x01;
inline constexpr uint8_t kStatusFinger = 0x02;
inline constexpr uint8_t kStatusMotion = 0x10;
inline constexpr uint8_t kStatusNoSignal = 0x20;
inline constexpr uint8_t kStatusBeat = 0x40;
inline constexpr uint8_t kStatusArtifact = kStatusMotion | kStatusNoSignal;
inline constexpr uint8_t kStatusReady = kStatusSensor | kStatusFinger;

inline constexpr uint32_t kHeartRateLimit = 500;  // 500 is shown, 501 is "---"
inline constexpr uint32_t kSpO2Limit = 150;

inline constexpr const char* kTextInvalid = "---";
inline constexpr const char* kTextHeld = "   ";  // three blanks: value held back
inline constexpr const char* kTextBeatMark = "((O))";
inline constexpr uint8_t kMarker = 0xAA;  // value of an event flag that is set

// The hold logic's and the arrow animation's counters. The window keeps one
// instance for the program's whole life (program start zeroes it; ports,
// messages and the watchdog never touch it); tests and tools make their own.
struct DecoderCounters {
    uint32_t g_nArtifactCount = 0;
    uint8_t g_bArtifactBlank = 0;
    uint8_t g_nArrowPhase = 0;  // 0..6
    uint8_t g_nArrowTick = 0;   // 0..10
};

// A heart-rate or SpO2 figure as the field shows it.
struct Figure {
    enum class Kind : uint8_t { Value, Invalid, Held };
    Kind kind = Kind::Invalid;
    uint16_t value = 0;  // meaningful for Kind::Value only
    std::string Text() const;  // "72", "---" or three blanks
    bool operator==(const Figure&) const = default;
};

// Everything one decoded frame writes. The texts are static strings.
struct FrameReading {
    uint16_t wave = 0;       // 0..16665, for the strip chart
    uint8_t signal = 0;      // 0..165, for the signal bar (passed unchanged)
    Figure heartRate;
    Figure spo2;
    uint8_t waveGain = 0;    // 0..165, shown with "%d"
    const char* status = "";  // "No Sensor", "No Finger", "Motion", "No Signal", "Measuring"
    const char* arrows = "";  // the activity arrow text for the link-state field
    bool beat = false;        // this frame is sensor-ready and carries the beat bit
    bool beatMark = false;    // bBeatSeen is set after this frame: the beat field shows "((O))"
};


// BCD helpers, exposed for the simulator and the tests.
inline uint32_t DecodeBcd2(uint8_t high, uint8_t low) {  // 0..16665
    return (high >> 4) * 1000u + (high & 0x0Fu) * 100u + (low >> 4) * 10u + (low & 0x0Fu);
}
inline uint32_t DecodeBcd1(uint8_t b) {  // 0..165
    return (b >> 4) * 10u + (b & 0x0Fu);
}
// Values outside the range keep only their low decimal digits (value % 100,
// value % 10000), so an encoder never produces a nibble above 9.
uint8_t EncodeBcd1(uint32_t value);                            // value 0..99
void EncodeBcd2(uint32_t value, uint8_t& high, uint8_t& low);  // value 0..9999

namespace decoder_detail {

inline constexpr uint32_t kBlankAfter = 66;    // artifact frames shown before the figures are held
inline constexpr uint32_t kReleaseAfter = 25;  // held frames before they are shown again
inline constexpr uint8_t kArrowPhases = 7;
inline constexpr uint8_t kArrowTicksPerPhase = 10;  // a phase lasts this many frames plus one

// Phase 6 shows four marks again, so the animation falls back before it restarts.
inline constexpr std::array<const char*, kArrowPhases> kArrowTexts = {
    "-", ">", ">>", ">>>", ">>>>", ">>>>>", ">>>>"};

// The status word depends on bits 0, 1, 4 and 5 only; first match wins:
// no sensor, no finger, motion, no signal, measuring.
constexpr const char* StatusTextOf(uint8_t s) {
    if ((s & kStatusSensor) == 0) return "No Sensor";
    if ((s & kStatusFinger) == 0) return "No Finger";
    if ((s & kStatusMotion) != 0) return "Motion";
    if ((s & kStatusNoSignal) != 0) return "No Signal";
    return "Measuring";
}

constexpr unsigned StatusIndex(uint8_t s) { return (s & 0x03u) | ((s >> 2) & 0x0Cu); }

// Indexed by StatusIndex: a table instead of a chain of branches on the
// hot path.
inline constexpr std::array<const char*, 16> kStatusTexts = [] {
    std::array<const char*, 16> t{};
    for (unsigned i = 0; i < 16; ++i) {
        t[i] = StatusTextOf(static_cast<uint8_t>((i & 0x03u) | ((i & 0x0Cu) << 2)));
    }
    return t;
}();

// The one-byte value (high nibble x 10 + low nibble) of payload bytes 0..7
// at once, one per byte lane: every lane stays at or below 165, so no lane
// carries into the next. A two-byte value is then high lane x 100 + low lane,
// which is the 1000/100/10/1 weighting of its four nibbles.
struct PairValues {
    std::array<uint8_t, 8> v;
};

inline PairValues DecodePairs(const uint8_t* payload) {
    PairValues out{};
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t x = 0;
        std::memcpy(&x, payload, 8);
        const uint64_t hi = (x >> 4) & 0x0F0F0F0F0F0F0F0FULL;
        const uint64_t lo = x & 0x0F0F0F0F0F0F0F0FULL;
        const uint64_t v = (hi << 3) + (hi << 1) + lo;
        std::memcpy(out.v.data(), &v, 8);
    } else {
        for (int k = 0; k < 8; ++k) out.v[k] = static_cast<uint8_t>(DecodeBcd1(payload[k]));
    }
    return out;
}

inline Figure FigureOf(bool ready, bool held, uint32_t value, uint32_t limit) {
    const bool shown = ready && !held && value <= limit;
    Figure f;
    f.kind = shown ? Figure::Kind::Value
                   : (ready && held ? Figure::Kind::Held : Figure::Kind::Invalid);
    f.value = shown ? static_cast<uint16_t>(value) : 0;
    return f;
}

}  // namespace decoder_detail

// Decodes payload[0..8]. Reads and advances the counters; sets bBeatSeen to
// kMarker when this frame carries a beat (never clears it: the caller clears
// it once per batch). Inline: it runs once per frame on the data path's hot
// loop and needs no strings.
inline FrameReading DecodeFrame(const uint8_t* payload, DecoderCounters& counters,
                                uint8_t& bBeatSeen) {
    using namespace decoder_detail;
    const uint8_t s = payload[8];
    const bool artifact = (s & kStatusArtifact) != 0;
    const bool ready = (s & kStatusReady) == kStatusReady;

    // Hold logic: a lasting artifact blanks the figures for a while, then
    // shows them again, for as long as it lasts. The status bits of a noisy
    // stream are hard to predict, so the choices are plain selections the
    // compiler can make without branches.
    const uint32_t count = counters.g_nArtifactCount;
    const bool blank = counters.g_bArtifactBlank != 0;
    const bool turn = count >= (blank ? kReleaseAfter : kBlankAfter);
    counters.g_nArtifactCount = artifact && !turn ? count + 1 : 0;
    const bool blankNow = artifact && (blank != turn);
    counters.g_bArtifactBlank = blankNow ? 1 : 0;

    const PairValues p = DecodePairs(payload);
    FrameReading r;
    r.wave = static_cast<uint16_t>(p.v[0] * 100u + p.v[1]);

    // Not sensor-ready: "---"; held back by the hold logic: blanks; else the
    // figure, or "---" above its limit.
    const uint32_t hr = p.v[2] * 100u + p.v[3];
    const uint32_t spo2 = p.v[4] * 100u + p.v[5];
    const bool held = artifact && blankNow;
    r.heartRate = FigureOf(ready, held, hr, kHeartRateLimit);
    r.spo2 = FigureOf(ready, held, spo2, kSpO2Limit);

    r.waveGain = p.v[7];
    r.status = kStatusTexts[StatusIndex(s)];
    r.signal = p.v[6];

    // A phase left out of range by a caller must not read past the table.
    if (counters.g_nArrowPhase >= kArrowPhases) counters.g_nArrowPhase = 0;
    r.arrows = kArrowTexts[counters.g_nArrowPhase];
    if (counters.g_nArrowTick < kArrowTicksPerPhase) {
        ++counters.g_nArrowTick;
    } else {
        counters.g_nArrowTick = 0;
        ++counters.g_nArrowPhase;
        if (counters.g_nArrowPhase >= kArrowPhases) counters.g_nArrowPhase = 0;
    }

    r.beat = ready && (s & kStatusBeat) != 0;
    if (r.beat) bBeatSeen = kMarker;
    r.beatMark = bBeatSeen != 0;
    return r;
}

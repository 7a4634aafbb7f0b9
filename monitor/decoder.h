#pragma once
// Turns one frame's 9 payload bytes into the readings the window shows.
//
// Payload: bytes 0-1 wave value, 2-3 heart rate, 4-5 SpO2 (BCD, high nibble
// first, weights 1000/100/10/1), 6 signal level, 7 wave gain (BCD, 10/1),
// 8 status bits. Nibbles are not validated: a nibble above 9 counts with its
// own value times its weight.
#include <cstdint>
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

// Decodes payload[0..8]. Reads and advances the counters; sets bBeatSeen to
// kMarker when this frame carries a beat (never clears it: the caller clears
// it once per batch).
FrameReading DecodeFrame(const uint8_t* payload, DecoderCounters& counters, uint8_t& bBeatSeen);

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

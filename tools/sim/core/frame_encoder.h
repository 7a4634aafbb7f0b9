#pragma once
// What the module puts on the line for one reading: 0xFA, 9 payload bytes,
// 0xFB. Bytes 0-1 wave, 2-3 heart rate, 4-5 SpO2 (four BCD digits each),
// 6 signal level, 7 wave gain (two BCD digits each), 8 status bits.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

using Payload = std::array<uint8_t, 9>;

inline constexpr uint8_t kSimFrameStart = 0xFA;
inline constexpr uint8_t kSimFrameEnd = 0xFB;
inline constexpr size_t kSimFrameSize = 11;

// Status bits the module sets.
inline constexpr uint8_t kSimSensor = 0x01;
inline constexpr uint8_t kSimFinger = 0x02;
inline constexpr uint8_t kSimMotion = 0x10;
inline constexpr uint8_t kSimNoSignal = 0x20;
inline constexpr uint8_t kSimBeat = 0x40;
inline constexpr uint8_t kSimReady = kSimSensor | kSimFinger;

struct SimReading {
    uint32_t wave = 0;       // 0..9999
    uint32_t heartRate = 0;  // 0..9999
    uint32_t spo2 = 0;       // 0..9999
    uint32_t signal = 0;     // 0..99
    uint32_t gain = 0;       // 0..99
    uint8_t status = 0;

    // Raw bytes that replace the encoded ones, for readings no BCD value can
    // express (nibbles above 9). Index 0..7; byte 8 is always the status.
    std::array<std::optional<uint8_t>, 8> raw{};
};

// Encodes the reading. Values above what their digits hold are clamped to the
// largest encodable value rather than wrapped, so an out-of-range request
// never turns into a small plausible number. Returns nullopt when a raw
// override or the status is 0xFB: an end byte inside the payload would cut
// the frame short, so no such frame is ever produced.
std::optional<Payload> EncodePayload(const SimReading& reading);

// 0xFA, payload, 0xFB.
std::vector<uint8_t> EncodeFrame(const Payload& payload);

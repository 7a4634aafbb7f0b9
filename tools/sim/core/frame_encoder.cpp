/*
 * Builds the 9-byte payload of a reading by clamping each value to its digits, then laying raw
 * overrides over the encoded bytes. A payload that would hold an end byte is refused. EncodeFrame
 * then wraps an accepted payload in the start and end bytes.
 */
#include "frame_encoder.h"

#include <algorithm>

#include "monitor/decoder.h"

std::optional<Payload> EncodePayload(const SimReading& reading) {
    Payload p{};
    EncodeBcd2(std::min<uint32_t>(reading.wave, 9999), p[0], p[1]);
    EncodeBcd2(std::min<uint32_t>(reading.heartRate, 9999), p[2], p[3]);
    EncodeBcd2(std::min<uint32_t>(reading.spo2, 9999), p[4], p[5]);
    p[6] = EncodeBcd1(std::min<uint32_t>(reading.signal, 99));
    p[7] = EncodeBcd1(std::min<uint32_t>(reading.gain, 99));
    p[8] = reading.status;
    // Overrides are applied after encoding, so they win over it. raw has 8 entries, so the status
    // byte 8 is never replaced.
    for (size_t i = 0; i < reading.raw.size(); ++i) {
        if (reading.raw[i]) p[i] = *reading.raw[i];
    }
    // The scan also covers byte 8, so a status of 0xFB is refused as well.
    if (std::find(p.begin(), p.end(), kSimFrameEnd) != p.end()) return std::nullopt;
    return p;
}

std::vector<uint8_t> EncodeFrame(const Payload& payload) {
    std::vector<uint8_t> frame;
    frame.reserve(kSimFrameSize);
    frame.push_back(kSimFrameStart);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(kSimFrameEnd);
    return frame;
}

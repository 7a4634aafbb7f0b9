#pragma once
// What a receiving framer makes of the bytes the simulator sends: 0xFA opens
// a frame while hunting, 0xFB closes it, and only exactly 9 payload bytes
// count; a tenth payload byte abandons the frame. The line-noise injector runs
// every damaged stretch through a copy of this model before sending it, and
// sends it only if every frame a receiver would accept is exactly a frame the
// module meant to send.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame_encoder.h"

class CReceiverModel {
public:
    // One byte on the line. intended is set on a real start byte: the payload
    // that start byte opens. Stray start bytes (noise, or a 0xFA inside a
    // payload that the receiver takes for a start) open frames with no
    // intended payload.
    void Step(uint8_t b, const std::optional<Payload>& intended = std::nullopt);

    // Frames accepted so far, in order, and those whose content is not the
    // intended payload (never nonzero for what the simulator sends).
    const std::vector<Payload>& Accepted() const { return m_accepted; }
    uint64_t FalseFrames() const { return m_falseFrames; }
    uint64_t Dropped() const { return m_dropped; }
    bool Hunting() const { return !m_inFrame; }

    void ClearAccepted() { m_accepted.clear(); }

private:
    bool m_inFrame = false;
    uint32_t m_len = 0;
    std::array<uint8_t, 10> m_buf{};
    std::optional<Payload> m_expect;
    std::vector<Payload> m_accepted;
    uint64_t m_falseFrames = 0;
    uint64_t m_dropped = 0;
};

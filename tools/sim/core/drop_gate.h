#pragma once
// Decides which bytes are lost when the port's buffer is full.
//
// A module does not wait for a deaf line: it keeps its schedule and what the
// line cannot take is gone. The simulator loses whole slots only, and cuts the
// stream only where a receiver would be hunting for a start byte: the rest of
// a slot that has begun to go out is kept, and dropping resumes only at a
// slot that begins in the hunting state. Cutting anywhere else could splice
// the head of one frame to the tail of another into 0xFA, 9 bytes, 0xFB: a
// valid-looking frame with a reading nobody sent.
#include <cstdint>
#include <deque>
#include <span>

#include "pacing.h"

// Byte tags carry the slot index and whether a receiver is hunting before
// that slot (bit 0).
inline constexpr uint64_t SlotTag(uint64_t slot, bool startsHunting) {
    return (slot << 1) | (startsHunting ? 1u : 0u);
}

class CDropGate {
public:
    // Queues a write's bytes behind what is still waiting, leaving out the
    // slots that are being dropped.
    void Admit(std::span<const PacedByte> bytes, std::deque<PacedByte>& backlog);

    // The first n bytes of the backlog went out.
    void Sent(std::deque<PacedByte>& backlog, size_t n);

    // The port took no more: drop the backlog from its first safe cut on.
    void Cut(std::deque<PacedByte>& backlog);

    // A new line (the port was replugged): nothing is pending on it.
    void Reset();

    uint64_t SlotsDropped() const { return m_slotsDropped; }

private:
    static bool StartsHunting(uint64_t tag) { return (tag & 1u) != 0; }

    bool m_haveSent = false;
    uint64_t m_lastSentTag = 0;
    bool m_dropping = false;
    uint64_t m_dropTag = 0;
    uint64_t m_slotsDropped = 0;
};

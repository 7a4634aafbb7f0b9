#pragma once
// When each byte reaches the monitor's port, and in which pieces.
//
// Every byte gets a time on the wire: a slot's bytes start at the slot's
// nominal time and follow each other at the byte time of 38400 baud 8N1
// (10 bits, 260.4 us), never earlier than the previous byte has finished.
// Times are computed from the slot index, never accumulated, so the schedule
// does not drift however long it runs.
//
// The bytes are then grouped into writes the way a USB serial adapter hands
// them to the host: it buffers incoming bytes and delivers them when its
// latency timer expires (1 to 16 ms after the first buffered byte, drawn per
// packet) or when a 62-byte packet is full, whichever comes first. A write is
// due at that moment. At 100 frames per second that gives whole frames, a
// few frames or a frame cut in two per write, as a real adapter does.
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <vector>

#include "rng.h"

inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr double kLineBytesPerSecond = 3840.0;  // 38400 baud, 10 bits a byte
inline constexpr size_t kAdapterPacket = 62;

struct PacedByte {
    int64_t timeNs;
    uint8_t value;
    uint64_t tag;  // whatever the caller attached (the slot index)
};

struct PacedWrite {
    int64_t dueNs = 0;  // when the write is due, from the start of the run
    std::vector<PacedByte> bytes;
};

class CPacer {
public:
    // byteNs: time one byte takes on the wire (1e9 / 3840 at the line rate).
    CPacer(double byteNs, uint64_t seed);

    // Adds bytes that start no earlier than nominalNs.
    void Add(int64_t nominalNs, std::span<const uint8_t> bytes, uint64_t tag);

    // Takes the next write if it is fully known: every byte that can still be
    // added starts at or after horizonNs (pass the nominal time of the next
    // slot not yet added, or kNoMoreBytes at the end of the stream).
    bool TakeWrite(int64_t horizonNs, PacedWrite& out);

    // Wire time of the last byte added so far (or of the stream start).
    int64_t LastByteNs() const { return m_lastByteNs; }
    bool Empty() const { return m_queue.empty(); }

    static constexpr int64_t kNoMoreBytes = std::numeric_limits<int64_t>::max();

private:
    double m_byteNs;
    CRng m_rng;
    std::deque<PacedByte> m_queue;
    bool m_haveBytes = false;
    double m_lastByteExact = 0;
    int64_t m_lastByteNs = 0;
    int64_t m_latencyNs = -1;  // the current packet's latency, drawn at its first byte
};

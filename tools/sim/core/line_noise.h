#pragma once
// The line between module and monitor, clean or noisy.
//
// A noisy line loses start and end bytes, adds stray 0xFA and 0xFB and
// bursts of garbage, cuts frames short and pads them. None of that may ever
// turn into a reading the module did not send: the framer has no checksum,
// so a damaged stretch that happens to read as 0xFA, 9 bytes, 0xFB would be
// shown as a real reading. Damage is therefore limited to forms that only
// make frames drop (no byte is ever altered into another payload value), and
// each damaged stretch is first run through a model of the receiver that
// continues from where the previous bytes left it; if the model would accept
// anything but the intended payload, the frame goes out clean instead.
#include <cstdint>
#include <vector>

#include "frame_encoder.h"
#include "receiver_model.h"
#include "rng.h"

enum class NoiseKind : uint8_t {
    Clean,
    LostStart,      // the start byte is lost: this frame drops
    LostEnd,        // the end byte is lost: this frame and the next drop
    DoubledStart,   // FA FA ...: the second FA is payload, the frame overruns
    StrayEndFirst,  // a lone FB before the frame: discarded while hunting
    EndInside,      // a payload byte becomes FB: the frame ends short
    Garbage,        // 1..24 random bytes before the frame
    CutShort,       // only the first bytes of the frame go out
    LostByte,       // one payload byte is lost: 8 payload bytes
    ExtraByte,      // one byte too many: 10 payload bytes
};

const char* NoiseKindName(NoiseKind k);

struct LineBytes {
    std::vector<uint8_t> bytes;
    NoiseKind kind = NoiseKind::Clean;
    // The receiver model was hunting before these bytes: the stream may be
    // cut just before them without putting a frame together from pieces.
    bool startsHunting = true;
    std::vector<Payload> accepted;  // frames a receiver completes on these bytes
    uint32_t dropped = 0;           // frames a receiver drops on these bytes
};

class CLineNoise {
public:
    CLineNoise(bool noisy, uint64_t seed);

    // The bytes that carry one intended frame over the line.
    LineBytes Send(const Payload& payload);

    bool ReceiverHunting() const { return m_model.Hunting(); }

private:
    NoiseKind Pick();
    std::vector<uint8_t> Build(NoiseKind kind, const Payload& p, int& startIndex);

    bool m_noisy;
    CRng m_rng;
    CReceiverModel m_model;
};

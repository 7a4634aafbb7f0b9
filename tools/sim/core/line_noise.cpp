/*
 * Puts each payload on the line as bytes, damaged in one of several ways when noisy, and follows a
 * receiver model to report what it accepts and drops. Send picks a kind of damage, builds the
 * bytes and tries them on a copy of the model. It falls back to a clean frame if the damage would
 * make the receiver accept a frame that was never sent, and only then steps the real model. Both
 * the model and the random generator carry over between calls, so each result depends on the sends
 * before it.
 */
#include "line_noise.h"

const char* NoiseKindName(NoiseKind k) {
    switch (k) {
        case NoiseKind::Clean: return "clean";
        case NoiseKind::LostStart: return "lost start byte";
        case NoiseKind::LostEnd: return "lost end byte";
        case NoiseKind::DoubledStart: return "doubled start byte";
        case NoiseKind::StrayEndFirst: return "stray end byte";
        case NoiseKind::EndInside: return "end byte inside";
        case NoiseKind::Garbage: return "garbage";
        case NoiseKind::CutShort: return "cut short";
        case NoiseKind::LostByte: return "lost payload byte";
        case NoiseKind::ExtraByte: return "extra payload byte";
    }
    return "?";
}

CLineNoise::CLineNoise(bool noisy, uint64_t seed) : m_noisy(noisy), m_rng(seed) {}

// The weights add up to 0.15, and whatever remains is Clean. The walk subtracts each weight in
// turn: u = 0.03 is not below 0.02, so it is not LostStart, but the remaining 0.01 is below 0.02,
// so it is LostEnd. Reordering the table would change which kind a given draw picks, but not the
// odds of each kind.
NoiseKind CLineNoise::Pick() {
    // About one frame in seven is damaged: bad enough to see the dropped
    // count climb, good enough that the readings stay live.
    struct Weight {
        NoiseKind kind;
        double p;
    };
    static constexpr Weight kWeights[] = {
        {NoiseKind::LostStart, 0.02},     {NoiseKind::LostEnd, 0.02},
        {NoiseKind::DoubledStart, 0.015}, {NoiseKind::StrayEndFirst, 0.015},
        {NoiseKind::EndInside, 0.015},    {NoiseKind::Garbage, 0.03},
        {NoiseKind::CutShort, 0.015},     {NoiseKind::LostByte, 0.01},
        {NoiseKind::ExtraByte, 0.01},
    };
    double u = m_rng.Uniform();
    for (const Weight& w : kWeights) {
        if (u < w.p) return w.kind;
        u -= w.p;
    }
    return NoiseKind::Clean;
}

// startIndex marks the byte where the receiver should open the true payload. It is -1 when no byte
// in the output should.
std::vector<uint8_t> CLineNoise::Build(NoiseKind kind, const Payload& p, int& startIndex) {
    std::vector<uint8_t> out;
    startIndex = -1;
    auto frame = [&] {
        startIndex = static_cast<int>(out.size());
        out.push_back(kSimFrameStart);
        out.insert(out.end(), p.begin(), p.end());
        out.push_back(kSimFrameEnd);
    };
    switch (kind) {
        case NoiseKind::Clean:
            frame();
            break;
        // There is no start byte at all, so startIndex stays -1.
        case NoiseKind::LostStart:
            out.assign(p.begin(), p.end());
            out.push_back(kSimFrameEnd);
            break;
        case NoiseKind::LostEnd:
            frame();
            out.pop_back();
            break;
        case NoiseKind::DoubledStart:
            out.push_back(kSimFrameStart);
            frame();
            // The receiver opens its frame on the first FA, which no
            // payload is meant for: the stray one.
            startIndex = -1;
            break;
        case NoiseKind::StrayEndFirst:
            out.push_back(kSimFrameEnd);
            frame();
            break;
        case NoiseKind::EndInside:
            frame();
            // The offset of 1 skips the start byte, so the end byte replaces a payload byte.
            out[1 + m_rng.Between(0, 8)] = kSimFrameEnd;
            break;
        case NoiseKind::Garbage: {
            const uint32_t n = m_rng.Between(1, 24);
            // Each garbage byte is the top byte of a 64-bit draw. It may itself be a start or end
            // byte, and the trial in Send is there to catch any false frame that results.
            for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(m_rng.Next() >> 56));
            frame();
            break;
        }
        case NoiseKind::CutShort:
            frame();
            // Resizing keeps the start byte and drops the end byte, so the frame stops partway
            // through.
            out.resize(1 + m_rng.Between(0, 8));  // FA and 0..8 payload bytes
            break;
        case NoiseKind::LostByte:
            frame();
            out.erase(out.begin() + 1 + m_rng.Between(0, 8));
            break;
        case NoiseKind::ExtraByte: {
            frame();
            uint8_t extra;
            // An extra end byte would close the frame early, so it is drawn again. Any other
            // value, a start byte included, is kept.
            do {
                extra = static_cast<uint8_t>(m_rng.Next() >> 56);
            } while (extra == kSimFrameEnd);
            out.insert(out.begin() + 1 + m_rng.Between(0, 9), extra);
            break;
        }
    }
    return out;
}

LineBytes CLineNoise::Send(const Payload& payload) {
    LineBytes line;
    line.startsHunting = m_model.Hunting();
    line.kind = m_noisy ? Pick() : NoiseKind::Clean;

    int start = -1;
    line.bytes = Build(line.kind, payload, start);
    if (line.kind != NoiseKind::Clean) {
        // The trial runs on a copy, so the real model is stepped only once, with the final bytes.
        CReceiverModel trial = m_model;
        for (size_t i = 0; i < line.bytes.size(); ++i) {
            trial.Step(line.bytes[i], static_cast<int>(i) == start ? std::optional(payload)
                                                                  : std::nullopt);
        }
        if (trial.FalseFrames() != m_model.FalseFrames()) {
            // A clean frame can never complete a false frame: its end byte
            // comes 10 or more bytes after any earlier start byte, and after
            // its own start byte exactly 9 true payload bytes.
            line.kind = NoiseKind::Clean;
            line.bytes = Build(line.kind, payload, start);
        }
    }

    const uint64_t droppedBefore = m_model.Dropped();
    // Clearing the accepted frames and taking the difference of the dropped count make both
    // figures describe this send alone.
    m_model.ClearAccepted();
    for (size_t i = 0; i < line.bytes.size(); ++i) {
        m_model.Step(line.bytes[i],
                     static_cast<int>(i) == start ? std::optional(payload) : std::nullopt);
    }
    line.accepted = m_model.Accepted();
    line.dropped = static_cast<uint32_t>(m_model.Dropped() - droppedBefore);
    return line;
}

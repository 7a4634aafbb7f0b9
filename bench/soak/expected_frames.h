#pragma once
// The frames the monitor should decode next, in order: the line writer adds
// each frame the simulator's receiver model accepts just before the write
// that completes it goes out, the checker takes them off as the window
// decodes them. Only frames in flight are held (a few dozen at the line
// rate), so an hour-long run keeps no history.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "frame_encoder.h"

class CExpectedFrames {
  public:
    enum class Verdict : uint8_t {
        Matched,     // the next expected frame, or one after frames that never came
        Wrong,       // no expected frame nearby has this payload
        Unexpected,  // nothing was expected at all
    };

    struct Outcome {
        Verdict verdict = Verdict::Matched;
        uint64_t skipped = 0;  // expected frames passed over (lost) to match it
        Payload expected{};    // Wrong: the frame that should have come
    };

    // Writer thread.
    void Push(std::span<const Payload> frames);

    // Checker (the window's thread): one decoded payload.
    Outcome Take(const Payload& decoded);

    // Expected frames not decoded yet: in flight, or lost if the run is over.
    size_t Pending() const;
    // Frames dropped from the front because the window fell so far behind
    // that the window would otherwise grow without bound.
    uint64_t Overflowed() const;
    uint64_t Pushed() const;

    // How far past a missing frame a decoded one is looked for, and how many
    // frames may wait before the oldest are counted lost (ten seconds of
    // frames at the line rate).
    static constexpr size_t kResyncWindow = 1024;
    static constexpr size_t kMaxPending = 4096;

  private:
    mutable std::mutex m_mutex;  // the writer pushes while the window's thread takes
    std::deque<Payload> m_frames;
    uint64_t m_overflowed = 0;
    uint64_t m_pushed = 0;
};

/*
 * Plays a simulated scenario through the monitor's own ring, framer, decoder and watchdog, and
 * records what the monitor would show. Play pulls slots from CSimStream and queues their bytes,
 * stamping each byte with its slot's time. Every 0.1 s of simulated time it writes the queue to
 * the ring in random batches of 1 to 1024 bytes, decodes each completed frame, and ticks the
 * watchdog. Playback keeps every slot, so Expected and Intended can be rebuilt later to compare
 * with the decoded frames.
 */
#include "sim_harness.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "monitor/data_path.h"
#include "monitor/watchdog.h"
#include "rng.h"

// Concatenates each slot's accepted payloads in slot order, which is the sequence the framer
// should produce.
std::vector<Payload> Playback::Expected() const {
    std::vector<Payload> out;
    for (const Slot& s : slots) out.insert(out.end(), s.line.accepted.begin(), s.line.accepted.end());
    return out;
}

// Gathers only Frame slots' payloads, which are what the module meant to send.
std::vector<Payload> Playback::Intended() const {
    std::vector<Payload> out;
    for (const Slot& s : slots) {
        if (s.kind == SlotKind::Frame) out.push_back(s.payload);
    }
    return out;
}

SimSettings ScenarioSettings(const char* name, uint64_t seed) {
    SimSettings s;
    s.scenario = FindScenario(name);
    s.seed = seed;
    return s;
}

// Empty text is not a number, nor is text containing spaces or dashes, such as "   " or "---".
bool IsNumber(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

Playback Play(const SimSettings& settings, double seconds, uint64_t batchSeed) {
    Playback pb;
    CSimStream stream(settings);
    CRng batches(batchSeed);

    // The ring and framer are large; keep them off the stack.
    auto ring = std::make_unique<CStreamRing>();
    CFramer framer;
    DecoderCounters counters;
    Watchdog watchdog;

    std::vector<uint8_t> pending;
    std::vector<double> pendingTimes;
    std::vector<double> byteTimes;  // every byte written to the ring, in order
    uint64_t written = 0;

    auto deliver = [&] {
        size_t at = 0;
        // The loop runs only when bytes are queued.
        while (at < pending.size()) {
            const size_t n = std::min<size_t>(pending.size() - at, batches.Between(1, 1024));
            uint8_t bBeatSeen = 0;
            for (size_t i = 0; i < n; ++i) {
                ring->WriteStreamByte(pending[at + i]);
                byteTimes.push_back(pendingTimes[at + i]);
            }
            written += n;
            DrainStreamRing(*ring, framer, [&](const uint8_t* payload) {
                DecodedFrame f;
                // The index written − pending − 1 is the byte that completed the frame. For
                // example, with 100 bytes written and 3 still pending, byte 96 gives the time.
                f.time = byteTimes[written - ring->m_nStreamPending - 1];
                std::copy_n(payload, 9, f.payload.begin());
                f.reading = DecodeFrame(payload, counters, bBeatSeen);
                f.heartRate = f.reading.heartRate.Text();
                f.spo2 = f.reading.spo2.Text();
                pb.frames.push_back(f);
            });
            // The idle count resets only after bytes arrive. Ticks with an empty queue therefore
            // let the watchdog report Err during silences.
            watchdog.ResetIdle();
            at += n;
        }
        pending.clear();
        pendingTimes.clear();
    };

    double nextTick = 0.1;
    for (;;) {
        Slot slot = stream.Next();
        // The first slot at or past the end time is discarded unplayed.
        if (slot.time >= seconds) break;
        // One slot can pass several ticks after a long silence, and each tick still delivers and
        // checks the watchdog.
        while (slot.time >= nextTick) {
            deliver();
            if (watchdog.Tick(true) == LinkReport::Err) pb.errTimes.push_back(nextTick);
            nextTick += 0.1;
        }
        pending.insert(pending.end(), slot.line.bytes.begin(), slot.line.bytes.end());
        pendingTimes.insert(pendingTimes.end(), slot.line.bytes.size(), slot.time);
        pb.bytes += slot.line.bytes.size();
        pb.slots.push_back(std::move(slot));
    }
    // Flushes bytes queued since the last tick.
    deliver();
    pb.framesCompleted = framer.FramesCompleted();
    pb.framesDropped = framer.FramesDropped();
    return pb;
}

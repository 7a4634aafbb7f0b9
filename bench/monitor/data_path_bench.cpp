// Frames per second through the stream ring, the framer and the decoder, fed
// in link-sized batches exactly as the window's batch handler does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "monitor/batch_decoder.h"
#include "monitor/data_path.h"
#include "monitor/decoder.h"

namespace {

// The 1 MiB streams split into 1024 full batches, and any bytes past 1 MiB form a short last
// batch, which the end computation clips.
constexpr size_t kBatch = 1024;

// Mostly good frames with varied readings and status bits, some noise
// between them, and now and then a frame that lost its end byte.
std::vector<uint8_t> RealisticStream(size_t bytes) {
    // A fixed seed, so every benchmark and every run sees the same bytes.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> anyByte(0, 255);
    const uint8_t statuses[] = {0x03, 0x43, 0x13, 0x23, 0x01, 0x00, 0x53};
    std::vector<uint8_t> s;
    s.reserve(bytes + 32);
    // Each pass writes 0xFA, eight bytes of two random decimal digits, a status byte from the
    // table, and in 97 passes of 100 a closing 0xFB. In 10 of 100, zero to five noise bytes
    // follow. Size is checked only between passes, so the stream can end up to 15 bytes past the
    // target, inside the 32 reserved.
    while (s.size() < bytes) {
        auto bcd = [&] { return static_cast<uint8_t>(digit(rng) << 4 | digit(rng)); };
        s.push_back(0xFA);
        for (int k = 0; k < 8; ++k) s.push_back(bcd());
        s.push_back(statuses[pct(rng) % 7]);
        if (pct(rng) >= 3) s.push_back(0xFB);
        if (pct(rng) < 10) {
            for (int k = pct(rng) % 6; k > 0; --k) s.push_back(static_cast<uint8_t>(anyByte(rng)));
        }
    }
    return s;
}

void BM_FramerAndDecoder(benchmark::State& state) {
    const std::vector<uint8_t> stream = RealisticStream(1 << 20);
    // The ring, framer and counters outlive each batch and iteration, as they would on a live
    // link.
    CStreamRing ring;
    CFramer framer;
    DecoderCounters counters;
    uint64_t frames = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kBatch) {
            const size_t end = pos + kBatch < stream.size() ? pos + kBatch : stream.size();
            ring.WriteStreamBytes(&stream[pos], end - pos);
            // Reset before each batch, so the flag DecodeFrame sets covers that batch only.
            uint8_t bBeatSeen = 0;
            DrainStreamRing(ring, framer, [&](const uint8_t* payload) {
                FrameReading r = DecodeFrame(payload, counters, bBeatSeen);
                // Every field is used by the window; make sure all are computed.
                benchmark::DoNotOptimize(r);
                ++frames;
            });
        }
    }
    // kIsRate divides the frame count by the elapsed time, giving frames a second;
    // SetBytesProcessed likewise yields bytes a second.
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FramerAndDecoder)->Unit(benchmark::kMillisecond);

// The same through the batch decoder, the one call the window,
// oxidesk-decode and the session reader make per batch.
void BM_BatchDecoder(benchmark::State& state) {
    const std::vector<uint8_t> stream = RealisticStream(1 << 20);
    // One decoder for the whole run, so FramesDecoded is the total over all iterations, matching
    // the running frame counts of the other benchmarks.
    auto decoder = std::make_unique<CBatchDecoder>();
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kBatch) {
            const size_t end = pos + kBatch < stream.size() ? pos + kBatch : stream.size();
            // Both the returned value and each reading go through DoNotOptimize, so the compiler
            // cannot drop the work that produces them.
            const uint8_t beat = decoder->Decode(&stream[pos], end - pos, [](const FrameReading& r) {
                benchmark::DoNotOptimize(r);
            });
            benchmark::DoNotOptimize(beat);
        }
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(decoder->FramesDecoded()),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_BatchDecoder)->Unit(benchmark::kMillisecond);

// The same with the batch appended one byte at a time, the way the window
// moves bytes out of the link ring.
void BM_FramerAndDecoderByteWrites(benchmark::State& state) {
    const std::vector<uint8_t> stream = RealisticStream(1 << 20);
    CStreamRing ring;
    CFramer framer;
    DecoderCounters counters;
    uint64_t frames = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kBatch) {
            const size_t end = pos + kBatch < stream.size() ? pos + kBatch : stream.size();
            // The only change from the first benchmark, so the difference between the two is the
            // cost of per-byte writes.
            for (size_t i = pos; i < end; ++i) ring.WriteStreamByte(stream[i]);
            uint8_t bBeatSeen = 0;
            DrainStreamRing(ring, framer, [&](const uint8_t* payload) {
                FrameReading r = DecodeFrame(payload, counters, bBeatSeen);
                benchmark::DoNotOptimize(r);
                ++frames;
            });
        }
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FramerAndDecoderByteWrites)->Unit(benchmark::kMillisecond);

// The two halves on their own, to see where the time goes.
void BM_RingAndFramerOnly(benchmark::State& state) {
    const std::vector<uint8_t> stream = RealisticStream(1 << 20);
    CStreamRing ring;
    CFramer framer;
    uint64_t frames = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kBatch) {
            const size_t end = pos + kBatch < stream.size() ? pos + kBatch : stream.size();
            ring.WriteStreamBytes(&stream[pos], end - pos);
            // Frames are only counted here, so this shows the ring and framer without decoding.
            DrainStreamRing(ring, framer, [&](const uint8_t*) { ++frames; });
        }
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_RingAndFramerOnly)->Unit(benchmark::kMillisecond);

void BM_DecoderOnly(benchmark::State& state) {
    // A smaller stream is framed once, before timing, so the loop times DecodeFrame alone over a
    // flat array of 9-byte payloads.
    const std::vector<uint8_t> stream = RealisticStream(1 << 16);
    std::vector<uint8_t> payloads;
    CFramer framer;
    for (uint8_t b : stream) {
        // Step returns true when a frame completes; its nine payload bytes are then appended to
        // the flat buffer.
        if (framer.Step(b)) payloads.insert(payloads.end(), framer.Payload(), framer.Payload() + 9);
    }
    DecoderCounters counters;
    uint64_t frames = 0;
    for (auto _ : state) {
        uint8_t bBeatSeen = 0;
        for (size_t i = 0; i < payloads.size(); i += 9) {
            FrameReading r = DecodeFrame(&payloads[i], counters, bBeatSeen);
            benchmark::DoNotOptimize(r);
        }
        // Counted per iteration. No bytes figure is set, since the input here is payloads, not
        // stream bytes.
        frames += payloads.size() / 9;
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecoderOnly);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();

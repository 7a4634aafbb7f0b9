#pragma once
// One headless decoding run: the monitor's stream ring, framer and decoder
// over a byte stream, one compact JSON line per decoded frame, and the counts
// for the closing summary. The session does no input of its own; whoever
// reads the bytes (a file, standard input, the link's batch handler) hands
// them to Feed() as they arrive. It is not thread-safe: one thread at a time
// feeds it, and the summary is read only after the feeding has ended.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "monitor/decoder.h"
#include "monitor/framer.h"
#include "monitor/stream_ring.h"

class DecodeSession {
  public:
    // The largest batch the window's handler ever moves at once (the link
    // ring's size). The stream ring has no room test, so a batch must be
    // drained before the next one is appended.
    static constexpr size_t kMaxBatch = 1024;

    // frames receives one JSON line per decoded frame, flushed per line, or
    // nothing when it is null (summary only).
    explicit DecodeSession(std::FILE* frames);
    ~DecodeSession();
    DecodeSession(const DecodeSession&) = delete;
    DecodeSession& operator=(const DecodeSession&) = delete;

    // Copies every byte fed from now on, unchanged, to path (truncating it).
    // On failure returns false with the reason in error.
    bool OpenRawOut(const std::string& path, std::string& error);

    // Ends the run at the limit-th decoded frame (0: no limit): no later
    // frame is decoded or printed, and Feed() ignores every later batch.
    // Bytes after that frame in the same batch still count and are captured,
    // so a capture holds whole batches.
    void SetFrameLimit(uint64_t limit) { m_nFrameLimit = limit; }
    // The frame limit has been reached.
    bool Done() const { return m_nFrameLimit != 0 && FramesDecoded() >= m_nFrameLimit; }

    // Takes one batch as it arrived. A batch above kMaxBatch is cut into
    // kMaxBatch pieces, each drained before the next. Returns false once an
    // output has failed; Error() then says why and nothing more is written.
    bool Feed(const uint8_t* data, size_t size);

    // Flushes and closes the raw copy. Returns false if any output failed.
    bool Finish();

    const std::string& Error() const { return m_error; }

    uint64_t BytesRead() const { return m_nBytesRead; }
    uint64_t FramesDecoded() const { return m_framer.FramesCompleted(); }
    uint64_t FramesDropped() const { return m_framer.FramesDropped(); }

    // "oxidesk-decode: 14 bytes read, 1 frames decoded, 0 frames dropped"
    std::string Summary() const;

  private:
    void FeedBatch(const uint8_t* data, size_t size);
    void EmitFrame(const FrameReading& reading);
    void Fail(std::string what, int err);

    std::FILE* m_frames;
    std::FILE* m_rawOut = nullptr;
    std::string m_rawOutPath;
    std::string m_error;

    // The ring is 40 kB; keeping it in the session keeps it off the stack.
    CStreamRing m_ring;
    CFramer m_framer;
    DecoderCounters m_counters;  // zero for each run, like program start
    uint64_t m_nBytesRead = 0;
    uint64_t m_nFrameLimit = 0;
};

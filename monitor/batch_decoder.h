#pragma once
// One batch of received bytes through the stream ring, the framer and the
// decoder: the step the window's batch handler, oxidesk-decode and a capture
// read back all take, so that they frame and decode alike. Only this file
// and data_path.h know the ring's insides.
#include <cstddef>
#include <cstdint>

#include "data_path.h"
#include "decoder.h"
#include "framer.h"
#include "stream_ring.h"

class CBatchDecoder {
  public:
    // The largest batch the link hands over at once (its ring's size). The
    // stream ring has no room test: a batch is drained before the next one
    // is appended, so no more than this is ever pending.
    static constexpr size_t kMaxBatch = 1024;
    // The most frames one batch can complete: one whose start came with an
    // earlier batch, then one per 11 bytes.
    static constexpr size_t kMaxFramesPerBatch = 1 + (kMaxBatch - 1) / (kPayloadSize + 2);

    // Decoder counters of its own, zero like program start (a tool's run).
    CBatchDecoder() : m_pCounters(&m_ownCounters) {}
    // The window's counters live for the whole program, across windows.
    explicit CBatchDecoder(DecoderCounters& counters) : m_pCounters(&counters) {}
    CBatchDecoder(const CBatchDecoder&) = delete;
    CBatchDecoder& operator=(const CBatchDecoder&) = delete;

    // Decodes data[0..size), size at most kMaxBatch, handing each decoded
    // frame to onFrame(const FrameReading&) before the next byte is framed.
    // Returns the batch's beat flag (kMarker when any of its frames carried
    // a beat): the window beeps once per batch, however many beats it held.
    //
    // frameLimit (0: none) stops the framing right after the frame that
    // brings FramesCompleted() to it; the rest of the batch stays unframed,
    // so no frame past the limit is completed or dropped.
    template <class OnFrame>
    uint8_t Decode(const uint8_t* data, size_t size, OnFrame&& onFrame, uint64_t frameLimit = 0) {
        m_ring.WriteStreamBytes(data, size);
        m_nBytesTaken += size;
        uint8_t bBeatSeen = 0;
        const auto decode = [&](const uint8_t* payload) {
            const FrameReading reading = DecodeFrame(payload, *m_pCounters, bBeatSeen);
            onFrame(reading);
        };
        if (frameLimit == 0) {
            DrainStreamRing(m_ring, m_framer, decode);
            return bBeatSeen;
        }
        while (m_ring.m_nStreamPending != 0 && m_framer.FramesCompleted() < frameLimit) {
            if (m_framer.Step(m_ring.ReadStreamByte())) decode(m_framer.Payload());
        }
        // What the limit left unframed is never framed: the next batch
        // starts on an empty ring.
        m_ring.Reset();
        return bBeatSeen;
    }

    // Window initialisation: empty ring, framer hunting. The decoder's
    // counters and the framer's diagnostics keep running.
    void Reset() {
        m_ring.Reset();
        m_framer.Reset();
    }

    uint64_t FramesDecoded() const { return m_framer.FramesCompleted(); }
    uint64_t FramesDropped() const { return m_framer.FramesDropped(); }
    // Every byte handed to Decode, for watching a delivery arrive.
    uint64_t BytesTaken() const { return m_nBytesTaken; }
    // Bytes appended and not yet framed: 0 between batches.
    uint32_t BytesPending() const { return m_ring.m_nStreamPending; }

    // The framer's state, for tests that set up a frame cut across batches.
    CFramer& Framer() { return m_framer; }
    const CFramer& Framer() const { return m_framer; }

  private:
    DecoderCounters m_ownCounters;
    DecoderCounters* m_pCounters;
    CFramer m_framer;
    uint64_t m_nBytesTaken = 0;
    // 40 kB: an owner keeps it off the stack.
    CStreamRing m_ring;
};

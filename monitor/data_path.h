#pragma once
// The frame loop shared by the window and the tools: every pending byte of
// the stream ring goes through the framer, and each complete frame is handed
// to onFrame(payload) before the next byte is taken.
#include "framer.h"
#include "stream_ring.h"

// Byte for byte the same as
//     while (ring.m_nStreamPending != 0)
//         if (framer.Step(ring.ReadStreamByte())) onFrame(framer.Payload());
// and the ring's positions and pending count are exact whenever onFrame runs.
// It only takes the bytes a contiguous run at a time.
template <class OnFrame>
void DrainStreamRing(CStreamRing& ring, CFramer& framer, OnFrame&& onFrame) {
    while (ring.m_nStreamPending != 0) {
        const uint32_t read = ring.m_nStreamRead % CStreamRing::kSize;
        uint32_t run = CStreamRing::kSize - read;
        if (run > ring.m_nStreamPending) run = ring.m_nStreamPending;
        bool complete = false;
        const auto taken = static_cast<uint32_t>(
            framer.StepUntilFrame(ring.m_byStreamBuf.data() + read, run, complete));
        ring.m_nStreamRead = read + taken;
        ring.m_nStreamPending -= taken;
        if (complete) onFrame(framer.Payload());
    }
}

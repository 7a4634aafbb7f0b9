#pragma once
// The frame loop shared by the window and the tools: every pending byte of
// the stream ring goes through the framer, and each complete frame is handed
// to onFrame(payload) before the next byte is taken.
#include "framer.h"
#include "stream_ring.h"

template <class OnFrame>
void DrainStreamRing(CStreamRing& ring, CFramer& framer, OnFrame&& onFrame) {
    while (ring.m_nStreamPending != 0) {
        if (framer.Step(ring.ReadStreamByte())) onFrame(framer.Payload());
    }
}

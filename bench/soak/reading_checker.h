#pragma once
// Checks every data message the window handles against the simulator.
//
// Just before the window handles a message, the reader thread is blocked in
// its delivery and the link ring holds exactly the batch the handler is
// about to drain: the checker reads those bytes (without taking them) and
// cuts them into frames with the simulator's own receiver model, an
// implementation independent of the window's framer. Each frame's payload
// must be the next frame the simulator meant a receiver to accept.
//
// Just after the handler returns, the window must show what a reference
// data path (DecodeFrame with counters of its own, the chart geometry and a
// chart surface of its own) makes of the same frames: the framer counted the
// same frames and drops, the figures, status, wave gain, activity arrows,
// beat mark and signal bar are the last frame's, the labels show them, the
// hold and arrow counters and the chart position agree. The chart pixels
// (every frame's wave leaves its column there) are compared on request.
//
// Runs on the window's thread only; keeps a batch and a few counters.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "chart_surface.h"
#include "expected_frames.h"
#include "monitor/chart_step.h"
#include "monitor/decoder.h"
#include "receiver_model.h"

class CMonitorDlg;

class CReadingChecker {
  public:
    CReadingChecker(CMonitorDlg& dlg, CExpectedFrames& expected);

    void BeforeDelivery();
    void AfterDelivery();
    // Compares the window's chart pixels with the reference's; false when
    // they differ.
    bool CompareChart();

    // Proof that the checks bite: every n-th message has one byte of its
    // last complete frame altered in the link ring (the wave's high digit,
    // which stays a valid digit), in turn before the checker reads the batch
    // (a reading the module never sent comes down the line) and after it (the
    // window shows something else than the line carried). 0: never.
    void CorruptEvery(uint64_t n) { m_nCorruptEvery = n; }
    uint64_t m_nCorrupted = 0;

    // Frames the window's framer completed and dropped since the checker began.
    uint64_t FramesDecoded() const;
    uint64_t FramesDropped() const;

    // Problems found; any of them fails the run.
    uint64_t WrongReadings() const {
        return m_nWrongFrames + m_nUnexpectedFrames + m_nDisplayMismatches +
               m_nFramingDisagreements + m_nChartMismatches;
    }

    uint64_t m_nMessages = 0;              // data messages handled
    uint64_t m_nFramesChecked = 0;         // payloads compared with the simulator's
    uint64_t m_nFramesSkipped = 0;         // expected frames that never came (lost)
    uint64_t m_nWrongFrames = 0;           // a payload the simulator did not send there
    uint64_t m_nUnexpectedFrames = 0;      // a payload when none was expected
    uint64_t m_nDisplayMismatches = 0;     // messages after which the window showed otherwise
    uint64_t m_nFramingDisagreements = 0;  // messages whose frame or drop count differed
    uint64_t m_nChartComparisons = 0;
    uint64_t m_nChartMismatches = 0;
    uint64_t m_nReferenceDrops = 0;  // frames the reference framer dropped
    int64_t m_nCheckCpuNs = 0;       // the checker's own time on the window's thread

  private:
    void CheckDisplay(bool anyFrame, bool beatSeen);
    // The ring position of the bytes the handler will drain, in order.
    template <class Visit>
    void ForEachBatchByte(Visit&& visit) const;
    void CorruptLastFrame();
    void Complain(const std::string& text);

    CMonitorDlg& m_dlg;
    CExpectedFrames& m_expected;

    CReceiverModel m_framer;     // the reference framer
    DecoderCounters m_counters;  // the reference decoder's
    ChartState m_chart;
    CChartSurface m_surface;
    FrameReading m_last;  // the reference reading of the last frame
    bool m_bHaveLast = false;

    std::vector<uint8_t> m_batch;  // the bytes of the message being handled
    uint64_t m_nRefDropsBefore = 0;
    uint64_t m_nCompletedAtStart = 0;
    uint64_t m_nDroppedAtStart = 0;
    uint64_t m_nCompletedBefore = 0;
    uint64_t m_nDroppedBefore = 0;
    int64_t m_nCpuMark = 0;
    uint32_t m_nComplaints = 0;
    uint64_t m_nCorruptEvery = 0;
};

#pragma once
// The module's end of the line for a whole shift: the simulator's stream,
// scenario after scenario, written on time into the pseudo-terminal the
// window reads, at the line rate (38400 baud, 3840 bytes a second) and in
// the pieces a USB serial adapter delivers.
//
// Scenarios take turns in segments. A new segment starts only where the
// simulator's receiver model is hunting for a start byte, so no frame is
// ever put together from the tail of one scenario and the head of the next.
//
// Every frame the receiver model accepts is handed to the expected-frame
// window before the write that completes it, so the checker always finds it
// there. A frame can end inside a later slot than the one that carried its
// start (a lost end byte, then a stray one), so the writer runs a receiver
// model over the bytes it writes to know which write completes each frame;
// the frames themselves are the ones the simulator meant to be accepted, in
// order. The writer keeps only the slots whose bytes are not all written.
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "expected_frames.h"
#include "receiver_model.h"
#include "scenario.h"

struct SoakPlan {
    double seconds = 3600.0;
    std::vector<const ScenarioInfo*> cycle;  // the scenarios, in turn
    double segmentSeconds = 300.0;           // each turn
    uint64_t seed = 1;
};

// Frame slots a second that fill the line without outrunning it. A clean
// frame is 11 bytes; a noisy line adds garbage and removes bytes, on average
// a little more than it removes, so its slots are slowed to that average plus
// half a percent. The slots of one scenario thus never fall further and
// further behind their schedule, however long the run.
double SlotRateAtLineRate(const ScenarioInfo& scenario, uint64_t seed);

class CLineWriter {
  public:
    CLineWriter(int fd, const SoakPlan& plan, CExpectedFrames& expected);

    // The writer thread's body. Ends after plan.seconds of stream, on
    // RequestStop, or when the window stops reading (the line stays full
    // for kStallSeconds).
    void Run();
    void RequestStop() { m_stop = true; }

    static constexpr int kStallSeconds = 5;

    // Read from any thread while it runs.
    std::atomic<uint64_t> m_framesSent{0};      // slots whose bytes all went out
    std::atomic<uint64_t> m_framesExpected{0};  // of those, frames a receiver accepts
    std::atomic<uint64_t> m_dropsPredicted{0};  // frames a receiver drops on the bytes written
    std::atomic<uint64_t> m_bytesWritten{0};
    std::atomic<int64_t> m_maxLateNs{0};  // latest a write began after it was due
    std::atomic<uint32_t> m_segments{0};  // scenario turns begun
    std::atomic<int> m_scenarioNow{-1};   // index into plan.cycle of the slots being added
    std::atomic<uint64_t> m_modelDisagreements{
        0};                           // written bytes framed unlike the simulator said
    std::atomic<bool> m_done{false};  // set last; Error() is final then

    const std::string& Error() const { return m_error; }  // after m_done
    // How late writes began, by whole milliseconds: the p-th quantile. Only
    // once the thread running Run has been joined.
    uint32_t LateQuantileMs(double p) const;
    double SlotRate(size_t cycleIndex) const { return m_rates[cycleIndex]; }

  private:
    struct PendingSlot {
        uint64_t seq;
        size_t remaining;  // bytes not yet written
    };

    bool WriteAll(const std::vector<uint8_t>& bytes);

    int m_fd;
    SoakPlan m_plan;
    CExpectedFrames& m_expected;
    std::vector<double> m_rates;  // slot rate of each scenario in the cycle
    std::deque<PendingSlot> m_pending;
    std::deque<Payload> m_acceptedAhead;  // accepted frames of added slots, not yet completed
    CReceiverModel m_lineModel;           // over the bytes written so far
    std::atomic<bool> m_stop{false};
    std::string m_error;
    std::array<uint64_t, 1001> m_lateMs{};  // the last bucket: a second or later
};

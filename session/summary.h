#pragma once
// Sums a session up from its records, in the order they were written. The
// writer uses it for the closing summary line; a reader uses it to rebuild
// the summary of a stream that was cut short (a recording killed mid-run).
#include <cstdint>
#include <optional>

#include "record.h"

namespace session {

// A frame's bytes on the wire: start, nine payload bytes, end.
inline constexpr double kFrameBytes = 11;

// The drop rate: frames the framer dropped per frame's worth (11 bytes) of
// the bytes received, in percent. 0 when nothing was received.
double DropRatePercent(uint64_t dropped, uint64_t bytes);

class SummaryBuilder {
  public:
    void Add(const FrameRecord& frame);
    void Add(const EventRecord& event);
    // Bytes received from the device (the drop rate's denominator).
    void AddBytes(uint64_t count) { m_summary.bytes += count; }

    // The summary of everything added, for a session that ended at tEnd.
    // A hang-up still open at tEnd counts up to tEnd and marks the device lost.
    SessionSummary Finish(double tEnd) const;

  private:
    SessionSummary m_summary;
    std::optional<double> m_lastFrameT;
    int m_lastStatus = -1;
    StatusLookup m_statusOf;
    std::optional<double> m_hangupSince;
};

}  // namespace session

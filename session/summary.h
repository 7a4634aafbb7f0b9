#pragma once
// Sums a session up from its records, in the order they were written. The
// writer uses it for the closing summary line; a reader uses it to rebuild
// the summary of a stream that was cut short (a recording killed mid-run).
#include <cstdint>
#include <optional>

#include "record.h"

namespace session {

// The drop rate: frames the framer dropped over the frames expected
// (decoded and dropped), in percent: never above 100, 0 when there were
// none. Bytes are no measure of it: a line of nothing but start and end
// bytes drops a frame every two.
double DropRatePercent(uint64_t dropped, uint64_t decoded);

class SummaryBuilder {
  public:
    void Add(const FrameRecord& frame);
    void Add(const EventRecord& event);
    // Bytes received from the device (the drop rate's denominator).
    void AddBytes(uint64_t count) { m_summary.bytes += count; }
    void AddPartialAtOpen(uint64_t count) { m_summary.partialAtOpen += count; }

    // The summary of everything added, for a session that ended at tEnd.
    // A hang-up still open at tEnd counts up to tEnd and marks the device lost.
    SessionSummary Finish(double tEnd) const;

  private:
    SessionSummary m_summary;
    std::optional<double> m_lastFrameT;
    int m_lastStatus = -1;
    StatusLookup m_statusOf;
    std::optional<double> m_hangupSince;
    // The port was closed while its device was gone: the session ended (or
    // stood) without its device until a later OPEN.
    bool m_lostAtClose = false;
};

}  // namespace session

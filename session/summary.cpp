#include "summary.h"

#include <algorithm>

namespace session {

double DropRatePercent(uint64_t dropped, uint64_t decoded) {
    if (dropped == 0) return 0.0;
    return 100.0 * static_cast<double>(dropped) /
           (static_cast<double>(dropped) + static_cast<double>(decoded));
}

void FigureStats::Add(uint32_t value) {
    if (count == 0) {
        min = max = value;
    } else {
        min = std::min(min, value);
        max = std::max(max, value);
    }
    ++count;
    sum += value;
}

void SummaryBuilder::Add(const FrameRecord& frame) {
    const FrameReading& r = frame.reading;
    ++m_summary.frames;
    // A status lasts from its frame to the next one; a gap longer than a
    // silence is the link's time, not the module's.
    if (m_lastFrameT && m_lastStatus >= 0) {
        const double gap = frame.t - *m_lastFrameT;
        if (gap > 0 && gap <= kSilenceSeconds) m_summary.statusSeconds[m_lastStatus] += gap;
    }
    m_lastFrameT = frame.t;
    m_lastStatus = m_statusOf(r.status);
    if (r.heartRate.kind == Figure::Kind::Value) m_summary.hr.Add(r.heartRate.value);
    if (r.spo2.kind == Figure::Kind::Value) m_summary.spo2.Add(r.spo2.value);
}

void SummaryBuilder::Add(const EventRecord& event) {
    switch (event.kind) {
        case EventKind::Silence:
            ++m_summary.silences;
            m_summary.silenceSeconds += event.seconds;
            break;
        case EventKind::Dropped:
            m_summary.dropped += event.frames;
            break;
        case EventKind::HangUp:
            if (!m_hangupSince) {
                ++m_summary.hangups;
                m_hangupSince = event.t;
            }
            break;
        case EventKind::Reopened:
        case EventKind::Opened:
        case EventKind::Closed:
            if (m_hangupSince) {
                m_summary.hangupSeconds += std::max(0.0, event.t - *m_hangupSince);
                m_hangupSince.reset();
                // Closing the port does not bring the device back: a run
                // that ends with "hangup" then "closed" lost its device.
                m_lostAtClose = event.kind == EventKind::Closed;
            } else if (event.kind != EventKind::Closed) {
                m_lostAtClose = false;
            }
            // A frame after a reopen does not extend a status across the gap.
            m_lastFrameT.reset();
            break;
    }
}

SessionSummary SummaryBuilder::Finish(double tEnd) const {
    SessionSummary s = m_summary;
    s.t = tEnd;
    if (m_hangupSince) {
        s.hangupSeconds += std::max(0.0, tEnd - *m_hangupSince);
        s.deviceLost = true;
    }
    if (m_lostAtClose) s.deviceLost = true;
    return s;
}

}  // namespace session

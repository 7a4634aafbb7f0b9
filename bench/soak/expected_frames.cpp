#include "expected_frames.h"

#include <algorithm>

void CExpectedFrames::Push(std::span<const Payload> frames) {
    if (frames.empty()) return;
    const std::lock_guard lock(m_mutex);
    m_frames.insert(m_frames.end(), frames.begin(), frames.end());
    m_pushed += frames.size();
    while (m_frames.size() > kMaxPending) {
        m_frames.pop_front();
        ++m_overflowed;
    }
}

CExpectedFrames::Outcome CExpectedFrames::Take(const Payload& decoded) {
    const std::lock_guard lock(m_mutex);
    Outcome out;
    if (m_frames.empty()) {
        out.verdict = Verdict::Unexpected;
        return out;
    }
    // Usually the very next frame. A payload can repeat (a flat stretch of
    // the wave), so after a loss the nearest later copy is taken.
    const size_t window = std::min(m_frames.size(), kResyncWindow);
    const auto first = m_frames.begin();
    const auto found = std::find(first, first + static_cast<std::ptrdiff_t>(window), decoded);
    if (found != first + static_cast<std::ptrdiff_t>(window)) {
        out.skipped = static_cast<uint64_t>(found - first);
        m_frames.erase(first, found + 1);
        return out;
    }
    // A reading nobody sent stands in for the frame that was due.
    out.verdict = Verdict::Wrong;
    out.expected = m_frames.front();
    m_frames.pop_front();
    return out;
}

size_t CExpectedFrames::Pending() const {
    const std::lock_guard lock(m_mutex);
    return m_frames.size();
}

uint64_t CExpectedFrames::Overflowed() const {
    const std::lock_guard lock(m_mutex);
    return m_overflowed;
}

uint64_t CExpectedFrames::Pushed() const {
    const std::lock_guard lock(m_mutex);
    return m_pushed;
}

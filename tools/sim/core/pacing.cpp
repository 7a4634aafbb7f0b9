#include "pacing.h"

#include <algorithm>
#include <cmath>

CPacer::CPacer(double byteNs, uint64_t seed) : m_byteNs(byteNs), m_rng(seed) {}

void CPacer::Add(int64_t nominalNs, std::span<const uint8_t> bytes, uint64_t tag) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        double t = static_cast<double>(nominalNs) + static_cast<double>(i) * m_byteNs;
        // A byte cannot start before the previous one has left the wire. The
        // comparison is made on unrounded times: rounding each pushed-back
        // byte up to whole nanoseconds would add up to a drift.
        if (m_haveBytes) t = std::max(t, m_lastByteExact + m_byteNs);
        m_haveBytes = true;
        m_lastByteExact = t;
        m_lastByteNs = std::llround(t);
        m_queue.push_back({m_lastByteNs, bytes[i], tag});
    }
}

bool CPacer::TakeWrite(int64_t horizonNs, PacedWrite& out) {
    if (m_queue.empty()) return false;
    if (m_latencyNs < 0) m_latencyNs = static_cast<int64_t>(m_rng.Between(1, 16)) * 1'000'000;

    const int64_t first = m_queue.front().timeNs;
    int64_t due = first + m_latencyNs;
    size_t count = 0;
    while (count < m_queue.size() && count < kAdapterPacket && m_queue[count].timeNs <= due) {
        ++count;
    }
    if (count == kAdapterPacket) {
        // The packet filled before the timer ran out: it goes at its last
        // byte. No byte added later can belong to it.
        due = m_queue[count - 1].timeNs;
    } else if (due >= horizonNs) {
        // Bytes still to be added may fall inside this packet.
        return false;
    }

    out.dueNs = due;
    out.bytes.assign(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    m_latencyNs = -1;
    return true;
}

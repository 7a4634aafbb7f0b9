#include "refresh_schedule.h"

#include <algorithm>

bool CRefreshSchedule::IsDue(int64_t now) const {
    return m_lastRefreshNs == 0 || now >= m_lastRefreshNs + m_periodNs;
}

void CRefreshSchedule::OnDelivery(int64_t now) {
    const int64_t since = now - m_lastDeliveryNs;
    const bool first = m_lastDeliveryNs == 0;
    m_lastDeliveryNs = now;
    // A gap of a period or more is a pause, not the stream's pace.
    if (first || since >= m_periodNs) {
        m_deliveryIntervalNs = 0;
        return;
    }
    if (m_deliveryIntervalNs == 0) {
        m_deliveryIntervalNs = since;
        m_deliveryJitterNs = since / 4;  // not yet known to be steady
        return;
    }
    const int64_t off = since - m_deliveryIntervalNs;
    m_deliveryIntervalNs += off / 8;
    m_deliveryJitterNs += ((off < 0 ? -off : off) - m_deliveryJitterNs) / 8;
}

int64_t CRefreshSchedule::ReleaseTime(int64_t now) const {
    const int64_t due = m_lastRefreshNs + m_periodNs;
    const int64_t every = m_deliveryIntervalNs;
    // Deliveries that come when they like (a USB adapter's latency timer
    // draws a new delay for every packet) cannot be waited for.
    if (every <= 0 || every >= m_periodNs || m_deliveryJitterNs > every / 8) return due;
    const int64_t from = std::max(due, now) - m_lastDeliveryNs;
    const int64_t next = m_lastDeliveryNs + (from + every - 1) / every * every;
    // Room for the repaint itself within the period.
    const int64_t latest = now + m_periodNs - m_periodNs / 16;
    return next + 2 * m_deliveryJitterNs + every / 8 <= latest ? latest : due;
}

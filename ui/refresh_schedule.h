#pragma once
// When a held screen update may go out: the arithmetic of the refresh pacer,
// on plain nanosecond times so that it can be reasoned about (and tested)
// without a window or a clock.
//
// Updates are at least a refresh period apart. A change held back waits less
// than one period. While frames stream in at a steady pace faster than the
// screen refreshes, a held update goes out at the end of the first delivery
// after the period is over: that delivery has woken the window's thread
// anyway, so the wait costs no wake-up of its own and the updates stay in
// step with the deliveries. Otherwise it goes out when the period is over.
#include <cstdint>

class CRefreshSchedule {
  public:
    explicit CRefreshSchedule(int64_t periodNs) : m_periodNs(periodNs) {}

    void SetPeriod(int64_t periodNs) { m_periodNs = periodNs; }
    int64_t Period() const { return m_periodNs; }

    // True when an update may go out now.
    bool IsDue(int64_t now) const;

    // A delivery of frames begins.
    void OnDelivery(int64_t now);

    // For a change held back at now: the latest moment its update goes
    // out (the end of a delivery after IsDue may take it sooner).
    int64_t ReleaseTime(int64_t now) const;

    // An update went out; scheduledNs is when it was due to.
    void OnRefresh(int64_t scheduledNs) { m_lastRefreshNs = scheduledNs; }

    // The deliveries' average spacing, 0 while no steady stream is seen,
    // and how far a spacing strays from it, on average.
    int64_t DeliveryInterval() const { return m_deliveryIntervalNs; }
    int64_t DeliveryJitter() const { return m_deliveryJitterNs; }

  private:
    int64_t m_periodNs;
    int64_t m_lastRefreshNs = 0;  // 0: none yet
    int64_t m_lastDeliveryNs = 0;
    int64_t m_deliveryIntervalNs = 0;
    int64_t m_deliveryJitterNs = 0;
};

#pragma once
// The link watchdog behind TIMER_LINK (100 ms): "Close" when the start-up
// phase ends with no port open, "Err" when an open port has delivered nothing.
#include <cstdint>

enum class LinkReport : uint8_t { None, Close, Err };

const char* LinkReportText(LinkReport r);  // "", "Close", "Err"

struct Watchdog {
    int32_t m_nLinkLatch = 0;      // 0 start-up phase, kMarker (0xAA) watching
    uint32_t m_nStartupTicks = 0;  // ticks counted in the start-up phase
    uint32_t m_nIdleTicks = 0;     // watching-phase ticks since the last batch or report

    // One TIMER_LINK tick; connected is the link's m_bConnected.
    LinkReport Tick(bool connected);

    // Every OPEN press, whatever it did: back to the start-up phase.
    // The idle count is deliberately left alone.
    void Rearm();

    // Every delivered batch, complete frames or not.
    void ResetIdle() { m_nIdleTicks = 0; }

    // Window initialisation.
    void Reset();
};

#include "watchdog.h"

namespace {

constexpr uint32_t kStartupTicks = 5;  // the sixth tick after entry ends the start-up phase
constexpr uint32_t kIdleTicks = 10;    // the eleventh silent tick reports
constexpr int32_t kLatchWatching = 0xAA;

}  // namespace

const char* LinkReportText(LinkReport r) {
    switch (r) {
        case LinkReport::Close:
            return "Close";
        case LinkReport::Err:
            return "Err";
        case LinkReport::None:
            break;
    }
    return "";
}

LinkReport Watchdog::Tick(bool connected) {
    if (m_nLinkLatch == 0) {
        if (m_nStartupTicks < kStartupTicks) {
            ++m_nStartupTicks;
            return LinkReport::None;
        }
        m_nLinkLatch = kLatchWatching;
        return connected ? LinkReport::Err : LinkReport::Close;
    }
    if (m_nIdleTicks < kIdleTicks) {
        ++m_nIdleTicks;
        return LinkReport::None;
    }
    // A closed port is not an error: the field keeps what it showed last.
    m_nIdleTicks = 0;
    return connected ? LinkReport::Err : LinkReport::None;
}

void Watchdog::Rearm() {
    m_nStartupTicks = 0;
    m_nLinkLatch = 0;
}

void Watchdog::Reset() {
    m_nLinkLatch = 0;
    m_nStartupTicks = 0;
    m_nIdleTicks = 0;
}

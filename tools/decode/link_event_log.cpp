#include "link_event_log.h"

#include <cstdio>

#include "live_link.h"
#include "session_recorder.h"

void LinkEventLog::OnLinkEvent(const CommLinkEvent& e) {
    // The run writes "opened" and "closed" itself, around OpenPort and
    // ClosePort: it names the device as it was asked for, where the link
    // tells it resolved, and a port whose reader never started writes none.
    if (e.kind == CommLinkEvent::Kind::Opened || e.kind == CommLinkEvent::Kind::Closed) return;
    const std::string when = session::IsoUtc(e.when);
    // A device given by path has no COM name worth showing.
    const std::string port = e.portNo == 0 ? "port" : e.portName;
    if (e.kind == CommLinkEvent::Kind::HungUp) {
        ++m_nHangUps;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strLostAt = when;
        std::fprintf(stderr, "oxidesk-decode: %s %s hung up (%s); waiting for %s\n", when.c_str(),
                     port.c_str(), e.device.c_str(), e.identity.c_str());
    } else {
        ++m_nReopens;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strLostAt.clear();
        std::fprintf(stderr, "oxidesk-decode: %s %s reopened (%s)\n", when.c_str(), port.c_str(),
                     e.device.c_str());
    }
    m_session.OnLinkEvent(SessionEventOf(e.kind), e.device);
}

std::string LinkEventLog::LostAt() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLostAt;
}

std::string LinkEventLog::SummaryTail() const {
    if (m_nHangUps == 0) return {};
    return ", " + std::to_string(m_nHangUps.load()) +
           (m_nHangUps == 1 ? " hang-up, " : " hang-ups, ") + std::to_string(m_nReopens.load()) +
           (m_nReopens == 1 ? " reopen" : " reopens");
}

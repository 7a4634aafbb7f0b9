// CComm's steps for a network port: the same OPEN, reader turn, hang-up
// and reopen as for a terminal, over a socket to a serial device server.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "comm.h"
#include "network_address.h"
#include "network_port.h"
#include "port_names.h"

namespace {

bool TraceEnabled() {
    static const bool enabled = std::getenv("OXIDESK_TRACE_LINK") != nullptr;
    return enabled;
}

}  // namespace

bool CComm::OpenNetwork(const std::string& address, std::string& why) {
    NetworkAddress parsed;
    if (!ParseNetworkAddress(address, parsed, why)) return false;
    auto port = std::make_unique<NetworkPort>(parsed, m_dwOpenBaudRate);
    const int fd = port->Resolve(why) ? port->Connect(m_hWake, why) : -1;
    if (fd < 0) {
        why = address + ": " + why;
        return false;
    }
    m_strLastNegotiation = port->Negotiated();
    if (TraceEnabled())
        std::fprintf(stderr, "link: %s %s\n", address.c_str(), m_strLastNegotiation.c_str());
    m_pNetwork = std::move(port);
    m_identity = PinAddress(address);
    m_strHeldDevice = address;
    m_hComm = fd;
    return true;
}

// ReceiveData for a socket. The Telnet framing comes out before the ring:
// the owner sees only the line's bytes, and a read that held nothing else
// delivers nothing (the watchdog must see a server that only negotiates as
// silent).
BOOL CComm::ReceiveNetworkData(uint8_t* buffer, uint32_t maxCount) {
    if (m_pOpenNotify != nullptr) m_pOpenNotify->AwaitCommData();
    m_bHungUp = false;
    const uint32_t room = std::min(maxCount, RxRoom());
    const long got = m_pNetwork->Read(m_hComm, buffer, room);
    if (got < 0) {
        m_bHungUp = errno != EAGAIN && errno != EINTR;
        m_dwRxCount = 0;
        return TRUE;
    }
    m_dwRxCount = static_cast<uint32_t>(got);
    if (TraceEnabled()) std::fprintf(stderr, "dddd=%d\n", static_cast<int>(m_dwRxCount));
    if (m_dwRxCount == 0) return TRUE;
    for (uint32_t i = 0; i < m_dwRxCount; ++i) {
        m_nRxWrite %= kRxRingSize;
        m_abRxRing[m_nRxWrite] = buffer[i];
        ++m_nRxWrite;
    }
    if (m_pOpenNotify != nullptr && m_bConnected) m_pOpenNotify->SendCommData(*this, m_nOpenPortNo);
    return TRUE;
}

// After a hang-up: the same address again, never sooner than the back-off
// allows, so a server that is down costs a few attempts a second at most.
// The wait and every step of the attempt end at once when ClosePort wakes
// the reader.
void CComm::WaitAndReconnect() {
    pollfd wake{m_hWake, POLLIN, 0};
    const int ready = ::poll(&wake, 1, m_pNetwork->NextBackoffMs());
    if (ready != 0) {
        if (ready > 0) DrainWake();
        return;
    }
    if (!m_bConnected) return;
    std::string why;
    const int fd = m_pNetwork->Connect(m_hWake, why);
    if (fd < 0) {
        if (TraceEnabled())
            std::fprintf(stderr, "link: %s: %s\n", m_strHeldDevice.c_str(), why.c_str());
        return;
    }
    m_pNetwork->ResetBackoff();
    if (TraceEnabled())
        std::fprintf(stderr, "link: %s reconnected: %s\n", m_strHeldDevice.c_str(),
                     m_pNetwork->Negotiated().c_str());
    SetPortDescriptor(fd);
    Tell(CommLinkEvent::Kind::Reopened, m_strHeldDevice);
}

/*
 * Opens the socket for a network port and carries it through connecting, negotiating and reading.
 * Connect resolves once, tries each resolved address with a non-blocking connect, sets keepalive,
 * builds a fresh rfc2217::Client and telnet::Filter, then runs Negotiate for RFC 2217 or
 * WatchForEarlyClose for raw TCP before handing the socket over. Read strips the Telnet framing
 * and sends whatever answer the client queued; SayGoodbye queues the closing request. The first
 * bytes a server sends while connecting are kept in m_strText, so that a refusal is reported in
 * the server's own words instead of as a socket error.
 */
#include "network_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// A dead peer (cable pulled, bench computer off) is noticed after about
// kKeepIdle + kKeepCount * kKeepInterval seconds of silence instead of the
// system's two hours; the monitor never writes, so keepalive is the only
// traffic that can find out.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// Caps the kept server text, so a talkative server cannot grow m_strText without bound.
constexpr size_t kMaxServerText = 200;

// Woken means the wake descriptor fired; every caller turns it into the reason "closing".
enum class Wait { Ready, Timeout, Woken, Failed };

int MsLeft(Clock::time_point deadline) {
    // Rounded up, so a deadline 0.4 ms away waits 1 ms instead of polling with 0 and spinning;
    // capped at 60 s, and 0 once the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

Wait WaitFor(int fd, short events, int wakeFd, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // A negative wakeFd polls fd alone.
        const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, MsLeft(deadline));
        if (n < 0) {
            // A signal restarts the poll with only the time still left, since MsLeft is recomputed
            // from the deadline.
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        // Waking wins over readiness: once the wake descriptor is readable the caller gives up
        // even if fd is ready too.
        if (wakeFd >= 0 && fds[1].revents != 0) return Wait::Woken;
        if (n == 0) return Wait::Timeout;
        return Wait::Ready;
    }
}

std::string ErrorText(int err) { return std::generic_category().message(err); }

// Each option is best effort; a failed setsockopt leaves the system default in place.
void SetKeepalive(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    // The negotiation is a handful of small writes that should leave at once.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

NetworkPort::NetworkPort(NetworkAddress address, uint32_t baudRate)
    : m_address(std::move(address)), m_dwBaudRate(baudRate) {}

bool NetworkPort::Resolve(std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV fits the decimal port checked by ParseNetworkAddress; AI_ADDRCONFIG leaves
    // out address families this host has no address for.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(m_address.host.c_str(), m_address.port.c_str(), &hints, &found);
    if (rc != 0) {
        why = "name not found (" + m_address.host + "): " +
              (rc == EAI_SYSTEM ? ErrorText(errno) : std::string(::gai_strerror(rc)));
        return false;
    }
    m_addrs.clear();
    m_addrLens.clear();
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        sockaddr_storage s{};
        // Copied out so that freeaddrinfo can release the list; the addresses keep the resolver's
        // order, which Connect tries in turn.
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        m_addrs.push_back(s);
        m_addrLens.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    if (m_addrs.empty()) {
        why = "name not found (" + m_address.host + "): no address";
        return false;
    }
    return true;
}

int NetworkPort::Connect(int wakeFd, std::string& why) {
    // Resolves only when nothing was found before, so reconnects reuse the addresses from OPEN.
    if (m_addrs.empty() && !Resolve(why)) return -1;
    // Overwritten by each failed address, so the reason given is that of the last one tried.
    int lastErr = ECONNREFUSED;
    for (size_t i = 0; i < m_addrs.size(); ++i) {
        const auto* addr = reinterpret_cast<const sockaddr*>(&m_addrs[i]);
        const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        int err = 0;
        if (::connect(fd, addr, m_addrLens[i]) != 0) {
            err = errno;
            // EINPROGRESS is the normal start of a non-blocking connect; the outcome is read from
            // SO_ERROR once the socket turns writable.
            if (err == EINPROGRESS) {
                const Wait w = WaitFor(fd, POLLOUT, wakeFd,
                                       Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
                // Returns at once, without trying the remaining addresses.
                if (w == Wait::Woken) {
                    ::close(fd);
                    why = "closing";
                    return -1;
                }
                socklen_t len = sizeof err;
                if (w == Wait::Timeout) {
                    err = ETIMEDOUT;
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            ::close(fd);
            lastErr = err;
            continue;
        }
        SetKeepalive(fd);
        // Filter state and kept text are reset for each connection, so nothing from an earlier
        // attempt leaks into this one's parsing or refusal reason.
        m_filter.Reset();
        m_strText.clear();
        // A client is made for raw TCP as well; only the RFC 2217 filter is given it, and the raw
        // paths never use it.
        m_client = std::make_unique<rfc2217::Client>(m_dwBaudRate);
        m_filter = telnet::Filter(m_address.protocol == NetworkAddress::Protocol::Rfc2217
                                      ? m_client.get()
                                      : nullptr);
        const bool ok = m_address.protocol == NetworkAddress::Protocol::Rfc2217
                            ? Negotiate(fd, wakeFd, why)
                            : WatchForEarlyClose(fd, wakeFd, why);
        // A refusal or failed negotiation ends Connect outright instead of moving on to the next
        // address.
        if (!ok) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Example: with kConnectTimeoutMs at 3000, a timeout reads "no answer within 3 s (…)".
    why = lastErr == ETIMEDOUT
              ? "no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s (" +
                    ErrorText(lastErr) + ")"
              : ErrorText(lastErr);
    return -1;
}

void NetworkPort::KeepText(const uint8_t* data, size_t size) {
    // Stops at kMaxServerText characters; later bytes are dropped.
    for (size_t i = 0; i < size && m_strText.size() < kMaxServerText; ++i) m_strText += static_cast<char>(data[i]);
}

// The text a server wrote before closing, as one printable line.
std::string NetworkPort::ClosedReason() const {
    std::string line;
    bool space = false;
    // Control and non-ASCII bytes collapse into one space between words, and leading or trailing
    // ones add none, e.g. "Port already in use\r\n" gives "Port already in use".
    for (char c : m_strText) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            space = !line.empty();
            continue;
        }
        if (space) line += ' ';
        space = false;
        line += c;
    }
    if (line.empty()) return "the server closed the connection";
    return "the server closed the connection: " + line;
}

bool NetworkPort::Flush(int fd) {
    // Takes everything the client has queued; needs m_client, which Connect creates before any
    // Flush.
    const std::vector<uint8_t> out = m_client->TakeOutput();
    size_t done = 0;
    while (done < out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT
        // keeps the call from blocking.
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A socket buffer full of our few negotiation bytes means a server
            // that reads nothing; what did not fit is dropped.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A server that refuses the port writes its reason and closes; a write of
// ours that crossed its close is answered with a reset, and the send or the
// next read fails. The reason is still in our receive queue: it is read out
// and shown instead of the reset.
std::string NetworkPort::FailedReason(int fd, int err) {
    uint8_t buffer[512];
    // At most eight non-blocking reads of 512 bytes, stopping at the first empty or failed one.
    for (int i = 0; i < 8; ++i) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        // Framing is stripped for RFC 2217 so that Telnet commands do not end up in the reason.
        const size_t data = m_address.protocol == NetworkAddress::Protocol::Rfc2217
                                ? m_filter.Strip(buffer, static_cast<size_t>(n))
                                : static_cast<size_t>(n);
        KeepText(buffer, data);
    }
    if (!m_strText.empty()) return ClosedReason();
    // Nothing was queued, so the socket error itself is the reason.
    return ErrorText(err);
}

bool NetworkPort::Negotiate(int fd, int wakeFd, std::string& why) {
    // Start queues the opening negotiation, which Flush sends at once.
    m_client->Start();
    if (!Flush(fd)) {
        // errno still holds the failed send's error, since Flush returns false only after send
        // fails.
        why = FailedReason(fd, errno);
        return false;
    }
    const auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(kAgreeTimeoutMs);
    Clock::time_point settingsCap{};
    int acks = 0;
    uint8_t buffer[4096];
    for (;;) {
        // Refusal and a passed deadline also end the wait with true: the port is used with
        // whatever was agreed.
        const bool settled =
            m_client->ComPortRefused() || m_client->AllAcknowledged() || Clock::now() >= deadline;
        if (settled) return true;
        const Wait w = WaitFor(fd, POLLIN, wakeFd, deadline);
        if (w == Wait::Woken) {
            why = "closing";
            return false;
        }
        if (w == Wait::Failed) {
            why = ErrorText(errno);
            return false;
        }
        // A timeout loops back to the settled test, which then sees the passed deadline and
        // returns true.
        if (w == Wait::Timeout) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            // EAGAIN can follow a readiness report that found nothing to read on the non-blocking
            // socket.
            if (errno == EINTR || errno == EAGAIN) continue;
            why = FailedReason(fd, errno);
            return false;
        }
        if (n == 0) {
            why = ClosedReason();
            return false;
        }
        // Data before the purge is stale (PurgeComm at OPEN would drop it);
        // its first bytes are kept as the reason in case the server closes.
        const size_t data = m_filter.Strip(buffer, static_cast<size_t>(n));
        KeepText(buffer, data);
        // Settings go out once, after agreement; the deadline becomes the quiet window, capped at
        // kSettingsMaxMs from then, e.g. agreement at 200 ms gives a cap of 1700 ms and a deadline
        // of 500 ms.
        if (m_client->ComPortAgreed() && !m_client->SettingsSent()) {
            m_client->SendSettings();
            settingsCap = Clock::now() + std::chrono::milliseconds(kSettingsMaxMs);
            deadline = std::min(settingsCap, Clock::now() + std::chrono::milliseconds(kSettingsQuietMs));
        } else if (m_client->SettingsSent() && m_client->AcknowledgedCount() != acks) {
            acks = m_client->AcknowledgedCount();
            deadline = std::min(settingsCap, Clock::now() + std::chrono::milliseconds(kSettingsQuietMs));
        }
        // Replies the client queued while these bytes were parsed go out in the same round.
        if (!Flush(fd)) {
            why = FailedReason(fd, errno);
            return false;
        }
    }
}

bool NetworkPort::WatchForEarlyClose(int fd, int wakeFd, std::string& why) {
    // A raw server that has not closed within kEarlyCloseMs counts as having accepted the port.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEarlyCloseMs);
    uint8_t buffer[4096];
    for (;;) {
        const Wait w = WaitFor(fd, POLLIN, wakeFd, deadline);
        // Only reaching the deadline counts as success; data alone never ends the wait.
        if (w == Wait::Timeout) return true;
        if (w == Wait::Woken) {
            why = "closing";
            return false;
        }
        if (w == Wait::Failed) {
            why = ErrorText(errno);
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            why = FailedReason(fd, errno);
            return false;
        }
        if (n == 0) {
            why = ClosedReason();
            return false;
        }
        // What arrived before the port counts as open is dropped, as the
        // purge at OPEN drops it from a terminal.
        KeepText(buffer, static_cast<size_t>(n));
    }
}

long NetworkPort::Read(int fd, uint8_t* buffer, size_t max) {
    const ssize_t n = ::recv(fd, buffer, max, 0);
    // 0 is the server's orderly close; errno is cleared so the caller can tell it from a failure.
    if (n == 0) {
        errno = 0;
        return -1;
    }
    if (n < 0) return -1;
    if (m_address.protocol == NetworkAddress::Protocol::RawTcp) return static_cast<long>(n);
    const size_t data = m_filter.Strip(buffer, static_cast<size_t>(n));
    // Answers to negotiation the server sends mid-stream go out at once; a failed send is ignored
    // here.
    if (m_client) (void)Flush(fd);
    return static_cast<long>(data);
}

void NetworkPort::SayGoodbye(int fd) {
    // Only once a connection has made a client, and only for RFC 2217.
    if (!m_client || m_address.protocol != NetworkAddress::Protocol::Rfc2217) return;
    m_client->SendClosing();
    (void)Flush(fd);
}

std::string NetworkPort::Negotiated() const {
    if (m_address.protocol == NetworkAddress::Protocol::RawTcp) return "raw TCP: nothing negotiated";
    if (!m_client) return "not connected";
    return m_client->Describe();
}

int NetworkPort::NextBackoffMs() {
    // From a reset, successive calls give 500, 1000, 2000, 2000 ms.
    m_nBackoffMs = m_nBackoffMs == 0 ? kBackoffFirstMs : std::min(m_nBackoffMs * 2, kBackoffMaxMs);
    return m_nBackoffMs;
}

std::string ProbeNetworkPort(const std::string& address) {
    NetworkAddress parsed;
    std::string why;
    if (!ParseNetworkAddress(address, parsed, why)) return "fails: " + why;
    // The probe uses a fixed baud rate of 38400 for the client.
    NetworkPort port(parsed, 38400);
    // No wake descriptor, so the probe waits out each bounded timeout in full.
    const int fd = port.Connect(-1, why);
    if (fd < 0) return "fails: " + why;
    port.SayGoodbye(fd);
    ::close(fd);
    // Negotiated still reads the client kept from Connect after the socket is closed.
    return "answers (" + port.Negotiated() + ")";
}

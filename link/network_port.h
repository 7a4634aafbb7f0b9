#pragma once
// The socket side of a network port: connecting to a serial device server,
// negotiating the line (RFC 2217) or not (raw TCP), reading the data with
// the Telnet framing taken out, and the goodbye at close. CComm uses it
// where it would use a terminal; the socket it returns is what the reader
// thread polls.
//
// Every wait is bounded and also ends when the wake descriptor given to
// Connect becomes readable, so that ClosePort never waits for a server.
// The host name is resolved once (Resolve, at OPEN); reconnects go to the
// addresses found then.
//
// A server that accepts and then closes after a few bytes (ser2net's
// "Device open failure: …", "Port already in use") has refused the port:
// Connect fails with that text as the reason, and the bytes are not data.
// Nothing but negotiation is ever written, and nothing is ever listened on.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network_address.h"
#include "rfc2217_client.h"
#include "telnet_filter.h"

class NetworkPort {
public:
    // Bounded waits, in milliseconds.
    static constexpr int kConnectTimeoutMs = 3000;
    // After connecting: how long the server has to agree to COM-PORT-OPTION,
    // and to answer the settings (counted again after each answer, up to
    // kSettingsMaxMs); a raw port how long it has to close on us.
    static constexpr int kAgreeTimeoutMs = 1000;
    static constexpr int kSettingsQuietMs = 300;
    static constexpr int kSettingsMaxMs = 1500;
    static constexpr int kEarlyCloseMs = 200;
    // Reconnect back-off after a hang-up: the first try after the first
    // step (ser2net refuses a reconnect within about 0.3 s), then doubling.
    static constexpr int kBackoffFirstMs = 500;
    static constexpr int kBackoffMaxMs = 2000;

    NetworkPort(NetworkAddress address, uint32_t baudRate);

    const NetworkAddress& Address() const { return m_address; }

    // Looks the host up. False with why ("name not found: …").
    bool Resolve(std::string& why);

    // Connects and negotiates; returns the connected non-blocking socket, or
    // -1 with why (without the address: the caller adds it). wakeFd < 0: no
    // wake descriptor.
    int Connect(int wakeFd, std::string& why);

    // Reader thread: reads what fd holds, up to max bytes, takes the framing
    // out and answers the server's negotiation. Returns the data bytes left
    // at the front of buffer (0 when the read held only framing), or -1 when
    // the connection is gone (closed by the server: errno 0) or failed (errno
    // set); EAGAIN also gives -1 and leaves the connection alone.
    long Read(int fd, uint8_t* buffer, size_t max);

    // DTR off and a purge (RFC 2217 only): ShutdownPort's CLRDTR and
    // PurgeComm. Best effort; never blocks.
    void SayGoodbye(int fd);

    // What the server acknowledged on the last connection, for a debug line
    // and --list-ports; "raw TCP: nothing negotiated" for tcp://.
    std::string Negotiated() const;

    // Reader thread: the next reconnect delay, and back to the first after a
    // connection that worked.
    int NextBackoffMs();
    void ResetBackoff() { m_nBackoffMs = 0; }

private:
    bool Negotiate(int fd, int wakeFd, std::string& why);
    bool WatchForEarlyClose(int fd, int wakeFd, std::string& why);
    bool Flush(int fd);
    void KeepText(const uint8_t* data, size_t size);
    std::string ClosedReason() const;
    std::string FailedReason(int fd, int err);

    NetworkAddress m_address;
    uint32_t m_dwBaudRate;
    std::vector<sockaddr_storage> m_addrs;
    std::vector<socklen_t> m_addrLens;
    std::unique_ptr<rfc2217::Client> m_client;
    telnet::Filter m_filter;
    std::string m_strText;  // the first bytes a server sent while we connected
    int m_nBackoffMs = 0;
};

// For --list-ports: "answers (acknowledged: …)" or "fails: Connection
// refused". Connects, negotiates and closes again.
std::string ProbeNetworkPort(const std::string& address);

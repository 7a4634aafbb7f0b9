#pragma once
// A serial line reached over the network, written as
//   rfc2217://HOST:PORT   Telnet with the COM-PORT-OPTION (RFC 2217)
//   tcp://HOST:PORT       raw bytes, the server's line settings as they are
// HOST is a name, an IPv4 address or an IPv6 address in brackets. Such an
// address stands wherever a device path may (oxidesk-decode --device, the
// target of a port-directory link); the identity of a network port is its
// address as written.
#include <string>

struct NetworkAddress {
    enum class Protocol { Rfc2217, RawTcp };
    Protocol protocol = Protocol::Rfc2217;
    std::string text;  // as written
    std::string host;  // without brackets
    std::string port;  // decimal, 1..65535
};

// True when text begins with one of the two schemes: it is meant as an
// address, whether or not the rest parses.
bool IsNetworkAddress(const std::string& text);

// False with the reason in why ("rfc2217://bench7: no port (rfc2217://HOST:PORT)").
bool ParseNetworkAddress(const std::string& text, NetworkAddress& out, std::string& why);

#pragma once
// Port numbers, port names and the devices behind them. One place resolves a
// name to a device; the window and both tools use it.
//
// 1..200 name "COM<n>", 201..255 the name "\\.\TELNET". A name becomes a
// device path through, in this order:
//  1. the port directory ($XDG_RUNTIME_DIR/oxidesk/, or /tmp/oxidesk-<uid>/
//     when that is unset), whose symbolic link com<n> (or telnet) wins;
//  2. otherwise COM<n> is the n-th serial device present: /dev/ttyUSB*,
//     /dev/ttyACM*, then /dev/ttyS* with a real UART behind them, each in
//     numeric order;
//  3. otherwise there is no device.
//
// A link whose target is a network address (rfc2217://HOST:PORT,
// tcp://HOST:PORT) makes that port a network port: the address is what it
// resolves to (network_address.h).
//
// The port directory is trusted only when it is a real directory (not a
// symbolic link), owned by this user and writable by no one else; anyone who
// could plant a link there could feed the monitor frames of their own. A
// directory that fails is refused by every program, with one line naming it
// and the fix, and nothing in it or behind it is opened.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// "COM7" or "\\.\TELNET".
std::string PortName(uint8_t portNo);

// The port directory, without a trailing slash. Not created here.
std::string PortDirectory();

// Creates the port directory (mode 0700) if missing; returns it.
std::string EnsurePortDirectory();

// "" when the port directory may be trusted or does not exist; otherwise one
// line that names it, says what is wrong and how to mend it.
std::string PortDirectoryProblem();

// "com7" or "telnet": the link name a port has in the port directory.
std::string PortLinkName(uint8_t portNo);

struct ResolvedPort {
    std::string path;     // the device ("" when none); a dangling link's own path
    std::string link;     // the port-directory link it came through, "" when discovered
    std::string problem;  // PortDirectoryProblem() when the directory was refused
};

// What the name resolves to now. An untrusted port directory resolves
// nothing at all (problem says why), not even a discovered device: the
// operator must see the refusal, not another port.
ResolvedPort ResolvePort(uint8_t portNo);

// The device path the name resolves to now, or "" when there is none.
std::string ResolvePortPath(uint8_t portNo);

struct PortListing {
    int number = 0;         // 1..200
    std::string device;     // the resolved device, or the dangling link itself
    std::string link;       // the port-directory link, "" for a discovered device
    bool dangling = false;  // a link whose device is gone
};

// The COM numbers that resolve now, in COM order. Empty when the port
// directory is refused.
std::vector<PortListing> ListPorts();

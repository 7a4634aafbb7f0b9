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

// "com7" or "telnet": the link name a port has in the port directory.
std::string PortLinkName(uint8_t portNo);

// The device path the name resolves to now, or "" when there is none.
std::string ResolvePortPath(uint8_t portNo);

// The COM numbers that resolve now, with their device paths, in COM order.
std::vector<std::pair<int, std::string>> ListPorts();

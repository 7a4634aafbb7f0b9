#include "port_listing.h"

#include <cstdio>
#include <string>

#include "device_identity.h"
#include "lock_holder.h"
#include "network_address.h"
#include "network_port.h"
#include "port_names.h"
#include "posix_port.h"
#include "uucp_lock.h"

namespace {

// "free", "busy (process 123)", "dangling", …: whether another program
// holds the device. Probing opens it briefly, as any serial program would.
std::string PortState(const std::string& device, bool dangling) {
    if (dangling) return "dangling";
    // The lock file's PID, else the flock's holder from /proc/locks.
    if (const std::string holder = DescribeHolder(device); !holder.empty()) {
        return "busy (" + holder + ")";
    }
    switch (posix_port::Probe(device)) {
        case posix_port::Availability::Free:
            return "free";
        case posix_port::Availability::Busy:
            // TIOCEXCL alone: the system does not say who set it.
            return "busy (holder unknown: exclusive use, no lock file, no flock)";
        case posix_port::Availability::NoAccess:
            return "no-access";
        case posix_port::Availability::Missing:
            return "missing";
        case posix_port::Availability::NotATerminal:
            return "not-a-terminal";
    }
    return "unknown";
}

// "COM<N> <device> <state>[ <stable name>[ (<vendor:product …>)]]"
void PrintPort(const std::string& name, const std::string& device, bool dangling) {
    if (IsNetworkAddress(device)) {
        std::printf("%s %s %s\n", name.c_str(), device.c_str(), ProbeNetworkPort(device).c_str());
        return;
    }
    std::string line = name + " " + device + " " + PortState(device, dangling);
    if (!dangling) {
        if (const std::string stable = StableNameOf(device); !stable.empty()) line += " " + stable;
        if (const std::string usb = UsbDetailsOf(device); !usb.empty()) line += " (" + usb + ")";
    }
    std::printf("%s\n", line.c_str());
}

}  // namespace

int ListPortsNow() {
    if (const std::string problem = PortDirectoryProblem(); !problem.empty()) {
        std::fprintf(stderr, "oxidesk-decode: %s\n", problem.c_str());
        return 1;
    }
    const auto ports = ListPorts();
    for (const PortListing& p : ports)
        PrintPort("COM" + std::to_string(p.number), p.device, p.dangling);
    // Ports 201..255 all open the one \\.\TELNET device.
    constexpr uint8_t kTelnetPort = 201;
    const ResolvedPort telnet = ResolvePort(kTelnetPort);
    if (!telnet.path.empty())
        PrintPort(PortName(kTelnetPort), telnet.path, telnet.path == telnet.link);
    if (ports.empty() && telnet.path.empty()) {
        std::fprintf(stderr,
                     "oxidesk-decode: no port resolves now (no link in %s, no serial device)\n",
                     PortDirectory().c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

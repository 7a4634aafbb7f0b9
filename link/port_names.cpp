#include "port_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string_view>

#include "network_address.h"

namespace {

constexpr int kLastComNumber = 200;

// "/dev/ttyUSB3" with prefix "ttyUSB" gives 3; anything that is not the
// prefix followed by decimal digits alone gives -1.
int DeviceNumber(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
    int n = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return -1;
        if (n > 100000) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::vector<int> DevicesWithPrefix(std::string_view prefix) {
    std::vector<int> numbers;
    DIR* dir = opendir("/dev");
    if (dir == nullptr) return numbers;
    while (const dirent* entry = readdir(dir)) {
        const int n = DeviceNumber(entry->d_name, prefix);
        if (n >= 0) numbers.push_back(n);
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The 8250 driver registers every legacy ttyS slot whether or not a chip
// answers there; sysfs tells the real ones apart by a device link and a
// port type other than PORT_UNKNOWN (0). No open: opening a UART raises
// its modem lines.
bool HasRealUart(int n) {
    const std::string sys = "/sys/class/tty/ttyS" + std::to_string(n);
    if (!PathExists(sys + "/device")) return false;
    std::ifstream typeFile(sys + "/type");
    int type = 0;
    if (!(typeFile >> type)) return true;  // older kernels: the device link is all we know
    return type != 0;
}

// COM1, COM2, ... in discovery order, without the port directory.
std::vector<std::string> DiscoveredDevices() {
    std::vector<std::string> paths;
    for (std::string_view prefix : {"ttyUSB", "ttyACM"}) {
        for (int n : DevicesWithPrefix(prefix)) paths.push_back("/dev/" + std::string(prefix) + std::to_string(n));
    }
    for (int n : DevicesWithPrefix("ttyS")) {
        if (HasRealUart(n)) paths.push_back("/dev/ttyS" + std::to_string(n));
    }
    return paths;
}

// The device a link in the port directory names. A link wins even when its
// target is gone: the open then fails on that path instead of silently
// picking some other adapter.
std::string LinkedDevice(uint8_t portNo, std::string* linkOut = nullptr) {
    const std::string link = PortDirectory() + "/" + PortLinkName(portNo);
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0) return {};
    if (linkOut != nullptr) *linkOut = link;
    // A link may name a serial device server instead of a device.
    char target[PATH_MAX];
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size > 0 && IsNetworkAddress(std::string(target, static_cast<size_t>(size))))
        return std::string(target, static_cast<size_t>(size));
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved) != nullptr) return resolved;
    return link;
}

}  // namespace

std::string PortName(uint8_t portNo) {
    if (portNo > kLastComNumber) return "\\\\.\\TELNET";
    return "COM" + std::to_string(portNo);
}

std::string PortDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/oxidesk";
    return "/tmp/oxidesk-" + std::to_string(getuid());
}

std::string EnsurePortDirectory() {
    const std::string dir = PortDirectory();
    mkdir(dir.c_str(), 0700);  // EEXIST is the usual case; other failures show at link time
    return dir;
}

std::string PortLinkName(uint8_t portNo) {
    if (portNo > kLastComNumber) return "telnet";
    return "com" + std::to_string(portNo);
}

std::string PortDirectoryProblem() {
    const std::string dir = PortDirectory();
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return {};  // nothing there to plant links in
    const std::string head = "the port directory " + dir + " ";
    const std::string aside = " (or set XDG_RUNTIME_DIR to a private directory of your own)";
    if (S_ISLNK(st.st_mode)) {
        return head + "is a symbolic link, not a directory: remove it (rm " + dir + ")" + aside;
    }
    if (!S_ISDIR(st.st_mode))
        return head + "is not a directory: remove it (rm " + dir + ")" + aside;
    if (st.st_uid != geteuid()) {
        return head + "belongs to user " + std::to_string(st.st_uid) + ", not to you (" +
               std::to_string(geteuid()) + "): have it removed (sudo rm -r " + dir + ")" + aside;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return head + "is writable by others: chmod go-w " + dir;
    }
    return {};
}

ResolvedPort ResolvePort(uint8_t portNo) {
    ResolvedPort r;
    if (portNo == 0) return r;
    r.problem = PortDirectoryProblem();
    if (!r.problem.empty()) return r;
    r.path = LinkedDevice(portNo, &r.link);
    if (!r.path.empty() || portNo > kLastComNumber) return r;
    const std::vector<std::string> found = DiscoveredDevices();
    if (portNo <= found.size()) r.path = found[portNo - 1];
    return r;
}

std::string ResolvePortPath(uint8_t portNo) {
    return ResolvePort(portNo).path;
}

std::vector<PortListing> ListPorts() {
    std::vector<PortListing> ports;
    if (!PortDirectoryProblem().empty()) return ports;
    const std::vector<std::string> found = DiscoveredDevices();
    for (int n = 1; n <= kLastComNumber; ++n) {
        PortListing p;
        p.number = n;
        p.device = LinkedDevice(static_cast<uint8_t>(n), &p.link);
        if (!p.link.empty()) {
            p.dangling = p.device == p.link;
        } else if (static_cast<size_t>(n) <= found.size()) {
            p.device = found[n - 1];
        }
        if (!p.device.empty()) ports.push_back(std::move(p));
    }
    return ports;
}

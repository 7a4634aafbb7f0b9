#pragma once
// Which device a link belongs to. OPEN resolves a port name once and pins
// what it found; after a hang-up the reader looks only for that device
// again, never for whatever the port number resolves to by then (another
// adapter, a UART, or a pseudo-terminal that took a dead one's number).
//
// What is pinned, first match wins:
//  - a link in the port directory: the link itself (inode and change
//    time). The device is back when the link has been re-created (a new
//    inode or change time; the simulator and `ln -sf` both do that), or when
//    the unchanged link leads again to a device with the same stable name
//    as at OPEN. A pseudo-terminal has no stable name: a number reused under
//    an unchanged, dangling link is someone else's terminal;
//  - a device with a name under /dev/serial/by-id (every USB adapter has
//    one), else /dev/serial/by-path: that name, wherever it points later
//    (ttyUSB0 today, ttyUSB3 after a replug);
//  - otherwise the device's path and number. A pseudo-terminal pinned this
//    way never comes back: its number names only it while its master lives;
//  - a network port: its address as written (network_address.h), whatever
//    the link that led to it says later.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct DeviceIdentity {
    enum class Kind { None, PortLink, StableName, DeviceNumber, NetworkAddress };
    Kind kind = Kind::None;
    std::string path;        // the link, the stable name or the device path
    ino_t linkInode = 0;     // PortLink
    timespec linkChange{};   // PortLink
    std::string stableName;  // PortLink: the stable name of its device at OPEN
    dev_t rdev = 0;          // DeviceNumber
};

// Pins devicePath as opened. link is the port-directory link it was reached
// through, "" for a discovered or explicitly given device.
DeviceIdentity PinDevice(const std::string& link, const std::string& devicePath);

// Where the pinned device is now, or "" while it is not back. Reads only
// names and inodes; opens nothing.
std::string FindPinnedDevice(const DeviceIdentity& identity);

// Pins a network address (the port's identity is the address itself).
DeviceIdentity PinAddress(const std::string& address);

// After a reopen through a re-created link: that link is now the one that
// must change before the next hang-up can be over.
void RepinLink(DeviceIdentity& identity);

// "/dev/serial/by-id/usb-…" (else by-path) naming the same device as
// devicePath, or "" when it has none.
std::string StableNameOf(const std::string& devicePath);

// What the identity is, for messages: "link …/com3", "/dev/serial/by-id/…",
// "/dev/ttyS0".
std::string DescribeIdentity(const DeviceIdentity& identity);

// Vendor, product and serial of the USB device behind a tty, from sysfs
// ("0403:6001 FTDI FT232R USB UART, serial A10KJ2"), or "" when there is
// none.
std::string UsbDetailsOf(const std::string& devicePath);

// The directories searched for stable names; one place so that a test tree
// mounted over /dev/serial is found like the real one.
inline constexpr const char* kStableNameDirs[] = {"/dev/serial/by-id", "/dev/serial/by-path"};

/*
 * Pins the device a link opened and later decides whether that same device is back, using only
 * stat, lstat, realpath, directory listings and sysfs reads. PinDevice picks the strongest
 * identity it can, FindPinnedDevice checks that identity against the filesystem, and RepinLink
 * refreshes a PortLink identity after a reopen so the next hang-up waits for a further change.
 * StableNameOf matches a device to an entry of kStableNameDirs by device number. UsbDetailsOf
 * walks sysfs from a tty up to its USB device to describe it.
 */
#include "device_identity.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

// Linux's UNIX98 pseudo-terminal slaves (majors 136 to 143).
bool IsPseudoTerminal(dev_t rdev) {
    return major(rdev) >= 136 && major(rdev) <= 143;
}

// True only when path, following links, is a character device; st is filled whenever the stat
// itself succeeds.
bool CharDevice(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Both fields must match, so the nanoseconds tell apart two re-creations of a link within the same
// second.
bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    // An empty result stands for any failure, such as a dangling link or a missing file; callers
    // test for empty, not errno.
    if (::realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
}

// Only the first line; a missing or unreadable file gives an empty string, which callers treat as
// absent.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// Compares device numbers, not names: stat follows each stable-name link to its node, so the entry
// is found whichever path to the same node devicePath is.
std::string StableNameOf(const std::string& devicePath) {
    struct stat device {};
    if (!CharDevice(devicePath, device)) return {};
    // Directories in order: a match under the first wins over one under the second, and a missing
    // directory is skipped.
    for (const char* dirPath : kStableNameDirs) {
        DIR* dir = ::opendir(dirPath);
        if (dir == nullptr) continue;
        std::string found;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string candidate = std::string(dirPath) + "/" + e->d_name;
            struct stat st {};
            if (CharDevice(candidate, st) && st.st_rdev == device.st_rdev) {
                found = candidate;
                // The first match in readdir order is taken, and that order is not sorted.
                break;
            }
        }
        ::closedir(dir);
        // Returning only after closedir keeps the handle from leaking on a match.
        if (!found.empty()) return found;
    }
    return {};
}

DeviceIdentity PinDevice(const std::string& link, const std::string& devicePath) {
    DeviceIdentity id;
    struct stat st {};
    // lstat, not stat: the link itself is pinned, so a dangling link still counts as present here.
    if (!link.empty() && ::lstat(link.c_str(), &st) == 0) {
        id.kind = DeviceIdentity::Kind::PortLink;
        id.path = link;
        id.linkInode = st.st_ino;
        id.linkChange = st.st_ctim;
        // An empty stable name leaves FindPinnedDevice accepting the unchanged link only once it
        // has been re-created.
        id.stableName = StableNameOf(devicePath);
        return id;
    }
    if (std::string stable = StableNameOf(devicePath); !stable.empty()) {
        id.kind = DeviceIdentity::Kind::StableName;
        id.path = std::move(stable);
        return id;
    }
    // Last resort; when devicePath is not a character device the identity stays None, which
    // FindPinnedDevice never resolves.
    if (CharDevice(devicePath, st)) {
        id.kind = DeviceIdentity::Kind::DeviceNumber;
        id.path = devicePath;
        id.rdev = st.st_rdev;
    }
    return id;
}

DeviceIdentity PinAddress(const std::string& address) {
    DeviceIdentity id;
    id.kind = DeviceIdentity::Kind::NetworkAddress;
    id.path = address;
    return id;
}

std::string FindPinnedDevice(const DeviceIdentity& id) {
    struct stat st {};
    switch (id.kind) {
        case DeviceIdentity::Kind::None:
            return {};
        case DeviceIdentity::Kind::PortLink: {
            if (::lstat(id.path.c_str(), &st) != 0) return {};
            const std::string target = RealPath(id.path);
            if (target.empty()) return {};
            // A new inode or change time means the link was re-created; whatever it now points to
            // is taken.
            const bool recreated =
                st.st_ino != id.linkInode || !SameTime(st.st_ctim, id.linkChange);
            if (recreated) return target;
            // The same link: only the same adapter behind it counts.
            if (!id.stableName.empty() && StableNameOf(target) == id.stableName) return target;
            return {};
        }
        case DeviceIdentity::Kind::StableName: {
            // The stable name is followed afresh on each call, so a replug that moves the adapter
            // to another tty number is still found.
            const std::string target = RealPath(id.path);
            return !target.empty() && CharDevice(target, st) ? target : std::string();
        }
        case DeviceIdentity::Kind::NetworkAddress:
            return id.path;
        case DeviceIdentity::Kind::DeviceNumber:
            // Tested before any stat, so a pseudo-terminal number is never matched again even when
            // a node with that number exists.
            if (IsPseudoTerminal(id.rdev)) return {};
            // Both the path and the device number must match; another device at the old path does
            // not count.
            return CharDevice(id.path, st) && st.st_rdev == id.rdev ? id.path : std::string();
    }
    return {};
}

// Does nothing for other kinds or when the link is gone; otherwise the link's current inode,
// change time and target's stable name become the new baseline.
void RepinLink(DeviceIdentity& id) {
    if (id.kind != DeviceIdentity::Kind::PortLink) return;
    struct stat st {};
    if (::lstat(id.path.c_str(), &st) != 0) return;
    id.linkInode = st.st_ino;
    id.linkChange = st.st_ctim;
    const std::string target = RealPath(id.path);
    // A dangling link leaves stableName empty, so the unchanged link is accepted again only after
    // it is re-created.
    id.stableName = target.empty() ? std::string() : StableNameOf(target);
}

std::string DescribeIdentity(const DeviceIdentity& id) {
    switch (id.kind) {
        case DeviceIdentity::Kind::None:
            return "no device";
        case DeviceIdentity::Kind::PortLink:
            return "link " + id.path;
        case DeviceIdentity::Kind::StableName:
        case DeviceIdentity::Kind::DeviceNumber:
        case DeviceIdentity::Kind::NetworkAddress:
            return id.path;
    }
    return {};
}

std::string UsbDetailsOf(const std::string& devicePath) {
    // Resolving first turns a stable name or other link into the kernel's node name, whose last
    // component names the sysfs tty entry.
    const std::string real = RealPath(devicePath);
    const size_t slash = real.rfind('/');
    if (slash == std::string::npos) return {};
    std::string dir = RealPath("/sys/class/tty/" + real.substr(slash + 1) + "/device");
    // Up from the interface to the USB device, which has idVendor.
    for (int depth = 0; depth < 6 && dir.size() > 1; ++depth) {
        const std::string vendor = ReadLine(dir + "/idVendor");
        if (!vendor.empty()) {
            // Built as vendor:product, then manufacturer and product when present, then the
            // serial.
            std::string text = vendor + ":" + ReadLine(dir + "/idProduct");
            for (const char* field : {"/manufacturer", "/product"}) {
                if (std::string value = ReadLine(dir + field); !value.empty()) text += " " + value;
            }
            if (std::string serial = ReadLine(dir + "/serial"); !serial.empty()) {
                text += ", serial " + serial;
            }
            return text;
        }
        // Drops the last component to move up to the parent directory.
        dir.erase(dir.rfind('/'));
    }
    return {};
}

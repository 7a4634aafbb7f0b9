/*
 * Names the process holding a serial device: the live PID in its UUCP lock file first, else the
 * flock holder found by scanning /proc/locks for the node's file id, with the command name from
 * /proc/<pid>/comm added when it can be read.
 */
#include "lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "uucp_lock.h"

namespace {

// Empty when the process has exited or its comm file cannot be read.
std::string CommandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

pid_t FlockHolder(const std::string& devicePath) {
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) return 0;
    // /proc/locks names a file as MAJ:MIN:INODE of the filesystem it lives on
    // ("1: FLOCK  ADVISORY  WRITE 4321 00:05:87 0 EOF"); "->" marks waiters.
    char id[64];
    // Uses st_dev, the filesystem holding the node, not st_rdev; the text must equal the
    // /proc/locks column exactly, e.g. device 0:5 and inode 87 give 00:05:87.
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, file;
        words >> number >> kind;
        // A waiter line has "->" in the kind column, shifting its later fields one to the right,
        // so it is skipped before they are read.
        if (kind == "->") continue;
        words >> mode >> access >> pid >> file;
        // Only FLOCK entries count; the first line for this file gives the holder.
        if (kind != "FLOCK" || file != id) continue;
        try {
            // A non-numeric pid column gives 0, meaning no holder.
            return static_cast<pid_t>(std::stol(pid));
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string DescribeHolder(const std::string& devicePath) {
    if (const pid_t pid = UucpLock::LiveHolder(devicePath); pid != 0) {
        const std::string name = CommandOf(pid);
        return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
    }
    // pid > 0 also rejects a negative number parsed from /proc/locks.
    if (const pid_t pid = FlockHolder(devicePath); pid > 0) {
        const std::string name = CommandOf(pid);
        return "process " + std::to_string(pid) + " (" + (name.empty() ? "" : name + ", ") +
               "flock)";
    }
    return {};
}

#include "uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

// Lock files this process holds, so that a stale lock that happens to carry
// our own (reused) PID is told apart from one another link here holds.
std::mutex g_heldMutex;
std::set<std::string> g_held;

bool HeldHere(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    return g_held.count(path) != 0;
}

// The PID a lock file holds: ten right-aligned digits, or (from older
// programs) a binary int; 0 when it holds neither.
pid_t ReadPid(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    if (n == sizeof(int)) {
        int binary = 0;
        __builtin_memcpy(&binary, text, sizeof binary);
        if (binary > 0 && (text[0] < ' ' || text[0] > '~')) return binary;
    }
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > 0x3fffffff) return 0;
    return static_cast<pid_t>(pid);
}

bool Alive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

namespace {

std::mutex g_directoryMutex;
std::string g_directory;  // guarded by g_directoryMutex; "" for /run/lock

}  // namespace

std::string UucpLock::Directory() {
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    return g_directory.empty() ? std::string("/run/lock") : g_directory;
}

void UucpLock::SetDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    g_directory = std::move(directory);
}

std::string UucpLock::FileName(const std::string& devicePath) {
    std::string name = devicePath;
    if (name.rfind("/dev/", 0) == 0) {
        name.erase(0, 5);
    } else if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return "LCK.." + name;
}

pid_t UucpLock::LiveHolder(const std::string& devicePath) {
    const pid_t pid = ReadPid(Directory() + "/" + FileName(devicePath));
    return Alive(pid) ? pid : 0;
}

UucpLock::Result UucpLock::Take(const std::string& devicePath) {
    Release();
    m_holder = 0;
    m_strSkipReason.clear();
    const std::string path = Directory() + "/" + FileName(devicePath);
    const auto skip = [&](const std::string& why, int err) {
        m_strSkipReason = why + ": " + std::strerror(err);
        return Result::Skipped;
    };
    // Two rounds: a stale lock removed in the first leaves the name free for
    // the second, unless another program took it in between.
    for (int round = 0; round < 2; ++round) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            char text[16];
            const int len =
                std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
            const bool written = ::write(fd, text, static_cast<size_t>(len)) == len;
            ::fchmod(fd, 0644);  // whatever the umask, others must read the PID
            ::close(fd);
            if (!written) {
                const int err = errno;
                ::unlink(path.c_str());
                return skip("cannot write the lock file " + path, err != 0 ? err : EIO);
            }
            m_strPath = path;
            std::lock_guard<std::mutex> lock(g_heldMutex);
            g_held.insert(path);
            return Result::Taken;
        }
        if (errno != EEXIST) {
            // Not writable here, yet a lock someone else could write is
            // still theirs to honour.
            const pid_t pid = ReadPid(path);
            const int err = errno;
            if (Alive(pid) && pid != ::getpid()) {
                m_holder = pid;
                return Result::Busy;
            }
            return skip("cannot create the lock file " + path, err);
        }
        const pid_t pid = ReadPid(path);
        if (Alive(pid) && (pid != ::getpid() || HeldHere(path))) {
            // Our own PID too when another link in this program holds it.
            m_holder = pid;
            return Result::Busy;
        }
        // Stale: its owner is gone (or it never held a PID).
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // /run/lock is sticky: another user's stale lock stays theirs.
            return skip("the stale lock file " + path + " (its process " + std::to_string(pid) +
                            " is gone) cannot be removed",
                        errno);
        }
    }
    m_holder = ReadPid(path);
    return Alive(m_holder) ? Result::Busy : skip("cannot take the lock file " + path, EEXIST);
}

void UucpLock::Release() {
    if (m_strPath.empty()) return;
    if (ReadPid(m_strPath) == ::getpid()) ::unlink(m_strPath.c_str());
    {
        std::lock_guard<std::mutex> lock(g_heldMutex);
        g_held.erase(m_strPath);
    }
    m_strPath.clear();
}

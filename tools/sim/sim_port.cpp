#include "sim_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Beside each link it makes, the simulator leaves a hidden file saying who
// made it: its PID, the process's start time (a PID alone may be reused)
// and the link's target. A killed simulator leaves both behind, and its
// old terminal number may meanwhile name another simulator's terminal, a
// live device; the file is how its successor knows the link is its own.
std::string OwnerPath(const std::string& linkPath) {
    const size_t slash = linkPath.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return linkPath.substr(0, base) + "." + linkPath.substr(base) + ".owner";
}

// Field 22 of /proc/<pid>/stat, in clock ticks since boot; "" when the
// process does not exist.
std::string ProcessStart(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return {};
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold spaces and parentheses; the fields after
    // it start past the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return {};
    ++p;
    for (int field = 3; field < 22 && *p != '\0'; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != ' ' && *end != '\0') ++end;
    return std::string(p, end);
}

void WriteOwner(const std::string& linkPath, const std::string& target) {
    const std::string path = OwnerPath(linkPath);
    const std::string temp = path + ".new-" + std::to_string(::getpid());
    std::FILE* f = std::fopen(temp.c_str(), "we");
    if (f == nullptr) return;
    const bool ok = std::fprintf(f, "%d %s %s\n", static_cast<int>(::getpid()),
                                 ProcessStart(::getpid()).c_str(), target.c_str()) > 0;
    if (std::fclose(f) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
    }
}

// Whether the link, pointing at current, was made by a simulator that has
// ended: the owner file names current and a process that is gone.
bool LeftByDeadOwner(const std::string& linkPath, const std::string& current, pid_t& owner) {
    std::FILE* f = std::fopen(OwnerPath(linkPath).c_str(), "re");
    if (f == nullptr) return false;
    int pid = 0;
    char start[32] = {};
    char target[PATH_MAX] = {};
    const int fields = std::fscanf(f, "%d %31s %4095s", &pid, start, target);
    std::fclose(f);
    if (fields != 3 || pid <= 0 || current != target) return false;
    owner = pid;
    if (pid == ::getpid()) return false;
    return ProcessStart(pid) != start;
}

}  // namespace

CSimPort::~CSimPort() { Close(); }

bool CSimPort::Open(std::string& error) {
    Close();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        error = Errno("cannot open a pseudo-terminal (posix_openpt)");
        return false;
    }
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = Errno("cannot unlock the pseudo-terminal");
        ::close(master);
        return false;
    }
    char name[PATH_MAX];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = Errno("cannot name the pseudo-terminal");
        ::close(master);
        return false;
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = Errno("cannot open the pseudo-terminal's slave");
        ::close(master);
        return false;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    m_master = master;
    m_slave = slave;
    m_slavePath = name;
    // After our own open: every open counted from here is a reader's.
    m_nReaders = 0;
    m_openWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_openWatch >= 0 &&
        ::inotify_add_watch(m_openWatch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(m_openWatch);
        m_openWatch = -1;
    }
    return true;
}

bool CSimPort::ReleaseExclusiveWhenAlone() {
    if (m_openWatch < 0 || m_slave < 0) return false;
    alignas(inotify_event) char events[4096];
    bool closed = false;
    ssize_t n = 0;
    while ((n = ::read(m_openWatch, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if ((e->mask & IN_OPEN) != 0) ++m_nReaders;
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                --m_nReaders;
                closed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    if (!closed || m_nReaders > 0) return false;
    m_nReaders = 0;
    int exclusive = 0;
    if (::ioctl(m_slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return false;
    return ::ioctl(m_slave, TIOCNXCL) == 0;
}

void CSimPort::Close() {
    if (m_inotify >= 0) ::close(m_inotify);
    m_inotify = -1;
    if (m_openWatch >= 0) ::close(m_openWatch);
    m_openWatch = -1;
    m_nReaders = 0;
    m_packet = false;
    m_readerReady = false;
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = -1;
    m_master = -1;
    m_slavePath.clear();
}

void CSimPort::DrainInput() {
    if (m_master < 0) return;
    ReleaseExclusiveWhenAlone();
    uint8_t buf[256];
    ssize_t n = 0;
    while ((n = ::read(m_master, buf, sizeof buf)) > 0) {
        // In packet mode a read is one status byte (0: data follows).
        if (m_packet && m_readerReady && (buf[0] & TIOCPKT_FLUSHREAD) != 0) ++m_flushes;
    }
}

bool CSimPort::WatchForReader(std::string& error) {
    int on = 1;
    if (::ioctl(m_master, TIOCPKT, &on) != 0) {
        error = Errno("cannot put the pseudo-terminal into packet mode");
        return false;
    }
    m_packet = true;
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0 || ::inotify_add_watch(m_inotify, m_slavePath.c_str(), IN_OPEN) < 0) {
        error = Errno("cannot watch the pseudo-terminal's slave");
        return false;
    }
    return true;
}

bool CSimPort::WaitForReader(const std::function<bool()>& stop) {
    using Clock = std::chrono::steady_clock;
    // A reader that opens without flushing gets this long before the bytes
    // start; a monitor's open flushes within microseconds.
    constexpr auto kFlushGrace = std::chrono::milliseconds(200);
    bool opened = false;
    Clock::time_point openedAt{};
    while (!stop()) {
        if (opened && Clock::now() - openedAt >= kFlushGrace) break;
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_master, POLLIN | POLLPRI, 0}};
        ::poll(fds, 2, opened ? 20 : 100);
        if ((fds[0].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[4096];
            if (::read(m_inotify, events, sizeof events) > 0 && !opened) {
                opened = true;
                openedAt = Clock::now();
            }
        }
        if ((fds[1].revents & (POLLIN | POLLPRI)) != 0) {
            uint8_t buf[256];
            bool flushed = false;
            ssize_t n = 0;
            while ((n = ::read(m_master, buf, sizeof buf)) > 0) {
                if ((buf[0] & TIOCPKT_FLUSHREAD) != 0) flushed = true;
            }
            // A flush comes from a reader that has the slave open.
            if (flushed) {
                opened = true;
                break;
            }
        }
    }
    if (m_inotify >= 0) ::close(m_inotify);
    m_inotify = -1;
    m_readerReady = opened;
    return opened;
}

LinkOutcome RegisterPortLink(const std::string& linkPath, const std::string& target,
                             std::string& message) {
    // Two tries: a link that vanishes between our look and our symlink() is
    // simply gone, and the second try takes the free name.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::symlink(target.c_str(), linkPath.c_str()) == 0) {
            WriteOwner(linkPath, target);
            message = linkPath + " -> " + target;
            return LinkOutcome::Registered;
        }
        if (errno != EEXIST) {
            message = Errno(("cannot create " + linkPath).c_str());
            return LinkOutcome::Failed;
        }
        struct stat lst {};
        if (::lstat(linkPath.c_str(), &lst) != 0) continue;
        if (!S_ISLNK(lst.st_mode)) {
            message = linkPath + " exists and is not a link to a device; remove it or pick another --port";
            return LinkOutcome::Busy;
        }
        const std::string current = ReadLink(linkPath);
        struct stat st {};
        struct stat own {};
        const bool live = ::stat(linkPath.c_str(), &st) == 0;
        const bool ours = live && ::stat(target.c_str(), &own) == 0 && S_ISCHR(st.st_mode) &&
                          st.st_rdev == own.st_rdev;
        pid_t deadOwner = 0;
        const bool left = live && !ours && LeftByDeadOwner(linkPath, current, deadOwner);
        if (live && !ours && !left) {
            // A terminal of someone else's, or one that took over the number
            // of a device whose owner left no word: the link is left to
            // whoever knows.
            message = linkPath + " already points at " + current +
                      ", a live device this simulator does not own; stop its owner, remove the "
                      "link or pick another --port";
            return LinkOutcome::Busy;
        }
        // Dangling: the device behind it has gone (a simulator that was
        // killed, an adapter pulled). Or it already names our own new
        // pseudo-terminal, which took the dead one's number. Either way it is
        // made anew, in one step so that the name never resolves to nothing
        // in between: a monitor waiting for the old device takes only a
        // re-created link for the device coming back.
        const std::string temp = linkPath + ".new-" + std::to_string(::getpid());
        ::unlink(temp.c_str());
        if (::symlink(target.c_str(), temp.c_str()) != 0) {
            message = Errno(("cannot create " + temp).c_str());
            return LinkOutcome::Failed;
        }
        if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
            message = Errno(("cannot replace " + linkPath).c_str());
            ::unlink(temp.c_str());
            return LinkOutcome::Failed;
        }
        WriteOwner(linkPath, target);
        message = linkPath + " -> " + target +
                  (left ? " (replaced the link to " + current + " left by simulator " +
                              std::to_string(deadOwner) + ", which has ended)"
                        : " (replaced a " + std::string(ours ? "stale" : "dangling") + " link to " +
                              current + ")");
        return LinkOutcome::Replaced;
    }
    message = "cannot register " + linkPath + ": it keeps changing under us";
    return LinkOutcome::Failed;
}

bool RemovePortLink(const std::string& linkPath, const std::string& target) {
    if (target.empty() || ReadLink(linkPath) != target) return false;
    ::unlink(OwnerPath(linkPath).c_str());
    return ::unlink(linkPath.c_str()) == 0;
}

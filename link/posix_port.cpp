/*
 * Opens, checks and configures serial terminals through plain descriptors. OpenExclusive and Probe
 * run the same screening: NotATerminal inspects the path with stat before any open, then flock and
 * TIOCGEXCL detect another holder. OpenExclusive keeps its lock and adds TIOCEXCL, while Probe
 * only asks and closes again. AccessAdvice turns a refused open into one sentence naming owner,
 * group, mode and the remedy. Configure, the modem-line drops, Flush and QueuedBytes act on a
 * descriptor from OpenExclusive, and Close clears its TIOCEXCL before closing.
 */
#include "posix_port.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>
#include <system_error>

namespace posix_port {

namespace {

// Writes the termios constant for rate into speed; a rate not listed, such as 14400 or 0, returns
// false and leaves speed as it was, which Configure reports as EINVAL.
bool BaudConstant(uint32_t rate, speed_t& speed) {
    switch (rate) {
        case 1200: speed = B1200; return true;
        case 2400: speed = B2400; return true;
        case 4800: speed = B4800; return true;
        case 9600: speed = B9600; return true;
        case 19200: speed = B19200; return true;
        case 38400: speed = B38400; return true;
        case 57600: speed = B57600; return true;
        case 115200: speed = B115200; return true;
        case 230400: speed = B230400; return true;
        case 460800: speed = B460800; return true;
        case 921600: speed = B921600; return true;
        default: return false;
    }
}

}  // namespace

namespace {

// Closes fd without touching the terminal's flags (they are someone else's)
// and reports err.
int Refuse(int fd, int err) {
    ::close(fd);
    // Set after close, so that an error from close cannot replace the reason the caller is given.
    errno = err;
    return -1;
}

}  // namespace

int OpenExclusive(const std::string& path) {
    // A FIFO would open here (O_RDWR never waits for a writer) and a socket
    // would fail with a baffling ENXIO: say what they are instead.
    if (!NotATerminal(path).empty()) {
        // A missing path gives "" from NotATerminal and falls through, so the open below reports
        // ENOENT itself.
        errno = ENOTTY;
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for carrier; O_NOCTTY keeps the device from becoming
    // this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The stat above ran on the path before the open; fstat checks the device actually opened.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || ::isatty(fd) == 0)
        return Refuse(fd, ENOTTY);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A non-blocking flock fails with EWOULDBLOCK when another open file holds the lock;
        // mapping it to EBUSY gives callers a single code for a held port, and any other flock
        // error passes through unchanged.
        return Refuse(fd, errno == EWOULDBLOCK ? EBUSY : errno);  // held: in use
    }
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        // Another program holds it with TIOCEXCL alone; only root got here.
        return Refuse(fd, EBUSY);
    }
    // If TIOCEXCL fails, Refuse closes the descriptor and the flock goes with it.
    if (::ioctl(fd, TIOCEXCL) != 0) return Refuse(fd, errno);
    return fd;
}

std::string NotATerminal(const std::string& path) {
    struct stat st {};
    // A failed stat also returns "", leaving the open to report the real error.
    if (::stat(path.c_str(), &st) != 0 || S_ISCHR(st.st_mode)) return {};
    if (S_ISREG(st.st_mode)) return "a regular file, not a terminal";
    if (S_ISFIFO(st.st_mode)) return "a FIFO, not a terminal";
    if (S_ISSOCK(st.st_mode)) return "a socket, not a terminal";
    if (S_ISDIR(st.st_mode)) return "a directory, not a terminal";
    if (S_ISBLK(st.st_mode)) return "a block device, not a terminal";
    // Reached only for a file type that none of the tests above match.
    return "not a terminal";
}

std::string AccessAdvice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "you lack access to " + path;
    std::string group = std::to_string(st.st_gid);
    if (const struct group* g = ::getgrgid(st.st_gid); g != nullptr && g->gr_name != nullptr)
        group = g->gr_name;
    std::string owner = std::to_string(st.st_uid);
    if (const struct passwd* pw = ::getpwuid(st.st_uid); pw != nullptr && pw->pw_name != nullptr)
        owner = pw->pw_name;
    char mode[8];
    // Permission and special bits only, as four octal digits: a typical group-shared device prints
    // 0660.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string who =
        "you lack access to " + path + " (owner " + owner + ", group " + group + ", mode " + mode + ")";
    // Checked before the group, since for the owner the owner bits alone decide.
    if (st.st_uid == ::geteuid()) return who + ": it is yours but closed to you: chmod u+rw " + path;
    // Joining the group helps only when the group may read and write the
    // device, and never when the group is root's.
    const bool groupHelps = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid != 0;
    if (!groupHelps) {
        return who + ": only " + owner +
               " may open it and its group cannot help; a udev rule or the administrator must "
               "grant you access";
    }
    // Already a member in the user database, not yet in this login.
    if (const struct passwd* me = ::getpwuid(::geteuid()); me != nullptr && me->pw_name != nullptr) {
        // getgrouplist fills at most count entries and, when there are more, returns -1 with count
        // set to the number needed; the list is then resized and the call repeated.
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (::getgrouplist(me->pw_name, ::getegid(), groups.data(), &count) < 0 && count > 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(me->pw_name, ::getegid(), groups.data(), &count);
        }
        // Trims the vector to the entries actually filled, and to nothing if count came back
        // negative.
        groups.resize(static_cast<size_t>(std::max(count, 0)));
        if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
            return "you lack access to " + path + " (group " + group + "): you are in group " +
                   group + " but this login is older than that: log in again";
        }
    }
    // Reached when the group would help and the user is not yet in it.
    return "you lack access to " + path + " (group " + group + "): sudo usermod -aG " + group +
           " $USER, then log in again";
}

Availability Probe(const std::string& path) {
    // Unlike OpenExclusive, any open error other than access or busy counts as Missing, including
    // ENOENT and ENXIO.
    if (!NotATerminal(path).empty()) return Availability::NotATerminal;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return Availability::NoAccess;
        if (errno == EBUSY) return Availability::Busy;
        return Availability::Missing;
    }
    Availability result = Availability::Free;
    int exclusive = 0;
    if (::isatty(fd) == 0) {
        result = Availability::NotATerminal;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
               (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)) {
        result = Availability::Busy;
    }
    ::close(fd);  // the flock goes with it; TIOCEXCL was never ours
    return result;
}

bool Configure(int fd, uint32_t baudRate) {
    speed_t speed{};
    if (!BaudConstant(baudRate, speed)) {
        errno = EINVAL;
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    // cfmakeraw leaves these input flags as they were; clearing them turns off software flow
    // control and parity checking.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, so a missing carrier neither blocks nor hangs up the
    // port; CREAD enables the receiver.
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;
    // TCSANOW applies the settings at once, without waiting for queued output to drain.
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

void DropDtrAndRts(int fd) {
    const int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIC, &lines);
}

void DropDtr(int fd) {
    const int lines = TIOCM_DTR;
    (void)::ioctl(fd, TIOCMBIC, &lines);
}

void Flush(int fd) { (void)::tcflush(fd, TCIOFLUSH); }

int QueuedBytes(int fd) {
    int queued = 0;
    // FIONREAD counts bytes received and not yet read; the failure value -1 cannot be confused
    // with an empty queue.
    if (::ioctl(fd, FIONREAD, &queued) != 0) return -1;
    return queued;
}

void Close(int fd) {
    (void)::ioctl(fd, TIOCNXCL);  // fails harmlessly on a device already gone
    (void)::close(fd);
}

// generic_category gives the same text strerror would for the errno value.
std::string ErrorText(int err) { return std::generic_category().message(err); }

}  // namespace posix_port

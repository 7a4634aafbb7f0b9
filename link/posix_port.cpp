#include "posix_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace posix_port {

namespace {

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

int OpenExclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) err = EBUSY;  // the lock is held: the port is in use
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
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
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;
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
    if (::ioctl(fd, FIONREAD, &queued) != 0) return -1;
    return queued;
}

void Close(int fd) { (void)::close(fd); }

std::string ErrorText(int err) { return std::generic_category().message(err); }

}  // namespace posix_port

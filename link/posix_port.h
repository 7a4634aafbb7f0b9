#pragma once
// The one place that talks termios. Everything here works on a descriptor
// and reports failures the POSIX way (false or -1, errno set), so that the
// link can keep the system's reason for its messages.
#include <cstdint>
#include <string>

namespace posix_port {

// Opens a serial device for exclusive use: O_RDWR, O_NOCTTY, O_NONBLOCK,
// O_CLOEXEC; then flock(LOCK_EX | LOCK_NB) (keeps out every program that
// takes the same lock, root's too) and TIOCEXCL (keeps other users' opens
// out). A terminal someone else already made exclusive counts as held even
// when root could open it anyway. Returns the descriptor, or -1 with errno
// set and nothing left open. A port held by someone else gives EBUSY,
// whichever check noticed it; anything but a terminal character device
// gives ENOTTY (NotATerminal says what it is).
int OpenExclusive(const std::string& path);

// "" when path is a character device (or missing: the open will say so);
// otherwise what it is instead: "a regular file, not a terminal", "a FIFO,
// not a terminal", "a socket, not a terminal", "a directory, …".
std::string NotATerminal(const std::string& path);

// For an open that failed with EACCES: who may open path and how to become
// one of them ("you lack access to /dev/ttyUSB0 (group dialout): sudo usermod
// -aG dialout $USER, then log in again"). The group is named only when it
// can help (it may read and write the device and is not root's); otherwise
// the owner and mode, and that a udev rule or the administrator must grant
// access.
std::string AccessAdvice(const std::string& path);

enum class Availability { Free, Busy, NoAccess, Missing, NotATerminal };
// Whether path could be opened for exclusive use now: opens it briefly
// (without TIOCEXCL) to ask, and closes it again.
Availability Probe(const std::string& path);

// Raw 8N1 at baudRate in both directions, receiver on, modem lines ignored,
// no hardware or software flow control; every other field stays as the
// driver had it. False with errno set when the rate is not one termios knows
// (EINVAL) or the driver refuses the settings.
bool Configure(int fd, uint32_t baudRate);

// Both outputs of the modem control low. Pseudo-terminals have no modem
// lines and refuse; that is ignored.
void DropDtrAndRts(int fd);
void DropDtr(int fd);

// Discards what is queued in both directions.
void Flush(int fd);

// Bytes the driver holds for reading, or -1 with errno set (EIO once the
// device has hung up).
int QueuedBytes(int fd);

// Clears TIOCEXCL, so that a released port is free for ordinary users
// again (a pseudo-terminal whose other end stays open keeps the flag), then
// closes fd.
void Close(int fd);

// The system's text for errno value err ("Device or resource busy").
std::string ErrorText(int err);

}  // namespace posix_port

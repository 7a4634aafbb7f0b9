#pragma once
// The one place that talks termios. Everything here works on a descriptor
// and reports failures the POSIX way (false or -1, errno set), so that the
// link can keep the system's reason for its messages.
#include <cstdint>
#include <string>

namespace posix_port {

// Opens a serial device for exclusive use: O_RDWR, O_NOCTTY, O_NONBLOCK,
// O_CLOEXEC, then TIOCEXCL (keeps other users out) and flock(LOCK_EX |
// LOCK_NB) (keeps out root too, and every program that takes the same lock).
// Returns the descriptor, or -1 with errno set and nothing left open. A port
// held by someone else gives EBUSY, whichever of the two checks noticed it.
int OpenExclusive(const std::string& path);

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

void Close(int fd);

// The system's text for errno value err ("Device or resource busy").
std::string ErrorText(int err);

}  // namespace posix_port

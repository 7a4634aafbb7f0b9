#pragma once
// Writes every byte to a non-blocking line that a monitor reads. A reader
// that stops reading fills the line; after stallSeconds of that the write
// gives up with the reason in error instead of hanging the bench.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline bool WriteAllOrStall(int fd, const std::vector<uint8_t>& bytes, int stallSeconds,
                            const char* reader, std::string& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, stallSeconds * 1000) == 0) {
                error = std::string(reader) + " stopped reading (the line stayed full for " +
                        std::to_string(stallSeconds) + " s)";
                return false;
            }
            continue;
        }
        if (n <= 0) {
            error = std::string("write: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

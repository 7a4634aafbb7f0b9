/*
 * Sends paced bytes to a file descriptor through a backlog that a drop gate fills and trims. Write
 * admits the new bytes, then flushes. If bytes are left over and dropping is allowed, the gate
 * cuts the backlog. Otherwise it polls for room in steps of at most 100 ms until the backlog
 * empties or stop() returns true. Flush writes the whole backlog in one call each time and tells
 * the gate how many bytes went out.
 */
#include "line_out.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

int64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace

CLineOut::Result CLineOut::Flush() {
    std::vector<uint8_t> buf;
    while (!m_backlog.empty()) {
        buf.clear();
        for (const PacedByte& b : m_backlog) buf.push_back(b.value);
        const ssize_t n = ::write(m_fd, buf.data(), buf.size());
        if (n > 0) {
            m_bytesSent += static_cast<uint64_t>(n);
            m_gate.Sent(m_backlog, static_cast<size_t>(n));
            continue;
        }
        // EINTR and EAGAIN both report Ok with the backlog left in place, so Write decides whether
        // to cut or wait.
        if (n < 0 && errno == EINTR) return Result::Ok;  // the caller looks at stop()
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::Ok;
        // A write that returns 0 records errno as 0 and reports Failed, while EPIPE and EIO report
        // Closed.
        m_errno = n < 0 ? errno : 0;
        return (m_errno == EPIPE || m_errno == EIO) ? Result::Closed : Result::Failed;
    }
    return Result::Ok;
}

CLineOut::Result CLineOut::Write(const PacedWrite& w, const std::function<bool()>& stop,
                                 int64_t& waitedNs) {
    waitedNs = 0;
    m_gate.Admit(w.bytes, m_backlog);
    Result r = Flush();
    if (r != Result::Ok || m_backlog.empty()) return r;
    if (m_dropWhenFull) {
        m_gate.Cut(m_backlog);
        return Result::Ok;
    }
    // waitedNs counts only this polling loop, so a write that cuts or finishes at once reports 0.
    const int64_t start = MonotonicNs();
    while (!m_backlog.empty() && !stop()) {
        pollfd pfd{m_fd, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        r = Flush();
        if (r != Result::Ok) break;
    }
    waitedNs = MonotonicNs() - start;
    return r;
}

void CLineOut::Reset(int fd) {
    m_fd = fd;
    m_backlog.clear();
    m_gate.Reset();
}

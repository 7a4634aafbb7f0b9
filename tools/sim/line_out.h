#pragma once
// Hands paced writes to the pseudo-terminal or to standard output.
//
// On the pseudo-terminal (non-blocking) a full buffer never stalls the
// simulator: generated frames keep their schedule and whole slots are lost
// (see drop_gate.h). A replay keeps every byte and waits for room instead,
// checking stop() between short waits. Standard output is written blocking;
// a reader that goes away ends the run quietly.
#include <cstdint>
#include <deque>
#include <functional>

#include "drop_gate.h"
#include "pacing.h"

class CLineOut {
public:
    enum class Result { Ok, Closed, Failed };

    CLineOut(int fd, bool dropWhenFull) : m_fd(fd), m_dropWhenFull(dropWhenFull) {}

    // waitedNs: how long a waiting write (replay) held the schedule up.
    Result Write(const PacedWrite& w, const std::function<bool()>& stop, int64_t& waitedNs);

    // The port was replugged: what was pending belonged to the old line.
    void Reset(int fd);

    uint64_t SlotsDropped() const { return m_gate.SlotsDropped(); }
    uint64_t BytesSent() const { return m_bytesSent; }
    int Error() const { return m_errno; }

private:
    Result Flush();

    int m_fd;
    bool m_dropWhenFull;
    CDropGate m_gate;
    std::deque<PacedByte> m_backlog;
    int m_errno = 0;
    uint64_t m_bytesSent = 0;
};

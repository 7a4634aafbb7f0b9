#pragma once
// The simulator's end of the serial line: a pseudo-terminal whose slave looks
// like the module's port (raw, 38400 8N1), registered in the port directory
// under the port's link name so that the monitor's COM<N> resolves to it.
#include <cstdint>
#include <functional>
#include <string>

class CSimPort {
public:
    CSimPort() = default;
    ~CSimPort();
    CSimPort(const CSimPort&) = delete;
    CSimPort& operator=(const CSimPort&) = delete;

    // Makes a new pseudo-terminal. The master is non-blocking, so a full
    // buffer never stalls the simulator.
    bool Open(std::string& error);

    // Closes master and slave: a reader on the slave sees a hang-up.
    void Close();

    bool IsOpen() const { return m_master >= 0; }
    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slavePath; }

    // Discards whatever a reader wrote to the slave; the module never listens.
    // Counts the times a reader flushed the bytes queued for it. Also lets
    // go of a reader's exclusive flag once no reader has the slave open.
    void DrainInput();

    // TIOCEXCL belongs to the terminal, not to whoever set it: since the
    // simulator keeps a slave descriptor of its own, the terminal outlives a
    // reader killed with SIGKILL (which never cleared the flag), and every
    // later open, root's included, would fail with EBUSY until the simulator
    // restarted. So the simulator counts the opens and closes of the slave
    // (inotify) and clears the flag when the last reader has gone.
    // Returns true when it cleared it.
    bool ReleaseExclusiveWhenAlone();

    // Starts watching for a reader: who opens the slave, and when its input
    // is flushed (packet mode tells the master). Call before the port is
    // registered, so that no reader can come unseen.
    bool WatchForReader(std::string& error);
    // Waits until a reader has opened the slave and flushed what was queued
    // (a monitor's open does), or, for a reader that does not flush, a
    // moment after its open. False when stop() ended the wait first.
    bool WaitForReader(const std::function<bool()>& stop);
    // Flushes of the reader's input seen after WaitForReader returned: each
    // one threw away whatever was queued and not yet read.
    uint64_t ReaderFlushes() const { return m_flushes; }

private:
    int m_master = -1;
    // The simulator keeps a slave descriptor of its own for the whole life of
    // the pseudo-terminal: it pins the raw settings when readers come and
    // go, and without any slave open the master sees hang-ups and its writes
    // fail. Nothing reads it, so bytes written while no monitor listens fill
    // the slave's buffer (the monitor's port open flushes them); once full,
    // writes fail with EAGAIN and the simulator drops whole frames.
    int m_slave = -1;
    std::string m_slavePath;
    int m_inotify = -1;      // IN_OPEN on the slave, while watching for a reader
    int m_openWatch = -1;    // IN_OPEN and IN_CLOSE on the slave, for its whole life
    int m_nReaders = 0;      // slave descriptions open besides our own
    bool m_packet = false;   // the master is in packet mode
    bool m_readerReady = false;
    uint64_t m_flushes = 0;
};

enum class LinkOutcome { Registered, Replaced, Busy, Failed };

// Points linkPath at target. An existing link to a live device is left alone
// (Busy); a dangling link, whose device has gone, or a stale one that already
// names target (our new pseudo-terminal took a dead one's number), is made
// anew atomically, so that a waiting monitor sees the link re-created.
// message says what happened (for Busy and Failed, why).
LinkOutcome RegisterPortLink(const std::string& linkPath, const std::string& target,
                             std::string& message);

// Removes linkPath if, and only if, it still points at target: a link that
// someone re-pointed meanwhile is theirs.
bool RemovePortLink(const std::string& linkPath, const std::string& target);

#pragma once
// The lock file other serial programs (minicom, picocom, screen, cu) look
// for before they open a device: /run/lock/LCK..<device>, holding the
// owner's PID as ten right-aligned digits and a newline. We take one for
// every device we hold and honour theirs. It is advisory like flock, but it
// is the one convention those programs share with us.
//
// A lock whose PID no longer runs is stale (its owner was killed) and is
// taken over. A lock directory we cannot write (missing, read-only, no
// permission) is not an error: the other locks still protect the port.
#include <sys/types.h>

#include <string>

class UucpLock {
  public:
    enum class Result {
        Taken,    // the lock file is ours
        Busy,     // a live process holds it; Holder() says which
        Skipped,  // the lock directory cannot be written; nothing taken
    };

    UucpLock() = default;
    ~UucpLock() { Release(); }
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    // Locks devicePath (the device itself, not a link to it). A lock this
    // object already holds is released first.
    Result Take(const std::string& devicePath);

    // Removes the lock file if it is still ours (holds our PID). Safe to call
    // when nothing is held, from a signal-free context only.
    void Release();

    bool Held() const { return !m_strPath.empty(); }
    pid_t Holder() const { return m_holder; }
    // After Skipped: why ("a stale lock file /run/lock/LCK..ttyUSB0 of
    // another user cannot be removed: Operation not permitted").
    const std::string& SkipReason() const { return m_strSkipReason; }
    const std::string& Path() const { return m_strPath; }

    // "LCK..ttyUSB0"; a device below /dev/ keeps its subdirectory with '/'
    // turned into '_' ("LCK..pts_3"), as lockdev names them.
    static std::string FileName(const std::string& devicePath);
    // The lock directory: /run/lock unless SetDirectory chose another.
    static std::string Directory();
    // Where every later lock of this process is taken and looked for; ""
    // goes back to /run/lock. For tests, which need a directory they may
    // write without root; the programs never call it.
    static void SetDirectory(std::string directory);
    // The live process that holds devicePath's lock, or 0.
    static pid_t LiveHolder(const std::string& devicePath);

  private:
    std::string m_strPath;  // the lock file we hold, "" when none
    std::string m_strSkipReason;
    pid_t m_holder = 0;     // the live foreign holder seen by the last Take
};

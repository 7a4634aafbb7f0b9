#pragma once
// The runs oxidesk-decode makes over a DecodePipeline that main has set up:
// a file or standard input (RunStream) and a live port (RunLive). Each
// prints its errors and the summary line to standard error and returns the
// program's exit code; main judges the run afterwards.
#include <QString>
#include <chrono>
#include <optional>
#include <string>

#include "decode_options.h"
#include "decode_pipeline.h"

class FdGuard {
  public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// What ends a run besides its input: the stop signals arrive on a
// descriptor (they are blocked in every thread), and an optional deadline.
class Stops {
  public:
    explicit Stops(int signalFd) : m_signalFd(signalFd) {}

    // The deadline, seconds from now (none when seconds <= 0).
    void StartClock(double seconds);

    int SignalFd() const { return m_signalFd; }

    // A poll timeout: -1 without a deadline, 0 once it has passed, else the
    // milliseconds left, rounded up so that the wait never ends early.
    int TimeoutMs() const;

  private:
    int m_signalFd;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

// Reads options.file (or standard input) to its end or a stop.
int RunStream(const DecodeOptions& options, DecodePipeline& session, Stops& stops);
// Decodes live from options.port or options.device until a stop; a run that
// ends while its device is gone fails ("device lost at TIME").
int RunLive(const DecodeOptions& options, DecodePipeline& session, Stops& stops);

// Finishes the session and prints the error (if any) and the summary line
// with summaryTail appended. kExitOk or kExitIo. lost: the error is the
// device lost, which a judged run turns into the link's FAIL rather than an
// ERROR.
int FinishRun(DecodePipeline& session, bool ok, std::string error,
              const std::string& summaryTail = {}, bool lost = false);

// Why a run could not be judged: which part failed ("input", "output",
// "link" for a port that never opened) and the one line already printed.
// A judged run then ends with ERROR (exit 1), never a verdict on the module.
struct RunFailure {
    std::string part;
    std::string why;
};
// The first failure noted; later ones are left out.
void NoteFailure(const char* part, const std::string& why);
const RunFailure& FirstFailure();

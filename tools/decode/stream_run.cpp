#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "decode_runs.h"

namespace {

// Far beyond any station's run, small enough for the clock's arithmetic.
constexpr double kLongestRunSeconds = 1e9;

// The output failed (not merely closed by its reader): the reason is known
// once the session has finished writing.
bool Failed(DecodePipeline& session, std::string& error) {
    session.Finish();
    error = session.Error();
    return false;
}

// Reads fd in batches of at most CBatchDecoder::kMaxBatch bytes until its
// end, the frame limit, the deadline or a signal. Returns false with the
// reason in error on a read or output failure.
bool Pump(int fd, const std::string& name, DecodePipeline& session, const Stops& stops,
          std::string& error) {
    uint8_t buffer[CBatchDecoder::kMaxBatch];
    while (!session.Done()) {
        const int timeout = stops.TimeoutMs();
        if (timeout == 0) return true;
        pollfd fds[3] = {
            {fd, POLLIN, 0}, {stops.SignalFd(), POLLIN, 0}, {session.OutputClosedFd(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = "cannot wait for " + name + ": " + std::strerror(errno);
            return false;
        }
        if (fds[1].revents != 0) return true;
        // Input first: a batch already there is captured before an output
        // failure ends the run.
        if (fds[0].revents == 0) {
            if (fds[2].revents != 0) return session.Feed(nullptr, 0) || Failed(session, error);
            continue;  // the deadline: checked at the top
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (!session.Feed(buffer, static_cast<size_t>(n))) return Failed(session, error);
    }
    return true;
}

// What part of the run an error message is about.
const char* PartOf(const std::string& error) {
    if (error.find("output") != std::string::npos) return "output";
    return "input";
}

RunFailure g_failure;

}  // namespace

void NoteFailure(const char* part, const std::string& why) {
    if (g_failure.part.empty()) g_failure = {part, why};
}

const RunFailure& FirstFailure() {
    return g_failure;
}

void Stops::StartClock(double seconds) {
    if (seconds <= 0.0) return;
    const std::chrono::duration<double> span(std::min(seconds, kLongestRunSeconds));
    m_deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

int Stops::TimeoutMs() const {
    if (!m_deadline) return -1;
    const auto left = *m_deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

int FinishRun(DecodePipeline& session, bool ok, std::string error, const std::string& summaryTail,
              bool lost) {
    if (!session.Finish() && ok) {
        ok = false;
        error = session.Error();
    }
    if (!ok && error.empty()) error = session.Error();
    if (!ok) {
        std::fprintf(stderr, "oxidesk-decode: %s\n", error.c_str());
        if (!lost) NoteFailure(PartOf(error), error);
    }
    std::fprintf(stderr, "%s%s\n", session.Summary().c_str(), summaryTail.c_str());
    return ok ? kExitOk : kExitIo;
}

int RunStream(const DecodeOptions& options, DecodePipeline& session, Stops& stops) {
    const bool fromStdin = options.file == QStringLiteral("-");
    const std::string name = fromStdin ? std::string("standard input")
                                       : "'" + QFile::encodeName(options.file).toStdString() + "'";
    int fd = STDIN_FILENO;
    if (!fromStdin) {
        // Non-blocking: a FIFO without a writer would otherwise block the open
        // itself, out of reach of --seconds and the stop signals. Pump polls
        // before every read, so the flag changes nothing else.
        fd = ::open(QFile::encodeName(options.file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            const std::string why = "cannot open " + name + ": " + std::strerror(errno);
            std::fprintf(stderr, "oxidesk-decode: %s\n", why.c_str());
            NoteFailure("input", why);
            return kExitIo;
        }
    }
    FdGuard input(fromStdin ? -1 : fd);
    // A directory opens fine on Linux and fails only at the first read; say
    // so before anything is written.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::string why = "cannot read " + name + ": " + std::strerror(EISDIR);
        std::fprintf(stderr, "oxidesk-decode: %s\n", why.c_str());
        NoteFailure("input", why);
        return kExitIo;
    }
    if (!options.rawOut.empty()) {
        std::string error;
        if (!session.OpenRawOut(options.rawOut, error)) {
            std::fprintf(stderr, "oxidesk-decode: %s\n", error.c_str());
            NoteFailure("output", error);
            return kExitIo;
        }
    }

    session.Begin("", fromStdin ? std::string("-") : QFile::encodeName(options.file).toStdString(),
                  "");
    stops.StartClock(options.seconds);
    std::string error;
    const bool ok = Pump(fd, name, session, stops, error);
    return FinishRun(session, ok, std::move(error));
}

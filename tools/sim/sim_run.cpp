#include "sim_run.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "line_out.h"
#include "pacing.h"
#include "port_names.h"
#include "receiver_model.h"
#include "sim_port.h"
#include "sim_stream.h"

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int sig) { g_stopSignal = sig; }

bool Stopping() { return g_stopSignal != 0; }

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a stop must cut a sleep short
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    // A reader of standard output that goes away shows as EPIPE.
    signal(SIGPIPE, SIG_IGN);
}

bool g_quiet = false;

template <class... Args>
void Note(const char* fmt, Args... args) {
    if (g_quiet) return;
    std::fprintf(stderr, "oxidesk-sim: ");
    std::fprintf(stderr, fmt, args...);
    std::fputc('\n', stderr);
}

template <class... Args>
void Fail(const char* fmt, Args... args) {
    std::fprintf(stderr, "oxidesk-sim: ");
    std::fprintf(stderr, fmt, args...);
    std::fputc('\n', stderr);
}

// Absolute deadlines on the monotonic clock, counted from one start instant,
// so sleeping never accumulates error.
class CClock {
public:
    CClock() { ::clock_gettime(CLOCK_MONOTONIC, &m_start); }

    // Sleeps until start + ns. Returns false when a stop signal cut it short.
    bool SleepUntil(int64_t ns) const {
        const int64_t total = m_start.tv_nsec + (ns + m_shiftNs);
        timespec due{};
        due.tv_sec = m_start.tv_sec + static_cast<time_t>(total / kNsPerSecond);
        due.tv_nsec = static_cast<long>(total % kNsPerSecond);
        if (due.tv_nsec < 0) {
            due.tv_nsec += kNsPerSecond;
            --due.tv_sec;
        }
        while (!Stopping()) {
            const int rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            if (rc == 0) return true;
            if (rc != EINTR) return true;
        }
        return false;
    }

    // A replay that waited for its reader moves the whole schedule on.
    void Shift(int64_t ns) { m_shiftNs += ns; }

private:
    timespec m_start{};
    int64_t m_shiftNs = 0;
};

struct RunStats {
    uint64_t frames = 0;    // frame slots sent (damaged or not)
    uint64_t damaged = 0;   // of them, damaged by the noisy line
    uint64_t bytes = 0;
    uint64_t unplugs = 0;
    uint64_t slotsDropped = 0;
};

// Where the bytes go: the pseudo-terminal (with its link) or standard output.
class CSink {
public:
    explicit CSink(const SimOptions& o)
        : m_toStdout(o.toStdout), m_port(o.port), m_waitForReader(!o.replayPath.empty()) {}

    ~CSink() { Unplug(); }

    bool Plug(std::string& error) {
        if (m_toStdout) return true;
        if (m_linkPath.empty()) m_linkPath = EnsurePortDirectory() + "/" + PortLinkName(m_port);
        // Checked after making it: a directory someone else made first is
        // found as they left it.
        if (const std::string problem = PortDirectoryProblem(); !problem.empty()) {
            error = problem;
            return false;
        }
        if (!m_pty.Open(error)) return false;
        if (m_waitForReader && !m_pty.WatchForReader(error)) {
            m_pty.Close();
            return false;
        }
        std::string message;
        const LinkOutcome outcome = RegisterPortLink(m_linkPath, m_pty.SlavePath(), message);
        if (outcome == LinkOutcome::Busy || outcome == LinkOutcome::Failed) {
            m_pty.Close();
            error = message;
            m_busy = outcome == LinkOutcome::Busy;
            return false;
        }
        m_message = message;
        return true;
    }

    void Unplug() {
        if (!m_pty.IsOpen()) return;
        // The link goes first, as a device node vanishes with its adapter.
        RemovePortLink(m_linkPath, m_pty.SlavePath());
        m_pty.Close();
    }

    int Fd() const { return m_toStdout ? STDOUT_FILENO : m_pty.Master(); }
    bool ToStdout() const { return m_toStdout; }
    bool Busy() const { return m_busy; }
    const std::string& Message() const { return m_message; }
    void DrainInput() { m_pty.DrainInput(); }
    bool WaitForReader() { return m_pty.WaitForReader([] { return Stopping(); }); }
    uint64_t ReaderFlushes() const { return m_pty.ReaderFlushes(); }
    uint8_t Port() const { return m_port; }

private:
    bool m_toStdout;
    uint8_t m_port;
    // A replay keeps every byte: it starts once a reader holds the port.
    bool m_waitForReader;
    CSimPort m_pty;
    std::string m_linkPath;
    std::string m_message;
    bool m_busy = false;
};

// The source of bytes: a scenario or a capture, one slot at a time.
class CSource {
public:
    struct Piece {
        int64_t nominalNs = 0;
        std::vector<uint8_t> bytes;
        uint64_t tag = 0;
        bool unplugged = false;
        bool isFrame = false;
        bool damaged = false;
    };

    CSource(const SimOptions& o, double slotRate, std::vector<uint8_t> capture, double replayByteNs)
        : m_options(o), m_capture(std::move(capture)), m_replayByteNs(replayByteNs) {
        if (m_capture.empty()) {
            SimSettings s;
            s.scenario = o.scenario;
            s.heartRate = o.heartRate;
            s.spo2 = o.spo2;
            s.signal = o.signal;
            s.gain = o.gain;
            s.slotRate = slotRate;
            s.seed = o.seed;
            s.sequence = o.sequence;
            s.error = o.error;
            m_stream.emplace(s);
            m_slotNs = 1e9 / slotRate;
        }
    }

    // The next piece, or false when --frames, --seconds or the capture's end
    // (without --loop) says the run is over.
    bool Next(Piece& p) {
        return m_stream ? NextSlot(p) : NextReplay(p);
    }

    // Nominal time of the piece that Next() would return.
    int64_t NextNominalNs() const {
        if (m_stream) return std::llround(static_cast<double>(m_nextSlot) * m_slotNs);
        return std::llround(static_cast<double>(m_replayOffset) * m_replayByteNs);
    }

private:
    bool TimeUp(int64_t nominalNs) const {
        return m_options.seconds && static_cast<double>(nominalNs) >= *m_options.seconds * 1e9;
    }

    bool NextSlot(Piece& p) {
        if (m_options.frames && m_frames >= *m_options.frames) return false;
        if (TimeUp(NextNominalNs())) return false;
        const Slot slot = m_stream->Next();
        m_nextSlot = slot.index + 1;
        p = Piece{};
        p.nominalNs = std::llround(static_cast<double>(slot.index) * m_slotNs);
        p.tag = SlotTag(slot.index, slot.line.startsHunting);
        p.unplugged = slot.kind == SlotKind::Unplugged;
        if (slot.kind == SlotKind::Frame) {
            p.bytes = slot.line.bytes;
            p.isFrame = true;
            p.damaged = slot.line.kind != NoiseKind::Clean;
            ++m_frames;
        }
        return true;
    }

    bool NextReplay(Piece& p) {
        if (TimeUp(NextNominalNs())) return false;
        if (m_options.frames && m_replayFrames >= *m_options.frames) return false;
        const size_t at = m_replayOffset % m_capture.size();
        if (m_replayOffset > 0 && at == 0 && !m_options.loop) return false;
        p = Piece{};
        p.nominalNs = NextNominalNs();
        p.tag = SlotTag(m_replayOffset, true);
        // Pieces of up to 11 bytes; a piece ends early at the byte that
        // completes the K-th frame, so --frames cuts exactly there.
        const size_t n = std::min<size_t>(kSimFrameSize, m_capture.size() - at);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = m_capture[at + i];
            p.bytes.push_back(b);
            m_model.Step(b);
            if (!m_model.Accepted().empty()) {
                m_model.ClearAccepted();
                p.isFrame = true;
                ++m_replayFrames;
                if (m_options.frames && m_replayFrames >= *m_options.frames) break;
            }
        }
        m_replayOffset += p.bytes.size();
        return true;
    }

    const SimOptions& m_options;
    std::optional<CSimStream> m_stream;
    double m_slotNs = 0;
    uint64_t m_nextSlot = 0;
    uint64_t m_frames = 0;
    std::vector<uint8_t> m_capture;
    double m_replayByteNs;
    uint64_t m_replayOffset = 0;
    uint64_t m_replayFrames = 0;
    CReceiverModel m_model;
};

int RunUnpaced(CSource& source, CSink& sink, RunStats& stats) {
    std::vector<uint8_t> buf;
    buf.reserve(1 << 16);
    auto flush = [&]() -> int {
        size_t off = 0;
        while (off < buf.size()) {
            const ssize_t n = ::write(sink.Fd(), buf.data() + off, buf.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
                if (Stopping()) return kExitOk;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                if (Stopping()) return kExitOk;
                continue;
            }
            if (n < 0 && errno == EPIPE) return kExitOk;  // the reader is done with us
            Fail("cannot write to standard output: %s", std::strerror(errno));
            return kExitRuntime;
        }
        stats.bytes += buf.size();
        buf.clear();
        return -1;
    };
    CSource::Piece p;
    while (!Stopping() && source.Next(p)) {
        buf.insert(buf.end(), p.bytes.begin(), p.bytes.end());
        if (p.isFrame) ++stats.frames;
        if (p.damaged) ++stats.damaged;
        if (buf.size() >= (1 << 16)) {
            if (const int rc = flush(); rc >= 0) return rc;
        }
    }
    if (const int rc = flush(); rc >= 0) return rc;
    return kExitOk;
}

int RunPaced(CSource& source, CSink& sink, double byteNs, uint64_t seed, RunStats& stats,
             bool replay) {
    CPacer pacer(byteNs, seed ^ 0x5EED0003);
    CLineOut out(sink.Fd(), !replay);
    CClock clock;
    const auto stop = [] { return Stopping(); };
    bool plugged = true;
    bool sourceDone = false;
    int64_t horizon = source.NextNominalNs();

    // Sends one write at its time; false ends the run (exit code in rc).
    int rc = kExitOk;
    auto send = [&](const PacedWrite& w) {
        if (!clock.SleepUntil(w.dueNs)) return false;
        int64_t waited = 0;
        const CLineOut::Result r = out.Write(w, stop, waited);
        clock.Shift(waited);
        if (!sink.ToStdout()) sink.DrainInput();
        stats.slotsDropped = out.SlotsDropped();
        stats.bytes = out.BytesSent();
        if (r == CLineOut::Result::Ok) return true;
        if (r == CLineOut::Result::Closed && sink.ToStdout()) return false;  // reader gone: done
        Fail("cannot write to %s: %s", sink.ToStdout() ? "standard output" : "the pseudo-terminal",
             std::strerror(out.Error()));
        rc = kExitRuntime;
        return false;
    };

    PacedWrite w;
    for (;;) {
        if (Stopping()) return rc;
        if (pacer.TakeWrite(horizon, w)) {
            if (!send(w)) return rc;
            continue;
        }
        if (sourceDone) {
            if (pacer.Empty()) break;
            horizon = CPacer::kNoMoreBytes;
            continue;
        }
        CSource::Piece p;
        if (!source.Next(p)) {
            sourceDone = true;
            continue;
        }
        if (p.unplugged && plugged) {
            // Everything before the unplug still goes out, on time.
            while (pacer.TakeWrite(CPacer::kNoMoreBytes, w)) {
                if (!send(w)) return rc;
            }
            if (!clock.SleepUntil(p.nominalNs)) return rc;
            sink.Unplug();
            plugged = false;
            ++stats.unplugs;
            Note("unplugged com%u", static_cast<unsigned>(sink.Port()));
        } else if (!p.unplugged && !plugged) {
            if (!clock.SleepUntil(p.nominalNs)) return rc;
            std::string error;
            if (!sink.Plug(error)) {
                Fail("cannot plug in again: %s", error.c_str());
                return kExitRuntime;
            }
            out.Reset(sink.Fd());
            plugged = true;
            Note("plugged in again: %s", sink.Message().c_str());
        }
        if (p.isFrame) ++stats.frames;
        if (p.damaged) ++stats.damaged;
        pacer.Add(p.nominalNs, p.bytes, p.tag);
        horizon = source.NextNominalNs();
    }
    // The last write's time is when its bytes are due, not when the tail of
    // the last frame has crossed the wire; wait that out too.
    if (!clock.SleepUntil(pacer.LastByteNs() + std::llround(byteNs))) return rc;
    if (!sink.ToStdout()) {
        // Give a reader the chance to take the last bytes before the
        // pseudo-terminal goes away with them.
        for (int i = 0; i < 20 && !Stopping(); ++i) {
            timespec ts{0, 10'000'000};
            ::nanosleep(&ts, nullptr);
        }
    }
    return rc;
}

}  // namespace

int RunSimulator(const SimOptions& o) {
    g_quiet = o.quiet;
    std::vector<uint8_t> capture;
    const bool replay = !o.replayPath.empty();
    // Before the capture is read: a FIFO waits for its writer, and a stop
    // signal must end that wait like any other.
    InstallSignals();
    if (replay) {
        std::string error;
        if (!ReadCapture(o.replayPath, capture, error)) {
            if (Stopping()) return kExitOk;
            Fail("%s", error.c_str());
            return kExitRuntime;
        }
    }

    const bool paced = !o.toStdout || o.rate || o.lineRate;
    // An unpaced sequence keeps its timeline in the capture: a raw capture's
    // frames are read back at the line rate.
    const bool lineSlots = o.lineRate || (!paced && !o.sequence.empty());
    const double slotRate = lineSlots ? kLineBytesPerSecond / kSimFrameSize : o.rate.value_or(100.0);
    const double lineByteNs = 1e9 / kLineBytesPerSecond;
    // A generated frame crosses the wire at 38400 baud whatever the frame
    // rate; a replay at --rate spreads the capture's bytes evenly instead.
    const double byteNs = replay ? (o.rate ? 1e9 / (*o.rate * kSimFrameSize) : lineByteNs)
                                 : std::min(lineByteNs, 1e9 / (slotRate * kSimFrameSize));

    CSink sink(o);
    std::string error;
    if (!sink.Plug(error)) {
        Fail("%s", error.c_str());
        return kExitRuntime;
    }
    const std::string what =
        replay ? "replay of " + o.replayPath + (o.loop ? " (looping)" : "")
               : "scenario " + std::string(o.scenario ? o.scenario->name : "normal") +
                     (o.sequence.empty() ? "" : ", sequence " + o.sequencePath);
    char pace[64];
    if (!paced) {
        std::snprintf(pace, sizeof pace, "unpaced");
    } else if (o.lineRate || (replay && !o.rate)) {
        std::snprintf(pace, sizeof pace, "at the line rate (3840 bytes/s)");
    } else {
        std::snprintf(pace, sizeof pace, "%g frames/s", slotRate);
    }
    if (!sink.ToStdout()) Note("%s, %s, %s", sink.Message().c_str(), what.c_str(), pace);

    if (replay && !sink.ToStdout()) {
        // Bytes queued before a reader opens the port are flushed by its
        // open: the capture starts once the reader is there.
        Note("waiting for a reader on com%u", static_cast<unsigned>(sink.Port()));
        if (!sink.WaitForReader()) {
            sink.Unplug();
            Note("stopped before a reader came; nothing sent");
            return kExitOk;
        }
    }
    CSource source(o, slotRate, std::move(capture), byteNs);
    RunStats stats;
    const int rc = paced ? RunPaced(source, sink, byteNs, o.seed, stats, replay)
                         : RunUnpaced(source, sink, stats);
    sink.Unplug();
    Note("%llu frames sent (%llu damaged on the line, %llu lost to a full port buffer), %llu bytes%s",
         static_cast<unsigned long long>(stats.frames),
         static_cast<unsigned long long>(stats.damaged),
         static_cast<unsigned long long>(stats.slotsDropped),
         static_cast<unsigned long long>(stats.bytes), g_stopSignal ? ", stopped" : "");
    if (replay && sink.ReaderFlushes() != 0) {
        // Each flush threw away what the reader had not read yet: the replay
        // may not have arrived complete.
        Note("the reader flushed its input %llu times during the replay (it closed or reopened "
             "the port); bytes queued then were lost",
             static_cast<unsigned long long>(sink.ReaderFlushes()));
    }
    return rc;
}

// oxidesk-decode: decodes raw module bytes from a file, standard input or a
// live serial port for automated test stations, with the same link, stream
// ring, framer and decoder as the monitor window.
//
// Threads: a live run decodes on the link's reader thread, inside the batch
// handler, as the window does inside its data message. Everything that ends
// a run (the frame limit, the clock, a stop signal, an output failure)
// ends up on the main thread, which closes the port; closing joins the
// reader, so no frame line can follow the summary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "comm.h"
#include "command_line.h"
#include "decode_session.h"
#include "device_identity.h"
#include "inline_comm_notify.h"
#include "judge_options.h"
#include "lock_holder.h"
#include "port_names.h"
#include "posix_port.h"
#include "uucp_lock.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;

// The monitor's fixed line settings: 38400 baud, 8 data bits, no parity,
// one stop bit.
constexpr uint32_t kBaudRate = 38400;
constexpr uint8_t kByteSize = 8;
constexpr uint8_t kParity = 0;
constexpr uint8_t kStopBits = 0;

// --device opens a path, not a numbered port; the link names it COM0.
constexpr uint8_t kNoPortNumber = 0;

// Far beyond any station's run, small enough for the clock's arithmetic.
constexpr double kLongestRunSeconds = 1e9;

const char* const kDescription =
    "Decodes raw bytes of the pulse-oximetry module (frames of 0xFA, nine payload\n"
    "bytes, 0xFB) read from FILE, from standard input when FILE is '-' or absent,\n"
    "or live from a serial port: --port N opens COM<N> as the monitor resolves it\n"
    "(see --list-ports), --device PATH a device by its path; either is opened\n"
    "exclusively at 38400 baud 8N1 and read batch by batch exactly as the monitor\n"
    "reads it. A device that goes away is waited for and reopened: only the same\n"
    "device (the port-directory link re-created, or the adapter's\n"
    "/dev/serial/by-id name wherever it lands), never whatever else takes its\n"
    "number. Each hang-up and reopen is written to standard error as it happens\n"
    "(UTC time, COM name, device) and counted in the summary.\n"
    "\n"
    "It prints the run as a session stream (--format jsonl, the default: one compact\n"
    "JSON object a line; --format csv: one header row, then one row a line): a\n"
    "header (format, start time, program, COM name, device), then for every decoded\n"
    "frame a line with type \"frame\", t (seconds since the start, monotonic clock,\n"
    "to the millisecond) and the keys frame (1-based number of the decoded frame),\n"
    "wave, heart_rate, spo2, status, wave_gain, signal, arrows and beat: the texts\n"
    "exactly as the monitor's fields show them after that frame (\"---\" and three\n"
    "blanks included), wave and signal as numbers, beat true when the frame is\n"
    "sensor-ready and carries the beat bit; then hr, spo2_pct (numbers, null when\n"
    "the field shows no figure) and gain. Link events (opened, closed, hangup,\n"
    "reopened), silences longer than the watchdog's 1.1 s and frames dropped (per\n"
    "second) are lines of type \"event\"; a summary line ends the stream. The\n"
    "decoder starts from zero for each run. A summary line (bytes read, frames\n"
    "decoded, frames dropped) also goes to standard error at the end.\n"
    "\n"
    "A run ends at the end of FILE, after --count frames, after --seconds, or on\n"
    "SIGINT, SIGTERM, SIGHUP (its terminal closed) or SIGQUIT, whichever comes\n"
    "first; a live run has no end of its own, and every one of these ends it\n"
    "with its closed event, summary and verdict, its port and lock released.\n"
    "The summary is printed however it ends, also when the reader of standard\n"
    "output goes away (`oxidesk-decode ... | head -2`), which ends the run too.\n"
    "\n"
    "Exit status:\n"
    "  0  the input was read to its end, or the run was stopped (--count,\n"
    "     --seconds, SIGINT, SIGTERM, SIGHUP, SIGQUIT)\n"
    "  1  input or output error (missing or unreadable FILE, a directory, a port\n"
    "     that has no device or cannot be opened, standard output, a raw output\n"
    "     or the JUnit file that cannot be written), or, without expectations, a\n"
    "     live run that ended while its device was gone (\"device lost at TIME\")\n"
    "  2  bad usage\n"
    "  3  an expectation failed (see below), the link's included: with\n"
    "     expectations, a run that ended with its device gone fails\n\n";

// A standard stream the caller closed (`<&-`, `>&-`) would hand its number
// to the next descriptor opened (the input file, the signal descriptor, the
// raw capture), and frames or reads would silently go to the wrong place.
// Each closed one is held by /dev/null opened the other way round, so that
// using it fails with EBADF exactly as the closed stream would.
void HoldClosedStandardStreams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

int UsageError(const QString& what) {
    return CommandLine::UsageError("oxidesk-decode", what);
}

// Why a run could not be judged: which part failed ("input", "output",
// "link" for a port that never opened) and the one line already printed.
// A judged run then ends with ERROR (exit 1), never a verdict on the module.
struct RunFailure {
    std::string part;
    std::string why;
};
RunFailure g_failure;

void NoteFailure(const char* part, const std::string& why) {
    if (g_failure.part.empty()) g_failure = {part, why};
}

// What part of the run an error message is about.
const char* PartOf(const std::string& error) {
    if (error.find("output") != std::string::npos) return "output";
    return "input";
}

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

struct Options {
    JudgeOptions judge;
    enum class Source { Stream, Port, Device, ListPorts };
    Source source = Source::Stream;
    QString file = QStringLiteral("-");
    uint8_t port = kNoPortNumber;
    std::string device;
    bool statsOnly = false;
    std::string rawOut;
    session::StreamFormat format = session::StreamFormat::JsonLines;
    uint64_t count = 0;    // 0: no frame limit
    double seconds = 0.0;  // 0: no time limit
};

// What ends a run besides its input: the stop signals arrive on a
// descriptor (they are blocked in every thread), and an optional deadline.
class Stops {
  public:
    explicit Stops(int signalFd) : m_signalFd(signalFd) {}

    void StartClock(double seconds) {
        if (seconds <= 0.0) return;
        const std::chrono::duration<double> span(std::min(seconds, kLongestRunSeconds));
        m_deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
    }

    int SignalFd() const { return m_signalFd; }

    // A poll timeout: -1 without a deadline, 0 once it has passed, else the
    // milliseconds left, rounded up so that the wait never ends early.
    int TimeoutMs() const {
        if (!m_deadline) return -1;
        const auto left = *m_deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    }

  private:
    int m_signalFd;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

// The output failed (not merely closed by its reader): the reason is known
// once the session has finished writing.
bool Failed(DecodeSession& session, std::string& error) {
    session.Finish();
    error = session.Error();
    return false;
}

// Reads fd in batches of at most DecodeSession::kMaxBatch bytes until its
// end, the frame limit, the deadline or a signal. Returns false with the
// reason in error on a read or output failure.
bool Pump(int fd, const std::string& name, DecodeSession& session, const Stops& stops,
          std::string& error) {
    uint8_t buffer[DecodeSession::kMaxBatch];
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

// lost: the error is the device lost, which a judged run turns into the
// link's FAIL rather than an ERROR.
int Finish(DecodeSession& session, bool ok, std::string error,
           const std::string& summaryTail = {}, bool lost = false) {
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

int RunStream(const Options& options, DecodeSession& session, Stops& stops) {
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
    return Finish(session, ok, std::move(error));
}

// "2026-12-13T01:02:03.456Z"
std::string UtcTime(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// Writes each hang-up and reopen of the live port to stderr as it happens
// and keeps count. Events arrive on the reader thread; the main thread
// reads the counts after ClosePort has joined it.
class LinkEventLog : public CCommObserver {
  public:
    // The session stream records each hang-up and reopen as well.
    explicit LinkEventLog(DecodeSession& session) : m_session(session) {}

    void OnLinkEvent(const CommLinkEvent& e) override {
        const std::string when = UtcTime(e.when);
        // A device given by path has no COM name worth showing.
        const std::string port = e.portNo == kNoPortNumber ? "port" : e.portName;
        if (e.kind == CommLinkEvent::Kind::HungUp) {
            ++m_nHangUps;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strLostAt = when;
            std::fprintf(stderr, "oxidesk-decode: %s %s hung up (%s); waiting for %s\n",
                         when.c_str(), port.c_str(), e.device.c_str(), e.identity.c_str());
            m_session.OnLinkEvent(session::EventKind::HangUp, e.device);
        } else if (e.kind == CommLinkEvent::Kind::Reopened) {
            ++m_nReopens;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strLostAt.clear();
            std::fprintf(stderr, "oxidesk-decode: %s %s reopened (%s)\n", when.c_str(),
                         port.c_str(), e.device.c_str());
            m_session.OnLinkEvent(session::EventKind::Reopened, e.device);
        }
    }
    uint64_t HangUps() const { return m_nHangUps; }
    uint64_t Reopens() const { return m_nReopens; }
    // When the device went for the last time, "" while it is there.
    std::string LostAt() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strLostAt;
    }
    // ", 1 hang-up, 0 reopens" once the device has ever gone, else "".
    std::string SummaryTail() const {
        if (m_nHangUps == 0) return {};
        return ", " + std::to_string(m_nHangUps.load()) +
               (m_nHangUps == 1 ? " hang-up, " : " hang-ups, ") +
               std::to_string(m_nReopens.load()) + (m_nReopens == 1 ? " reopen" : " reopens");
    }

  private:
    DecodeSession& m_session;
    std::atomic<uint64_t> m_nHangUps{0};
    std::atomic<uint64_t> m_nReopens{0};
    mutable std::mutex m_mutex;  // guards m_strLostAt
    std::string m_strLostAt;
};

// Waits on the main thread until the batch handler reports the end of the
// run, the deadline passes or a signal arrives.
bool WaitForStop(int stopFd, int outputClosedFd, const Stops& stops, std::string& error) {
    for (;;) {
        const int timeout = stops.TimeoutMs();
        if (timeout == 0) return true;
        pollfd fds[3] = {
            {stopFd, POLLIN, 0}, {stops.SignalFd(), POLLIN, 0}, {outputClosedFd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot wait for the port: ") + std::strerror(errno);
            return false;
        }
        if (ready > 0) return true;
    }
}

int RunLive(const Options& options, DecodeSession& session, Stops& stops) {
    if (!options.rawOut.empty()) {
        // Before the port: once it is open the reader thread owns the session.
        std::string error;
        if (!session.OpenRawOut(options.rawOut, error)) {
            std::fprintf(stderr, "oxidesk-decode: %s\n", error.c_str());
            NoteFailure("output", error);
            return kExitIo;
        }
    }
    const FdGuard stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) {
        std::fprintf(stderr, "oxidesk-decode: cannot create an event: %s\n", std::strerror(errno));
        return kExitIo;
    }

    // Reader thread only. Once the run has ended the handler still drains
    // every batch, so the link ring never backs up, but feeds nothing.
    bool ended = false;
    InlineCommNotify notify(
        [&](CComm& comm, uint8_t /*portNo*/) {
            uint8_t batch[CComm::kRxRingSize];
            size_t size = 0;
            for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
                if (comm.IsRxPending() && size < sizeof batch) batch[size++] = comm.ReadRxByte();
            }
            if (ended) return;
            if (!session.Feed(batch, size) || session.Done()) {
                ended = true;
                const uint64_t one = 1;
                (void)!::write(stop.get(), &one, sizeof one);
            }
        },
        [](const std::string& text, const std::string& caption) {
            std::fprintf(stderr, "oxidesk-decode: %s: %s\n", caption.c_str(), text.c_str());
        });

    LinkEventLog events(session);
    // Declared after the handler and the log it calls, so it is closed
    // before they go.
    CComm comm;
    comm.SetPortParams(options.port, kBaudRate, kByteSize, kParity, kStopBits);
    if (options.source == Options::Source::Device) comm.SetDevicePath(options.device);
    comm.SetNotifyWindow(&notify);
    comm.SetObserver(&events);
    comm.InitEvents();
    // Before the port opens: from then on the reader thread feeds the session.
    const std::string devicePath = options.source == Options::Source::Device
                                       ? options.device
                                       : ResolvePortPath(options.port);
    session.Prepare(options.source == Options::Source::Device ? std::string() : PortName(options.port),
                    devicePath, "");
    session.PortOpening();
    if (!comm.OpenPort()) {
        std::string reason = comm.LastOpenError();
        // A device given by path has no COM name worth showing.
        const std::string noName = PortName(kNoPortNumber) + ": ";
        if (options.source == Options::Source::Device && reason.rfind(noName, 0) == 0) {
            reason.erase(0, noName.size());
        }
        std::fprintf(stderr, "oxidesk-decode: %s\n", reason.c_str());
        NoteFailure("link", reason);
        return kExitIo;
    }

    session.OnLinkEvent(session::EventKind::Opened, devicePath);
    stops.StartClock(options.seconds);
    std::string error;
    const bool waited = WaitForStop(stop.get(), session.OutputClosedFd(), stops, error);
    comm.ClosePort();  // joins the reader: the session is ours again
    // The summary that follows counts a hang-up still open here as the
    // device lost (closing the port does not bring it back).
    session.OnLinkEvent(session::EventKind::Closed, "");
    if (!waited) return Finish(session, false, std::move(error), events.SummaryTail());
    if (!session.Error().empty())
        return Finish(session, false, session.Error(), events.SummaryTail());
    // A station must not take a run whose module vanished for a pass.
    if (const std::string lost = events.LostAt(); !lost.empty()) {
        return Finish(session, false, "device lost at " + lost, events.SummaryTail(), true);
    }
    return Finish(session, true, {}, events.SummaryTail());
}

// "free", "busy (process 123)", "dangling", …: whether another program
// holds the device. Probing opens it briefly, as any serial program would.
std::string PortState(const std::string& device, bool dangling) {
    if (dangling) return "dangling";
    // The lock file's PID, else the flock's holder from /proc/locks.
    if (const std::string holder = DescribeHolder(device); !holder.empty()) {
        return "busy (" + holder + ")";
    }
    switch (posix_port::Probe(device)) {
        case posix_port::Availability::Free:
            return "free";
        case posix_port::Availability::Busy:
            // TIOCEXCL alone: the system does not say who set it.
            return "busy (holder unknown: exclusive use, no lock file, no flock)";
        case posix_port::Availability::NoAccess:
            return "no-access";
        case posix_port::Availability::Missing:
            return "missing";
        case posix_port::Availability::NotATerminal:
            return "not-a-terminal";
    }
    return "unknown";
}

// "COM<N> <device> <state>[ <stable name>[ (<vendor:product …>)]]"
void PrintPort(const std::string& name, const std::string& device, bool dangling) {
    std::string line = name + " " + device + " " + PortState(device, dangling);
    if (!dangling) {
        if (const std::string stable = StableNameOf(device); !stable.empty()) line += " " + stable;
        if (const std::string usb = UsbDetailsOf(device); !usb.empty()) line += " (" + usb + ")";
    }
    std::printf("%s\n", line.c_str());
}

int ListPortsNow() {
    if (const std::string problem = PortDirectoryProblem(); !problem.empty()) {
        std::fprintf(stderr, "oxidesk-decode: %s\n", problem.c_str());
        return kExitIo;
    }
    const auto ports = ListPorts();
    for (const PortListing& p : ports)
        PrintPort("COM" + std::to_string(p.number), p.device, p.dangling);
    // Ports 201..255 all open the one \\.\TELNET device.
    constexpr uint8_t kTelnetPort = 201;
    const ResolvedPort telnet = ResolvePort(kTelnetPort);
    if (!telnet.path.empty())
        PrintPort(PortName(kTelnetPort), telnet.path, telnet.path == telnet.link);
    if (ports.empty() && telnet.path.empty()) {
        std::fprintf(stderr,
                     "oxidesk-decode: no port resolves now (no link in %s, no serial device)\n",
                     PortDirectory().c_str());
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitIo;
}

// Fills options from the command line. Returns an exit code when the run
// ends here (help, version, bad usage), nothing when it goes on.
std::optional<int> ParseOptions(Options& options) {
    // -h, -V and the wording of bad usage are every program's.
    CommandLine cli("oxidesk-decode", QString::fromUtf8(kDescription) +
                                          QString::fromUtf8(JudgeOptions::HelpText()));
    QCommandLineParser& parser = cli.Parser();
    const QCommandLineOption port(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Decode live from COM<N>, 1..255 (201..255 are \\\\.\\TELNET): the link "
                       "com<N> in the port directory, else the N-th serial device."),
        QStringLiteral("N"));
    const QCommandLineOption device(QStringLiteral("device"),
                                    QStringLiteral("Decode live from the serial device <PATH>."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption listPorts(
        QStringLiteral("list-ports"),
        QStringLiteral("Print the ports as the monitor would resolve them now, one a line: "
                       "'COM<N> <device> <state> [<stable name> [(<vendor:product name, "
                       "serial>)]]', state being free, busy (held by another program), "
                       "dangling (a port-directory link whose device is gone), no-access or "
                       "not-a-terminal; each device is opened briefly to ask. Then exit."));
    const QCommandLineOption count({QStringLiteral("n"), QStringLiteral("count")},
                                   QStringLiteral("Stop after <K> decoded frames (K >= 1)."),
                                   QStringLiteral("K"));
    const QCommandLineOption seconds(
        QStringLiteral("seconds"),
        QStringLiteral("Stop after <S> seconds (S > 0), counted from the opening of the input."),
        QStringLiteral("S"));
    const QCommandLineOption statsOnly(QStringLiteral("stats-only"),
                                       QStringLiteral("Print only the summary line, no frames."));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("Write the session stream as <FORMAT>: jsonl (JSON Lines, the default) "
                       "or csv."),
        QStringLiteral("FORMAT"));
    const QCommandLineOption rawOut(
        QStringLiteral("raw-out"),
        QStringLiteral("Also write every byte read, unchanged, to <FILE> (a capture to replay "
                       "later)."),
        QStringLiteral("FILE"));
    for (const auto* option :
         {&port, &device, &listPorts, &count, &seconds, &statsOnly, &format, &rawOut}) {
        cli.AddOption(*option);
    }
    options.judge.AddTo(cli);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("Raw module bytes; '-' or nothing reads standard "
                                                "input."),
                                 QStringLiteral("[FILE|-]"));

    if (const std::optional<int> exitCode = cli.Process(QCoreApplication::arguments()))
        return exitCode;

    // A repeated option would silently take its last value (two --port
    // options open the second port); say so instead.
    if (const std::optional<QString> name = cli.RepeatedOption())
        return UsageError(QStringLiteral("--%1 given more than once").arg(*name));

    const QStringList files = parser.positionalArguments();
    if (parser.isSet(listPorts)) {
        if (parser.optionNames().size() > 1 || !files.isEmpty()) {
            return UsageError(QStringLiteral("--list-ports takes no other option or FILE"));
        }
        options.source = Options::Source::ListPorts;
        return std::nullopt;
    }
    if (files.size() > 1) {
        return UsageError(QStringLiteral("expected at most one FILE, got %1").arg(files.size()));
    }
    const int sources =
        (parser.isSet(port) ? 1 : 0) + (parser.isSet(device) ? 1 : 0) + (files.isEmpty() ? 0 : 1);
    if (sources > 1) {
        return UsageError(QStringLiteral("--port, --device and FILE exclude each other"));
    }
    if (parser.isSet(port)) {
        bool ok = false;
        const uint n = parser.value(port).toUInt(&ok, 10);
        if (!ok || n < 1 || n > 255) {
            return UsageError(QStringLiteral("--port needs a number from 1 to 255, got '%1'")
                                  .arg(parser.value(port)));
        }
        options.source = Options::Source::Port;
        options.port = static_cast<uint8_t>(n);
    } else if (parser.isSet(device)) {
        if (parser.value(device).isEmpty())
            return UsageError(QStringLiteral("--device needs a path"));
        options.source = Options::Source::Device;
        options.device = QFile::encodeName(parser.value(device)).toStdString();
    } else if (!files.isEmpty()) {
        options.file = files.front();
    }
    if (parser.isSet(count)) {
        bool ok = false;
        const qulonglong k = parser.value(count).toULongLong(&ok, 10);
        if (!ok || k == 0) {
            return UsageError(
                QStringLiteral("--count needs a whole number of frames above 0, got '%1'")
                    .arg(parser.value(count)));
        }
        options.count = k;
    }
    if (parser.isSet(seconds)) {
        bool ok = false;
        const double s = parser.value(seconds).toDouble(&ok);
        if (!ok || !std::isfinite(s) || s <= 0.0) {
            return UsageError(
                QStringLiteral("--seconds needs a number of seconds above 0, got '%1'")
                    .arg(parser.value(seconds)));
        }
        options.seconds = s;
    }
    if (parser.isSet(rawOut) && parser.value(rawOut).isEmpty()) {
        return UsageError(QStringLiteral("--raw-out needs a file name"));
    }
    if (parser.isSet(format)) {
        const QString f = parser.value(format);
        if (f == QStringLiteral("jsonl")) {
            options.format = session::StreamFormat::JsonLines;
        } else if (f == QStringLiteral("csv")) {
            options.format = session::StreamFormat::Csv;
        } else {
            return UsageError(QStringLiteral("--format is jsonl or csv, got '%1'").arg(f));
        }
    }
    options.rawOut = QFile::encodeName(parser.value(rawOut)).toStdString();
    options.statsOnly = parser.isSet(statsOnly);
    if (QString error; !options.judge.Read(parser, error)) return UsageError(error);
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    HoldClosedStandardStreams();
    // Blocked before any thread exists, so that every thread inherits the
    // mask and the signals reach only the descriptor the main thread polls.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) would otherwise end
    // the process where it stands: no closed event, no summary, the lock
    // file and the port's exclusive claim left behind.
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of standard output that goes away (`| head`) shows as EPIPE,
    // which ends the run with its summary.
    ::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxidesk-decode"));

    Options options;
    if (const std::optional<int> exitCode = ParseOptions(options)) return *exitCode;
    if (options.source == Options::Source::ListPorts) return ListPortsNow();

    const FdGuard signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signalFd.get() < 0) {
        std::fprintf(stderr, "oxidesk-decode: cannot watch for signals: %s\n",
                     std::strerror(errno));
        return kExitIo;
    }
    Stops stops(signalFd.get());

    const JudgeOptions& judge = options.judge;
    // The JUnit file is checked before the run, not after 30 s of it.
    if (const std::string problem = judge.OutputProblem(); !problem.empty()) {
        std::fprintf(stderr, "oxidesk-decode: %s\n", problem.c_str());
        return kExitIo;
    }
    DecodeSession session(options.statsOnly ? nullptr : stdout, options.format,
                          judge.Judging() ? &judge.Config() : nullptr);
    session.SetFrameLimit(options.count);
    const int code = options.source == Options::Source::Stream ? RunStream(options, session, stops)
                                                               : RunLive(options, session, stops);
    if (!judge.Judging()) return code;
    // The verdict follows the summary on standard error: standard output
    // carries the stream. A run that started is judged however it ended; one
    // that failed (no port, no input, a failed output) is an ERROR, never a
    // verdict on the module. A device lost is the link's FAIL (exit 3).
    std::optional<session::SessionHeader> header = session.Header();
    if (!header) header = session.PreparedHeader();
    session::Verdict verdict = session.Header() && session.Verdict()
                                   ? *session.Verdict()
                                   : session::Verdict::ErrorVerdict("input", "nothing was read");
    if (!g_failure.part.empty()) {
        if (session.Header()) {
            verdict.AddError(g_failure.part, g_failure.why);
        } else {
            verdict = session::Verdict::ErrorVerdict(g_failure.part, g_failure.why);
        }
    }
    const int judged = judge.Conclude(
        verdict, JudgeOptions::JUnitInfoFor("oxidesk-decode", header, "", judge.Unit()), stderr,
        "oxidesk-decode");
    if (!g_failure.part.empty()) return kExitIo;
    return judged;
}

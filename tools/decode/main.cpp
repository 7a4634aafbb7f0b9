// oxidesk-decode: decodes raw module bytes from a file, standard input or a
// live serial port for automated test stations, with the same link, stream
// ring, framer and decoder as the monitor window.
//
// Threads: a live run decodes on the link's reader thread, inside the batch
// handler, as the window does inside its data message. Everything that ends
// a run (the frame limit, the clock, a stop signal, an output failure)
// ends up on the main thread, which closes the port; closing joins the
// reader, so no frame line can follow the summary.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "decode_options.h"
#include "decode_runs.h"
#include "link/port_names.h"
#include "port_listing.h"
#include "standard_streams.h"

int main(int argc, char* argv[]) {
    // A closed standard stream would hand its number to the input file, the
    // signal descriptor or the raw capture.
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

    DecodeOptions options;
    if (const std::optional<int> exitCode = ParseDecodeOptions(options)) return *exitCode;
    if (options.source == DecodeOptions::Source::ListPorts) return ListPortsNow();

    const FdGuard signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signalFd.get() < 0) {
        std::fprintf(stderr, "oxidesk-decode: cannot watch for signals: %s\n",
                     std::strerror(errno));
        return kExitIo;
    }
    Stops stops(signalFd.get());

    const JudgeOptions& judge = options.judge;
    const ReferenceOptions& reference = options.reference;
    // The JUnit file is checked before the run, not after 30 s of it.
    if (const std::string problem = judge.OutputProblem(); !problem.empty()) {
        std::fprintf(stderr, "oxidesk-decode: %s\n", problem.c_str());
        return kExitIo;
    }
    // A stored run is judged even without expectations: its record needs
    // the header and summary the judge keeps.
    const bool verdictWanted = judge.Judging() || reference.Judging();
    const bool judging = verdictWanted || reference.Given() || options.station.Storing();
    DecodePipeline session(options.statsOnly ? nullptr : stdout, options.format,
                           judging ? &judge.Config() : nullptr);
    if (reference.Given()) session.JudgeAccuracy(*reference.Config());
    session.SetFrameLimit(options.count);
    const int code = options.source == DecodeOptions::Source::Stream
                         ? RunStream(options, session, stops)
                         : RunLive(options, session, stops);
    // The accuracy tables follow the summary line, judged or not.
    std::optional<session::AccuracyResult> accuracy;
    if (session.Header()) accuracy = session.Accuracy();
    if (accuracy) std::fprintf(stderr, "%s", accuracy->Tables().c_str());
    if (!verdictWanted && !options.station.Storing()) return code;
    // The verdict follows the summary on standard error: standard output
    // carries the stream. A run that started is judged however it ended; one
    // that failed (no port, no input, a failed output) is an ERROR, never a
    // verdict on the module. A device lost is the link's FAIL (exit 3).
    std::optional<session::SessionHeader> header = session.Header();
    if (!header) header = session.PreparedHeader();
    session::Verdict verdict = session.Header() && session.Verdict()
                                   ? *session.Verdict()
                                   : session::Verdict::ErrorVerdict("input", "nothing was read");
    const RunFailure& failure = FirstFailure();
    if (!failure.part.empty()) {
        if (session.Header()) {
            verdict.AddError(failure.part, failure.why);
        } else {
            verdict = session::Verdict::ErrorVerdict(failure.part, failure.why);
        }
    }
    int judged = kExitOk;
    if (verdictWanted) {
        session::JUnitInfo info =
            JudgeOptions::JUnitInfoFor("oxidesk-decode", header, "", judge.Unit());
        if (accuracy) info.systemOut = accuracy->Tables();
        judged = judge.Conclude(verdict, info, stderr, "oxidesk-decode");
    }
    if (options.station.Storing()) {
        StationOptions::RunEnd end;
        end.program = "oxidesk-decode";
        end.header = session.Header();
        end.port = options.source == DecodeOptions::Source::Port ? PortName(options.port) : "";
        end.device = options.source == DecodeOptions::Source::Device ? options.device
                     : options.source == DecodeOptions::Source::Port
                         ? ResolvePortPath(options.port)
                         : QFile::encodeName(options.file).toStdString();
        end.verdict = session.Verdict();
        end.config = &judge.Config();
        end.summary = session.EndSummary();
        end.failed = code != kExitOk || !failure.part.empty();
        if (end.failed)
            end.reason = !failure.why.empty()                         ? failure.why
                         : !end.header                                ? "the input or port could not be opened"
                         : end.summary && end.summary->deviceLost     ? "the device was lost"
                                                                      : "input or output error";
        // The stop signals stay pending on their descriptor: one there now
        // stopped the run before its own end.
        pollfd pending{signalFd.get(), POLLIN, 0};
        end.aborted = ::poll(&pending, 1, 0) > 0;
        // The stream is hashed when it went to a file (not a pipe or a terminal).
        struct stat st {};
        if (!options.statsOnly && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            std::fflush(stdout);
            end.streamPath = "/proc/self/fd/1";
        }
        end.capturePath = options.rawOut;
        results::TestRecord record = options.station.RecordOf(end);
        if (record.stream) {
            std::error_code ec;
            record.stream->path = std::filesystem::read_symlink("/proc/self/fd/1", ec).string();
        }
        if (options.station.Store(std::move(record), stderr, "oxidesk-decode") != kExitOk)
            return kExitIo;
    }
    if (!failure.part.empty()) return kExitIo;
    return verdictWanted ? judged : code;
}

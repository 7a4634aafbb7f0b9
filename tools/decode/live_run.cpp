#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm.h"
#include "decode_runs.h"
#include "inline_comm_notify.h"
#include "link_event_log.h"
#include "live_link.h"
#include "port_names.h"

namespace {

// The monitor's fixed line settings: 38400 baud, 8 data bits, no parity,
// one stop bit.
constexpr uint32_t kBaudRate = 38400;
constexpr uint8_t kByteSize = 8;
constexpr uint8_t kParity = 0;
constexpr uint8_t kStopBits = 0;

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

}  // namespace

int RunLive(const DecodeOptions& options, DecodePipeline& session, Stops& stops) {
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
    InlineCommNotify notify([&](CComm& comm, uint8_t /*portNo*/) {
        uint8_t batch[CComm::kRxRingSize];
        const size_t size = TakeLinkBatch(comm, batch, sizeof batch);
        if (ended) return;
        if (!session.Feed(batch, size) || session.Done()) {
            ended = true;
            const uint64_t one = 1;
            (void)!::write(stop.get(), &one, sizeof one);
        }
    });

    LinkEventLog events(session);
    // Declared after the handler and the log it calls, so it is closed
    // before they go.
    CComm comm;
    comm.SetPortParams(options.port, kBaudRate, kByteSize, kParity, kStopBits);
    if (options.source == DecodeOptions::Source::Device) comm.SetDevicePath(options.device);
    comm.SetNotifyWindow(&notify);
    comm.SetObserver(&events);
    comm.InitEvents();
    // Before the port opens: from then on the reader thread feeds the session.
    const std::string devicePath = options.source == DecodeOptions::Source::Device
                                       ? options.device
                                       : ResolvePortPath(options.port);
    session.Prepare(
        options.source == DecodeOptions::Source::Device ? std::string() : PortName(options.port),
        devicePath, "");
    session.PortOpening();
    if (!comm.OpenPort()) {
        std::string reason = comm.LastOpenError();
        // A device given by path has no COM name worth showing.
        const std::string noName = PortName(kNoPortNumber) + ": ";
        if (options.source == DecodeOptions::Source::Device && reason.rfind(noName, 0) == 0) {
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
    if (!waited) return FinishRun(session, false, std::move(error), events.SummaryTail());
    if (!session.Error().empty())
        return FinishRun(session, false, session.Error(), events.SummaryTail());
    // A station must not take a run whose module vanished for a pass.
    if (const std::string lost = events.LostAt(); !lost.empty()) {
        return FinishRun(session, false, "device lost at " + lost, events.SummaryTail(), true);
    }
    return FinishRun(session, true, {}, events.SummaryTail());
}

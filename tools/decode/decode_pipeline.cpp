#include "decode_pipeline.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

DecodePipeline::DecodePipeline(std::FILE* frames, session::StreamFormat format,
                               const session::ExpectationConfig* judge)
    : m_frames(frames), m_format(format) {
    m_outputClosedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_frames != nullptr) {
        session::SessionWriter::Options options;
        options.format = format;
        // A station reads the pipe line by line: each line goes out at once.
        options.flushSeconds = 0;
        m_writer = std::make_unique<session::SessionWriter>(
            ::fileno(m_frames), false, -1, "standard output", options,
            // Writer thread: flags only; the reason is taken after the join.
            [this](const std::string& /*error*/, int err) {
                m_outputErrno = err;
                // A reader that went away ends the run; any other failure
                // is noticed after the batch in hand (its capture included).
                if (err == EPIPE) {
                    m_outputClosed = true;
                } else {
                    m_outputFailed = true;
                }
                const uint64_t one = 1;
                (void)!::write(m_outputClosedFd, &one, sizeof one);
            });
    }
    if (judge != nullptr) {
        m_verdict = std::make_unique<session::VerdictSink>(*judge, m_writer.get());
    }
    // A summary-only run that judges nothing has no use for records: it
    // only counts, as fast as the data path goes.
    session::RecordSink* sink = m_verdict  ? static_cast<session::RecordSink*>(m_verdict.get())
                                : m_writer ? static_cast<session::RecordSink*>(m_writer.get())
                                           : nullptr;
    if (sink != nullptr) m_recorder = std::make_unique<session::SessionRecorder>(*sink);
}

DecodePipeline::~DecodePipeline() {
    Finish();
    if (m_rawOut != nullptr) std::fclose(m_rawOut);
    if (m_outputClosedFd >= 0) ::close(m_outputClosedFd);
}

void DecodePipeline::Prepare(const std::string& com, const std::string& device,
                             const std::string& byId) {
    m_header.program = "oxidesk-decode";
#ifdef OXIDESK_VERSION
    m_header.version = OXIDESK_VERSION;
#endif
    m_header.com = com;
    m_header.device = device;
    m_header.byId = byId;
}

void DecodePipeline::Begin(const std::string& com, const std::string& device,
                           const std::string& byId) {
    Prepare(com, device, byId);
    StartOnce();
}

void DecodePipeline::StartOnce() {
    std::call_once(m_startOnce, [this] {
        if (m_header.program.empty()) Prepare("", "", "");
        if (m_recorder) m_recorder->Start(m_header);
        m_begun = true;
    });
}

void DecodePipeline::OnLinkEvent(session::EventKind kind, const std::string& device) {
    StartOnce();
    if (kind == session::EventKind::Opened) {
        MarkOpened();
        return;
    }
    if (!m_recorder) return;
    // Called on the reader thread, between its batches, as the framer is.
    if (kind == session::EventKind::Reopened && m_decoder.Framer().CutAtOpen()) {
        m_recorder->OnPartialAtOpen();
    }
    m_recorder->OnLinkEvent(kind, device);
}

void DecodePipeline::PortOpening() {
    m_portOpening = true;
}

void DecodePipeline::MarkOpened() {
    // The reader may hand over its first batch before the main thread has
    // said that the port is open: whoever comes first writes the line.
    std::call_once(m_openedOnce, [this] {
        if (m_recorder) m_recorder->OnLinkEvent(session::EventKind::Opened, m_header.device);
    });
}

bool DecodePipeline::OpenRawOut(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot open raw output '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (m_rawOut != nullptr) std::fclose(m_rawOut);
    m_rawOut = f;
    m_rawOutPath = path;
    return true;
}

bool DecodePipeline::Feed(const uint8_t* data, size_t size) {
    StartOnce();
    if (m_portOpening) MarkOpened();
    while (size > 0 && m_error.empty() && !Done()) {
        const size_t n = size < CBatchDecoder::kMaxBatch ? size : CBatchDecoder::kMaxBatch;
        FeedBatch(data, n);
        data += n;
        size -= n;
    }
    return m_error.empty() && !m_outputFailed;
}

void DecodePipeline::FeedBatch(const uint8_t* data, size_t size) {
    m_nBytesRead += size;
    // The capture is written before decoding so that it holds the batch even
    // if the frame output fails on it.
    if (m_rawOut != nullptr) {
        if (std::fwrite(data, 1, size, m_rawOut) != size || std::fflush(m_rawOut) != 0) {
            Fail("cannot write raw output '" + m_rawOutPath + "'", errno);
            return;
        }
    }
    if (!m_recorder) {
        m_decoder.Decode(
            data, size, [](const FrameReading&) {}, m_nFrameLimit);
        return;
    }
    std::array<FrameReading, CBatchDecoder::kMaxFramesPerBatch> frames;
    size_t count = 0;
    m_decoder.Decode(
        data, size, [&](const FrameReading& reading) { frames[count++] = reading; }, m_nFrameLimit);
    m_recorder->OnBatch(data, size, std::span(frames.data(), count), m_decoder.FramesDropped());
}

bool DecodePipeline::Finish() {
    if (m_finished) return m_error.empty();
    m_finished = true;
    // A run that never started (its input could not be opened) writes no
    // stream at all.
    if (m_begun && m_recorder) m_recorder->Finish();
    if (m_writer) {
        m_writer->Finish();
        if (m_outputFailed) Fail("cannot write standard output", m_outputErrno);
        if (m_writer->NotQueued() != 0) {
            std::fprintf(stderr, "oxidesk-decode: %llu lines could not be queued for output\n",
                         static_cast<unsigned long long>(m_writer->NotQueued()));
        }
    }
    if (m_rawOut != nullptr) {
        const bool ok = std::fflush(m_rawOut) == 0;
        const int err = errno;
        const bool closed = std::fclose(m_rawOut) == 0;
        m_rawOut = nullptr;
        if ((!ok || !closed) && m_error.empty()) {
            Fail("cannot write raw output '" + m_rawOutPath + "'", ok ? errno : err);
        }
    }
    return m_error.empty();
}

void DecodePipeline::Fail(std::string what, int err) {
    if (!m_error.empty()) return;
    m_error = std::move(what);
    if (err != 0) {
        m_error += ": ";
        m_error += std::strerror(err);
    }
}

std::string DecodePipeline::Summary() const {
    return "oxidesk-decode: " + std::to_string(BytesRead()) + " bytes read, " +
           std::to_string(FramesDecoded()) + " frames decoded, " + std::to_string(FramesDropped()) +
           " frames dropped";
}

std::optional<session::Verdict> DecodePipeline::Verdict() const {
    if (!m_verdict) return std::nullopt;
    return m_verdict->Finish();
}

std::optional<session::SessionSummary> DecodePipeline::EndSummary() const {
    if (!m_verdict) return std::nullopt;
    return m_verdict->Summary();
}

std::optional<session::SessionHeader> DecodePipeline::Header() const {
    if (!m_verdict) return std::nullopt;
    return m_verdict->Header();
}

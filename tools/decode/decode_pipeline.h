#pragma once
// The data path and the outputs of one headless decoding run: the batch
// decoder over a byte stream, written as a session stream (a header, one line per
// decoded frame with its time, the link's events, a closing summary), and the
// counts for the summary on standard error. The pipeline does no input of
// its own; whoever reads the bytes (a file, standard input, the link's batch
// handler) hands them to Feed() as they arrive. It is not thread-safe: one
// thread at a time feeds it, and the summary is read only after the feeding
// has ended. Link events may come from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "monitor/batch_decoder.h"
#include "session/line_format.h"
#include "session/session_recorder.h"
#include "session/session_writer.h"
#include "session/verdict_sink.h"

class DecodePipeline {
  public:
    // frames receives the session stream, each line as soon as it is
    // decoded, or nothing when it is null (summary only).
    // judge: expectations to judge the run by (null: none); Verdict() then
    // has the verdict once the run has finished.
    explicit DecodePipeline(std::FILE* frames,
                            session::StreamFormat format = session::StreamFormat::JsonLines,
                            const session::ExpectationConfig* judge = nullptr);
    ~DecodePipeline();
    DecodePipeline(const DecodePipeline&) = delete;
    DecodePipeline& operator=(const DecodePipeline&) = delete;

    // Copies every byte fed from now on, unchanged, to path (truncating it).
    // On failure returns false with the reason in error.
    bool OpenRawOut(const std::string& path, std::string& error);

    // Ends the run at the limit-th decoded frame (0: no limit): no later
    // frame is decoded or printed, and Feed() ignores every later batch.
    // Bytes after that frame in the same batch still count and are captured,
    // so a capture holds whole batches.
    void SetFrameLimit(uint64_t limit) { m_nFrameLimit = limit; }
    // The frame limit has been reached.
    bool Done() const {
        return OutputClosed() || (m_nFrameLimit != 0 && FramesDecoded() >= m_nFrameLimit);
    }

    // Starts the stream with its header (com, device, by_id as they apply);
    // the session's clock starts here. Feed() starts it with an empty one
    // when nobody did.
    void Begin(const std::string& com, const std::string& device, const std::string& byId);
    // The same header, written only when the run starts: at the first batch
    // or link event. A port that fails to open writes no stream.
    void Prepare(const std::string& com, const std::string& device, const std::string& byId);
    // A link event (opened, closed, hang-up, reopened), from any thread.
    // "opened" names the prepared device and is written once.
    void OnLinkEvent(session::EventKind kind, const std::string& device);
    // The port is about to open: its first batch writes the "opened" line
    // if the main thread has not yet.
    void PortOpening();

    // Becomes readable when the reader of the stream has gone away (a pipe
    // closed by `head`): that ends the run like its input's end would.
    int OutputClosedFd() const { return m_outputClosedFd; }
    bool OutputClosed() const { return m_outputClosed.load(); }

    // Takes one batch as it arrived. A batch above CBatchDecoder::kMaxBatch
    // is cut into pieces of that size, each drained before the next. Returns false once an
    // output has failed; Error() then says why and nothing more is written.
    bool Feed(const uint8_t* data, size_t size);

    // Writes the stream's closing lines, flushes and closes the raw copy.
    // Returns false if any output failed (a reader that went away is no
    // failure).
    bool Finish();

    // Why the run failed; read it on the feeding thread or after the run.
    const std::string& Error() const { return m_error; }

    uint64_t BytesRead() const { return m_nBytesRead; }
    uint64_t FramesDecoded() const { return m_decoder.FramesDecoded(); }
    uint64_t FramesDropped() const { return m_decoder.FramesDropped(); }

    // "oxidesk-decode: 14 bytes read, 1 frames decoded, 0 frames dropped"
    std::string Summary() const;

    // After Finish(), when the session was made with expectations.
    std::optional<session::Verdict> Verdict() const;
    // Judges the readings against a reference too (needs judge at
    // construction); call before the run starts.
    void JudgeAccuracy(const session::AccuracyConfig& config) {
        if (m_verdict) m_verdict->JudgeAccuracy(config);
    }
    // After Finish(), when a reference was given.
    std::optional<session::AccuracyResult> Accuracy() const {
        return m_verdict ? m_verdict->Accuracy() : std::nullopt;
    }
    // The header the stream started with (none when it never started).
    std::optional<session::SessionHeader> Header() const;
    // The summary the stream ended with, likewise.
    std::optional<session::SessionSummary> EndSummary() const;
    // The header prepared for a port (written or not): a port that never
    // opened is named by it.
    const session::SessionHeader& PreparedHeader() const { return m_header; }

  private:
    void FeedBatch(const uint8_t* data, size_t size);
    void Fail(std::string what, int err);
    void StartOnce();
    void MarkOpened();

    std::FILE* m_frames;
    session::StreamFormat m_format;
    std::unique_ptr<session::SessionWriter> m_writer;
    std::unique_ptr<session::VerdictSink> m_verdict;  // between recorder and writer
    std::unique_ptr<session::SessionRecorder> m_recorder;
    int m_outputClosedFd = -1;
    std::atomic<bool> m_outputClosed{false};  // the writer thread sets these
    std::atomic<bool> m_outputFailed{false};
    std::atomic<int> m_outputErrno{0};
    bool m_finished = false;
    std::FILE* m_rawOut = nullptr;
    std::string m_rawOutPath;
    std::string m_error;

    // Its ring is 40 kB; keeping it in the session keeps it off the stack.
    // Its counters start at zero for each run, like program start.
    CBatchDecoder m_decoder;
    uint64_t m_nBytesRead = 0;
    uint64_t m_nFrameLimit = 0;
    session::SessionHeader m_header;
    std::once_flag m_startOnce;
    std::once_flag m_openedOnce;
    std::atomic<bool> m_portOpening{false};
    std::atomic<bool> m_begun{false};
};

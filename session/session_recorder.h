#pragma once
// Turns what a data path sees into the records of a session stream: the
// bytes as they arrive (with their time), each decoded frame, the framer's
// drop count, and the link's events. From them it derives what no single
// observation says: silences (no byte for longer than kSilenceSeconds,
// written when bytes flow again or at the end, with their length), the drops
// per second, and the closing summary.
//
// Every call may come from any thread (the window's, a link's reader); a
// lock keeps the records in time order. A call without a time takes the
// session's clock (monotonic seconds since Start) under that lock.
// A data path hands a whole batch over in one call (OnBatch): one lock and
// one clock read per batch, not per frame.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "record_sink.h"
#include "summary.h"

namespace session {

// UTC, ISO 8601 with milliseconds, of a wall-clock time.
std::string IsoUtc(std::chrono::system_clock::time_point when);
// Seconds rounded to the millisecond, as a stream line carries them.
double Millis(double seconds);

class SessionRecorder {
  public:
    explicit SessionRecorder(RecordSink& sink);

    // Writes the header. An empty header.start is filled with now; the
    // session's clock starts here.
    void Start(SessionHeader header);
    double Now() const;

    // The framer's running drop count when the session starts (a window's
    // framer counts from program start).
    void SetFramerDropBaseline(uint64_t total);

    void OnBytes(const uint8_t* data, size_t size);
    void OnBytes(const uint8_t* data, size_t size, double t);
    void OnFrame(const FrameReading& reading);
    void OnFrame(const FrameReading& reading, double t);
    // One batch as the data path handled it: its bytes, the frames decoded
    // from them in order, and the framer's running drop count after it. The
    // frames share the batch's time, when its bytes were taken.
    void OnBatch(const uint8_t* data, size_t size, std::span<const FrameReading> frames,
                 uint64_t framerDropped);
    // The framer's running drop count after a batch; at most one "dropped"
    // line a second carries the difference.
    void OnFramerDrops(uint64_t total);
    void OnFramerDrops(uint64_t total, double t);
    // A frame the link's (re)open cut off (CFramer::CutAtOpen said so).
    void OnPartialAtOpen();
    // Opened, Closed, HangUp, Reopened. A reopen's length is measured from
    // the hang-up when seconds is not given.
    void OnLinkEvent(EventKind kind, const std::string& device);
    void OnLinkEvent(EventKind kind, const std::string& device, double t,
                     std::optional<double> seconds = std::nullopt);

    // Writes what is still owed (a silence running at the end, drops not yet
    // written) and the summary line; returns the summary. Nothing is
    // recorded after it.
    SessionSummary Finish();
    SessionSummary Finish(double t);

    uint64_t Frames() const;

  private:
    void BytesLocked(const uint8_t* data, size_t size, double t);
    void FrameLocked(const FrameReading& reading, double t);
    void DropsLocked(uint64_t total, double t);
    void LinkEventLocked(EventKind kind, const std::string& device, double t,
                         std::optional<double> seconds);
    SessionSummary FinishLocked(double t);
    void Emit(Record record);
    void EndSilence(double t);
    void FlushDrops(double t);
    double Clamp(double t);  // t never goes backwards

    RecordSink& m_sink;
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    bool m_started = false;
    bool m_finished = false;
    double m_lastT = 0;
    SummaryBuilder m_summary;
    uint64_t m_frames = 0;
    std::optional<double> m_lastByteT;  // none while no device is there
    std::optional<double> m_hangupT;
    uint64_t m_dropBase = 0;
    uint64_t m_dropsWritten = 0;
    uint64_t m_dropTotal = 0;
    std::optional<double> m_lastDropLineT;
};

}  // namespace session

/*
 * Turns a data path's observations into session records in time order and hands them to a
 * RecordSink. Each public call takes m_mutex, reads the session clock when no time is given, and
 * passes to a Locked helper; Clamp rounds each time to the millisecond and keeps it from going
 * back. The helpers derive what no call reports: silences from m_lastByteT, drop lines from the
 * framer's running count against m_dropBase, and a reopen's length from m_hangupT. Emit feeds
 * frames and events to the SummaryBuilder before the sink, and after Finish the On calls record
 * nothing.
 */
#include "session_recorder.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace session {

std::string IsoUtc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Whole milliseconds since the epoch: the printed fraction is cut, not rounded, so 12.3459 s
    // shows as 12 s and .345.
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

double Millis(double seconds) {
    // Infinite or NaN seconds pass through unchanged; otherwise 1.23456 becomes round(1234.56) /
    // 1000 = 1.235.
    if (!std::isfinite(seconds)) return seconds;
    return std::round(seconds * 1000.0) / 1000.0;
}

SessionRecorder::SessionRecorder(RecordSink& sink) : m_sink(sink) {}

void SessionRecorder::Start(SessionHeader header) {
    std::lock_guard lock(m_mutex);
    // Now() measures from here; before Start it counts from construction, where m_start is first
    // set.
    m_start = std::chrono::steady_clock::now();
    if (header.start.empty()) header.start = IsoUtc(std::chrono::system_clock::now());
    m_started = true;
    // Bytes are expected from now on: a device that stays mute from the
    // first moment is a silence too.
    m_lastByteT = 0.0;
    // The header goes to the sink directly, not through Emit, so it adds nothing to the summary.
    m_sink.Put(std::move(header));
}

double SessionRecorder::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

double SessionRecorder::Clamp(double t) {
    // Kept to the millisecond here, as the stream writes it: whoever judges
    // the records live works on exactly the times a reader of the recording
    // gets back, so the two verdicts agree to the last digit.
    t = Millis(t);
    // With m_lastT at 2.500, a late t of 2.1 is raised to 2.500, so each record's time is at least
    // the one before it.
    if (t < m_lastT) t = m_lastT;
    m_lastT = t;
    return t;
}

void SessionRecorder::Emit(Record record) {
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // Only frames and events feed the summary; any other record kind goes to the sink
            // alone.
            if constexpr (std::is_same_v<T, FrameRecord> || std::is_same_v<T, EventRecord>)
                m_summary.Add(r);
        },
        record);
    m_sink.Put(std::move(record));
}

void SessionRecorder::SetFramerDropBaseline(uint64_t total) {
    std::lock_guard lock(m_mutex);
    // Setting the total too means a first drop count equal to the baseline owes nothing, and a
    // lower one is ignored by DropsLocked.
    m_dropBase = total;
    m_dropTotal = total;
}

void SessionRecorder::EndSilence(double t) {
    // Needs a byte time to measure from: after HangUp or Closed m_lastByteT is empty and no
    // silence is written. Last byte at 10.000, next at 14.250: a 4.250 s silence stamped 14.250,
    // if that exceeds kSilenceSeconds.
    if (m_lastByteT && t - *m_lastByteT > kSilenceSeconds) {
        EventRecord e;
        e.t = t;
        e.kind = EventKind::Silence;
        e.seconds = Millis(t - *m_lastByteT);
        Emit(e);
    }
}

void SessionRecorder::FlushDrops(double t) {
    // Drops beyond the baseline not yet written: base 40, total 55, 10 written gives 5 owed.
    const uint64_t owed = m_dropTotal - m_dropBase - m_dropsWritten;
    if (owed == 0) return;
    EventRecord e;
    e.t = t;
    e.kind = EventKind::Dropped;
    e.frames = owed;
    Emit(e);
    m_dropsWritten += owed;
    // Starts the one-second hold that DropsLocked keeps between drop lines.
    m_lastDropLineT = t;
}

// The untimed calls read the clock under the lock, so that two threads'
// records reach the sink in the order of their times.
void SessionRecorder::OnBytes(const uint8_t* data, size_t size) {
    std::lock_guard lock(m_mutex);
    BytesLocked(data, size, Now());
}

void SessionRecorder::OnBytes(const uint8_t* data, size_t size, double t) {
    std::lock_guard lock(m_mutex);
    BytesLocked(data, size, t);
}

void SessionRecorder::BytesLocked(const uint8_t* data, size_t size, double t) {
    // An empty call neither ends a silence nor moves the clock.
    if (m_finished || size == 0) return;
    t = Clamp(t);
    // The silence is measured before m_lastByteT moves, from the previous byte to this one.
    EndSilence(t);
    m_lastByteT = t;
    m_summary.AddBytes(size);
    m_sink.PutBytes(data, size);
}

void SessionRecorder::OnFrame(const FrameReading& reading) {
    std::lock_guard lock(m_mutex);
    FrameLocked(reading, Now());
}

void SessionRecorder::OnFrame(const FrameReading& reading, double t) {
    std::lock_guard lock(m_mutex);
    FrameLocked(reading, t);
}

void SessionRecorder::FrameLocked(const FrameReading& reading, double t) {
    if (m_finished) return;
    FrameRecord f;
    f.t = Clamp(t);
    // Frame numbers start at 1.
    f.frame = ++m_frames;
    f.reading = reading;
    Emit(f);
}

void SessionRecorder::OnBatch(const uint8_t* data, size_t size,
                              std::span<const FrameReading> frames, uint64_t framerDropped) {
    std::lock_guard lock(m_mutex);
    // One clock read serves the bytes, every frame and the drop count, so all of them carry the
    // same time.
    const double t = Now();
    BytesLocked(data, size, t);
    for (const FrameReading& reading : frames) FrameLocked(reading, t);
    DropsLocked(framerDropped, t);
}

void SessionRecorder::OnFramerDrops(uint64_t total) {
    std::lock_guard lock(m_mutex);
    DropsLocked(total, Now());
}

void SessionRecorder::OnFramerDrops(uint64_t total, double t) {
    std::lock_guard lock(m_mutex);
    DropsLocked(total, t);
}

void SessionRecorder::DropsLocked(uint64_t total, double t) {
    // The new total is kept even when the line below is held back, so a later line or Finish
    // writes it.
    if (m_finished || total < m_dropTotal) return;
    m_dropTotal = total;
    t = Clamp(t);
    // Lines at 3.000; a rise at 3.400 waits; a call at 4.100 writes one line carrying both rises.
    // The first drop line is never held.
    if (m_lastDropLineT && t - *m_lastDropLineT < 1.0) return;
    FlushDrops(t);
}

void SessionRecorder::OnLinkEvent(EventKind kind, const std::string& device) {
    std::lock_guard lock(m_mutex);
    LinkEventLocked(kind, device, Now(), std::nullopt);
}

void SessionRecorder::OnLinkEvent(EventKind kind, const std::string& device, double t,
                                  std::optional<double> seconds) {
    std::lock_guard lock(m_mutex);
    LinkEventLocked(kind, device, t, seconds);
}

void SessionRecorder::LinkEventLocked(EventKind kind, const std::string& device, double t,
                                      std::optional<double> seconds) {
    if (m_finished) return;
    t = Clamp(t);
    EventRecord e;
    e.t = t;
    e.kind = kind;
    e.device = device;
    switch (kind) {
        case EventKind::Opened:
            m_lastByteT = t;
            break;
        case EventKind::Reopened:
            // Given seconds win; else the time since the hang-up (hang-up 20.000, reopen 23.500:
            // 3.500); else 0.
            e.seconds = Millis(seconds ? *seconds : (m_hangupT ? t - *m_hangupT : 0.0));
            m_hangupT.reset();
            m_lastByteT = t;
            break;
        case EventKind::HangUp:
            // The time without a device is the hang-up's, not a silence.
            if (!m_hangupT) m_hangupT = t;
            // A silence already running is written up to the hang-up; none is measured again until
            // Opened, Reopened or a byte sets m_lastByteT.
            EndSilence(t);
            m_lastByteT.reset();
            break;
        case EventKind::Closed:
            EndSilence(t);
            m_lastByteT.reset();
            m_hangupT.reset();
            break;
        case EventKind::Silence:
        case EventKind::Dropped:
            return;  // derived here, never reported from outside
    }
    Emit(e);
}

void SessionRecorder::OnPartialAtOpen() {
    std::lock_guard lock(m_mutex);
    // Only counted in the summary; no record is written.
    if (!m_finished) m_summary.AddPartialAtOpen(1);
}

SessionSummary SessionRecorder::Finish() {
    std::lock_guard lock(m_mutex);
    return FinishLocked(Now());
}

SessionSummary SessionRecorder::Finish(double t) {
    std::lock_guard lock(m_mutex);
    return FinishLocked(t);
}

SessionSummary SessionRecorder::FinishLocked(double t) {
    // A repeated Finish writes nothing and sums up to the last clamped time.
    if (m_finished) return m_summary.Finish(m_lastT);
    t = Clamp(t);
    EndSilence(t);
    // Silence and drops are emitted first, at the same t, so the summary taken next includes them.
    FlushDrops(t);
    m_finished = true;
    SessionSummary s = m_summary.Finish(t);
    m_sink.Put(s);
    return s;
}

uint64_t SessionRecorder::Frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

}  // namespace session

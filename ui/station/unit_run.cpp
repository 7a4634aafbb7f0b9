/*
 * Bytes fed to OnBytes are decoded in chunks into readings and handed to a session recorder. The
 * recorder emits records into the Judge, which keeps running tallies and feeds the evaluator, then
 * passes every record and raw byte on to the writer when there is one. OnBytes and OnLinkEvent do
 * nothing before Start or after Finish. Finish ends the recorder, judges the run, closes the
 * writer and caches its Result, so later calls and the destructor return the same one. Rows turns
 * the evaluator's outcomes into display rows by matching them, by position, to a list of kinds
 * built from the config, and FirstFailed picks the failure the verdict names.
 */
#include "unit_run.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <type_traits>

#include "session/session_recorder.h"
#include "session/session_writer.h"

namespace {

// snprintf truncates anything past the 48-char buffer; for example Fixed(97.24, 1, "%") gives
// "97.2%".
std::string Fixed(double v, int decimals, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, v, unit);
    return text;
}

// What a row stands for, in the evaluator's order of outcomes.
enum class Kind : uint8_t { Figure, Invalid, Status, MinFrames, DropRate, Silence, NoHangup };

}  // namespace

// Stands between the recorder and the writer like the session room's
// VerdictSink, and keeps, besides the evaluator, the few running figures the
// strip shows while the unit runs. The final verdict is the evaluator's
// alone.
class CUnitRun::Judge : public session::RecordSink {
  public:
    // m_config is a reference into the owning CUnitRun, which declares m_judge after m_config, so
    // the Judge is destroyed first and the reference never dangles.
    Judge(const session::ExpectationConfig& config, session::RecordSink* next)
        : m_evaluator(config), m_config(config), m_next(next) {
        // Each figure expectation marks its figure as one whose missing value makes a frame
        // invalid. With only a HeartRate expectation, a frame with a heart rate but no SpO2 still
        // counts as valid.
        for (const auto& f : config.figures) {
            (f.figure == session::FigureName::HeartRate ? m_invalidHr : m_invalidSpO2) = true;
        }
        // With no figure expectations, both figures count, so the Invalid row still has something
        // to measure.
        if (config.figures.empty()) m_invalidHr = m_invalidSpO2 = true;
    }

    // The tallies are updated before the record moves on. Without a writer the record is only
    // judged, and the result is true.
    bool Put(session::Record record) override {
        std::visit([this](const auto& r) { Note(r); }, record);
        return m_next == nullptr || m_next->Put(std::move(record));
    }
    // Bytes are counted for the drop rate whether or not the writer accepts them.
    bool PutBytes(const uint8_t* data, size_t size) override {
        m_bytes += size;
        return m_next == nullptr || m_next->PutBytes(data, size);
    }

    session::Evaluator m_evaluator;
    const session::ExpectationConfig& m_config;
    // Set from the recorder's closing record; Finish prefers it over the summary the recorder
    // returns.
    std::optional<session::SessionSummary> m_summary;
    // Running figures for the rows, counted the way the evaluator counts.
    uint64_t m_frames = 0;
    uint64_t m_judgedFrames = 0;
    uint64_t m_invalidFrames = 0;
    uint64_t m_bytes = 0;
    uint64_t m_dropped = 0;
    uint64_t m_hangups = 0;
    bool m_deviceGone = false;
    double m_longestSilence = 0;
    // Seconds spent in each status after the settle time, indexed by the status lookup's result.
    std::array<double, session::kStatusNames.size()> m_statusSeconds{};
    std::optional<double> m_lastFrameT;
    int m_lastStatus = -1;
    std::optional<FrameReading> m_last;

  private:
    void Note(const session::SessionHeader&) {}
    void Note(const session::SessionSummary& s) { m_summary = s; }
    // Each frame credits the gap since the previous frame to the previous frame's status. This
    // happens only when that frame came at or after the settle time and the gap is positive and no
    // longer than kSilenceSeconds. With settle 5 s, frames at 10.0 s and 10.5 s add 0.5 s to the
    // first frame's status, while a 30 s silence adds nothing.
    void Note(const session::FrameRecord& f) {
        m_evaluator.Add(f);
        ++m_frames;
        const bool judged = f.t >= m_config.settleSeconds;
        if (m_lastFrameT && m_lastStatus >= 0 && *m_lastFrameT >= m_config.settleSeconds) {
            const double gap = f.t - *m_lastFrameT;
            if (gap > 0 && gap <= session::kSilenceSeconds) m_statusSeconds[m_lastStatus] += gap;
        }
        m_lastFrameT = f.t;
        m_lastStatus = m_statusOf(f.reading.status);
        m_last = f.reading;
        // Frames before the settle time count toward m_frames but toward neither the judged nor
        // the invalid counts.
        if (!judged) return;
        ++m_judgedFrames;
        if ((m_invalidHr && f.reading.heartRate.kind != Figure::Kind::Value) ||
            (m_invalidSpO2 && f.reading.spo2.kind != Figure::Kind::Value))
            ++m_invalidFrames;
    }
    // Opened, Closed and Reopened forget the last frame time, so the time across a link change is
    // never credited to a status.
    void Note(const session::EventRecord& e) {
        m_evaluator.Add(e);
        switch (e.kind) {
            case session::EventKind::HangUp:
                ++m_hangups;
                m_deviceGone = true;
                break;
            case session::EventKind::Reopened:
                m_deviceGone = false;
                m_lastFrameT.reset();
                break;
            case session::EventKind::Silence:
                m_longestSilence = std::max(m_longestSilence, e.seconds);
                break;
            case session::EventKind::Dropped:
                m_dropped += e.frames;
                break;
            case session::EventKind::Opened:
            case session::EventKind::Closed:
                m_lastFrameT.reset();
                break;
        }
    }

    session::RecordSink* m_next;
    bool m_invalidHr = false;
    bool m_invalidSpO2 = false;
    session::StatusLookup m_statusOf;
};

// seconds is the run length that TimeIsUp and the remaining time in Rows compare against.
CUnitRun::CUnitRun(session::ExpectationConfig config, double seconds)
    : m_config(std::move(config)), m_seconds(seconds) {}

// Finishing here closes the files even if the strip never called Finish; a cached result makes the
// call harmless.
CUnitRun::~CUnitRun() {
    Finish();
}

// A writer is opened only when there is a stream path. If Open fails, error holds its reason and
// the Judge gets a null next sink, so the run is judged without files.
bool CUnitRun::Start(session::SessionHeader header, const std::string& streamPath,
                     const std::string& capturePath, std::string& error) {
    bool ok = true;
    if (!streamPath.empty()) {
        session::SessionWriter::Options options;
        m_writer = session::SessionWriter::Open(
            streamPath, capturePath, options,
            // Writer thread: a flag, and the reason kept by the writer.
            [this](const std::string&, int) { m_writeFailed = true; }, error);
        if (!m_writer) {
            ok = false;
            m_writeFailed = true;
        }
    }
    // The Judge must exist before the recorder, which writes into it. The recorder is declared
    // last, so it is also destroyed first.
    m_judge = std::make_unique<Judge>(m_config, m_writer.get());
    m_recorder = std::make_unique<session::SessionRecorder>(*m_judge);
    m_header = header;
    // The device name is copied before the header is moved into the recorder.
    const std::string device = header.device;
    m_recorder->Start(std::move(header));
    // The port was opened before the unit came; its stream starts as a live
    // decode's does.
    m_recorder->OnLinkEvent(session::EventKind::Opened, device);
    return ok;
}

double CUnitRun::Elapsed() const {
    return m_recorder ? m_recorder->Now() : 0.0;
}

std::string CUnitRun::WriteError() const {
    return m_writer ? m_writer->Error() : std::string();
}

// Slicing the input at kMaxBatch keeps each chunk's frames within the fixed kMaxFramesPerBatch
// array. The dropped count passed along is the decoder's running total since the run began.
void CUnitRun::OnBytes(const uint8_t* data, size_t size) {
    if (!m_recorder || m_finished) return;
    // As oxidesk-decode feeds a batch: the same decoder step, the same
    // hand-over to the recorder.
    while (size > 0) {
        const size_t n = std::min(size, CBatchDecoder::kMaxBatch);
        std::array<FrameReading, CBatchDecoder::kMaxFramesPerBatch> frames;
        size_t count = 0;
        m_decoder.Decode(data, n, [&](const FrameReading& reading) { frames[count++] = reading; });
        m_recorder->OnBatch(data, n, std::span(frames.data(), count), m_decoder.FramesDropped());
        data += n;
        size -= n;
    }
}

void CUnitRun::OnLinkEvent(session::EventKind kind, const std::string& device) {
    if (m_recorder && !m_finished) m_recorder->OnLinkEvent(kind, device);
}

// Without Start there is nothing to judge, so an empty Result is cached.
CUnitRun::Result CUnitRun::Finish() {
    if (m_result) return *m_result;
    Result result;
    if (!m_recorder) {
        m_result = result;
        return result;
    }
    // Set first, so any bytes or events arriving during or after finishing are ignored.
    m_finished = true;
    result.summary = m_recorder->Finish();
    result.verdict = m_judge->m_evaluator.Finish(m_judge->m_summary.value_or(result.summary));
    if (m_writer) {
        const bool finished = m_writer->Finish();
        // The files count as whole only if nothing was left unqueued. With 3 lines left unqueued
        // and no failure, writeError reads "3 lines and 0 capture bytes could not be queued".
        result.filesWritten = finished && !m_writer->Failed() && m_writer->NotQueued() == 0 &&
                              m_writer->BytesNotQueued() == 0;
        if (!finished || m_writer->Failed()) {
            result.writeError = m_writer->Error();
        } else if (!result.filesWritten) {
            result.writeError = std::to_string(m_writer->NotQueued()) + " lines and " +
                                std::to_string(m_writer->BytesNotQueued()) +
                                " capture bytes could not be queued";
        }
    }
    m_result = result;
    return result;
}

// Before Start there is no Judge and no rows.
std::vector<CUnitRun::Row> CUnitRun::Rows() const {
    std::vector<Row> rows;
    if (!m_judge) return rows;
    const Judge& j = *m_judge;

    // The kinds in the order the evaluator gives its outcomes.
    std::vector<std::pair<Kind, size_t>> kinds;
    for (size_t i = 0; i < m_config.figures.size(); ++i) kinds.emplace_back(Kind::Figure, i);
    if (!m_config.figures.empty() || m_config.maxInvalidGiven) kinds.emplace_back(Kind::Invalid, 0);
    for (size_t i = 0; i < m_config.statuses.size(); ++i) kinds.emplace_back(Kind::Status, i);
    if (m_config.minFrames) kinds.emplace_back(Kind::MinFrames, 0);
    if (m_config.maxDropRatePercent) kinds.emplace_back(Kind::DropRate, 0);
    if (m_config.maxSilenceSeconds) kinds.emplace_back(Kind::Silence, 0);
    if (m_config.noHangup) kinds.emplace_back(Kind::NoHangup, 0);

    // While the run goes on, the evaluator is asked what it would say now about a summary built
    // from the Judge's tallies; after Finish, the final verdict is used.
    const double t = m_result ? m_result->summary.t : Elapsed();
    session::Verdict verdict;
    if (m_result) {
        verdict = m_result->verdict;
    } else {
        session::SessionSummary now;
        now.t = t;
        now.frames = j.m_frames;
        now.bytes = j.m_bytes;
        now.dropped = j.m_dropped;
        now.hangups = j.m_hangups;
        now.deviceLost = j.m_deviceGone;
        verdict = j.m_evaluator.Finish(now);
    }
    std::vector<const session::Outcome*> outcomes;
    for (const session::Outcome& o : verdict.outcomes) {
        // "no frames" and "no frames after the settle time" are the run's,
        // not an expectation's; the verdict line names them.
        if (o.name.rfind("no frames", 0) == 0) continue;
        // The link's and the record's outcomes are every run's, not a row of
        // the profile's: a lost device ends the unit as ERROR on its own.
        if (o.name == "link" || o.name == "complete record") continue;
        outcomes.push_back(&o);
    }
    const bool settled = t >= m_config.settleSeconds;
    const double remaining = std::max(0.0, m_seconds - t);
    double judgedTime = 0;
    for (const double s : j.m_statusSeconds) judgedTime += s;

    // A passed outcome shows as Holding while running; each kind below may soften that to Waiting.
    for (size_t k = 0; k < outcomes.size() && k < kinds.size(); ++k) {
        const session::Outcome& o = *outcomes[k];
        const auto [kind, index] = kinds[k];
        Row row;
        row.name = o.name;
        RowState live = o.passed ? RowState::Holding : RowState::Failed;
        switch (kind) {
            case Kind::Figure: {
                const auto& e = m_config.figures[index];
                if (j.m_last) {
                    const Figure& f = e.figure == session::FigureName::HeartRate
                                          ? j.m_last->heartRate
                                          : j.m_last->spo2;
                    row.figure = f.kind == Figure::Kind::Value ? std::to_string(f.value) : "---";
                } else {
                    row.figure = "---";
                }
                // Before the settle time a figure row waits, whatever its outcome says.
                if (!settled) live = RowState::Waiting;
                break;
            }
            case Kind::Invalid:
                row.figure = j.m_judgedFrames == 0
                                 ? "-"
                                 : Fixed(100.0 * static_cast<double>(j.m_invalidFrames) /
                                             static_cast<double>(j.m_judgedFrames),
                                         1, "%");
                if (!settled) live = RowState::Waiting;
                break;
            case Kind::Status: {
                const auto& e = m_config.statuses[index];
                const double in = j.m_statusSeconds[static_cast<size_t>(e.status)];
                row.figure = judgedTime > 0 ? Fixed(100.0 * in / judgedTime, 1, "%") : "-";
                // Worked case for "at least 95%", with 80 s in the status out of 100 s judged. If
                // 20 s remain, the best reachable share is 100·100/120 = 83.3%, so the row fails.
                // If 300 s remain, the best is 380/400 = 95%, so it waits.
                if (!settled || judgedTime <= 0) {
                    live = RowState::Waiting;
                } else if (!o.passed) {
                    // A share can still come back while the unit runs: it has
                    // failed only when the rest of the run cannot mend it.
                    const double best = e.atLeast
                                            ? 100.0 * (in + remaining) / (judgedTime + remaining)
                                            : 100.0 * in / (judgedTime + remaining);
                    const bool lost = e.atLeast ? best < e.percent : best > e.percent;
                    live = lost ? RowState::Failed : RowState::Waiting;
                }
                break;
            }
            case Kind::MinFrames:
                row.figure = std::to_string(j.m_frames) + " frames";
                // Too few frames so far only waits, because later frames can still reach the
                // minimum.
                if (!o.passed) live = RowState::Waiting;
                break;
            case Kind::DropRate:
                row.figure = Fixed(session::DropRatePercent(j.m_dropped, j.m_bytes), 2, "%");
                break;
            case Kind::Silence:
                row.figure = "longest " + Fixed(j.m_longestSilence, 1, " s");
                break;
            case Kind::NoHangup:
                row.figure =
                    std::to_string(j.m_hangups) + (j.m_hangups == 1 ? " hang-up" : " hang-ups");
                break;
        }
        // Once finished, every row shows the final Passed or Failed.
        row.state = m_result ? (o.passed ? RowState::Passed : RowState::Failed) : live;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Picks the failed outcome with the earliest first-failure time. A missing time counts as -1, and
// ties keep the one listed first. Returns nullopt when every outcome passed.
std::optional<FirstFailure> FirstFailed(const session::Verdict& verdict) {
    const session::Outcome* first = nullptr;
    for (const session::Outcome& o : verdict.outcomes) {
        if (o.passed) continue;
        if (first == nullptr) {
            first = &o;
            continue;
        }
        // Without a time ("no frames") it failed from the start.
        const double a = o.firstFailT.value_or(-1);
        const double b = first->firstFailT.value_or(-1);
        if (a < b) first = &o;
    }
    if (first == nullptr) return std::nullopt;
    return FirstFailure{first->name, first->firstFailT};
}

#pragma once
// Judges a session while it is recorded: stands between a recorder and the
// sink that writes its records, hands every record on unchanged, and keeps
// the evaluator up to date. The recorder calls it under its own lock, so the
// records arrive one at a time and in order; the verdict is read once the
// recording has finished.
#include <optional>

#include "accuracy.h"
#include "expectations.h"
#include "record_sink.h"

namespace session {

class VerdictSink : public RecordSink {
  public:
    // next: where the records go on to (may be null: judged, not written).
    VerdictSink(ExpectationConfig config, RecordSink* next)
        : m_evaluator(std::move(config)), m_next(next) {}

    bool Put(Record record) override;
    bool PutBytes(const uint8_t* data, size_t size) override {
        return m_next == nullptr || m_next->PutBytes(data, size);
    }

    // Also judges the readings against a reference; set before the session starts.
    void JudgeAccuracy(AccuracyConfig config) { m_accuracy.emplace(std::move(config)); }
    // The accuracy on the session's summary, when a reference was given.
    std::optional<AccuracyResult> Accuracy() const;

    // The header the session started with, if it started.
    const std::optional<SessionHeader>& Header() const { return m_header; }
    // The summary the session ended with, if it ended.
    const std::optional<SessionSummary>& Summary() const { return m_summary; }
    // The verdict on the session's summary (an empty one when the session
    // never started: no frames), the accuracy's outcomes included.
    Verdict Finish() const;

  private:
    Evaluator m_evaluator;
    RecordSink* m_next;
    std::optional<SessionHeader> m_header;
    std::optional<SessionSummary> m_summary;
    std::optional<AccuracyJudge> m_accuracy;
};

}  // namespace session

/*
 * Routes each record by its type: the header and summary are kept, every other kind feeds the
 * evaluator, frames also feed the accuracy judge, and the record then goes on unchanged.
 */
#include "verdict_sink.h"

#include <type_traits>

namespace session {

bool VerdictSink::Put(Record record) {
    std::visit(
        [this](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SessionHeader>) {
                m_header = r;
            } else if constexpr (std::is_same_v<T, SessionSummary>) {
                m_summary = r;
            } else {
                m_evaluator.Add(r);
                if constexpr (std::is_same_v<T, FrameRecord>) {
                    if (m_accuracy) m_accuracy->Add(r);
                }
            }
        },
        record);
    // With no next sink the record counts as taken.
    return m_next == nullptr || m_next->Put(std::move(record));
}

Verdict VerdictSink::Finish() const {
    // A missing summary is judged as a default one, flagged as absent.
    Verdict v = m_evaluator.Finish(m_summary.value_or(SessionSummary{}), m_summary.has_value());
    if (const std::optional<AccuracyResult> accuracy = Accuracy()) accuracy->AppendTo(v);
    return v;
}

std::optional<AccuracyResult> VerdictSink::Accuracy() const {
    if (!m_accuracy) return std::nullopt;
    return m_accuracy->Finish(m_summary.value_or(SessionSummary{}));
}

}  // namespace session

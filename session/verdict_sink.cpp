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
            }
        },
        record);
    return m_next == nullptr || m_next->Put(std::move(record));
}

Verdict VerdictSink::Finish() const {
    return m_evaluator.Finish(m_summary.value_or(SessionSummary{}), m_summary.has_value());
}

}  // namespace session

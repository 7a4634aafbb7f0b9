#pragma once
// A session's summary as a small two-column table for a person.
#include <optional>
#include <string>

#include "record.h"

namespace session {

struct SummaryTableInput {
    std::optional<SessionHeader> header;
    SessionSummary summary;
    std::string input;  // "run.jsonl (JSON Lines, 17161 lines)"
    bool cutShort = false;
};

std::string SummaryTable(const SummaryTableInput& in);

}  // namespace session

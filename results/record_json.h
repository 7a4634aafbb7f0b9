#pragma once
// The summary's JSON form, shared by the record's JSON and the stores'
// summary column.
#include <string>
#include <string_view>

#include "session/record.h"

namespace results {

std::string SummaryToJson(const session::SessionSummary& summary);
bool SummaryFromJson(std::string_view text, session::SessionSummary& summary);

}  // namespace results

#pragma once
// The session stream's lines, JSON Lines or CSV, as session_format.md fixes
// them. Formatting is by hand into a caller's buffer: one allocation-free
// append per record keeps the writer thread well ahead of the line rate.
#include <string>
#include <string_view>

#include "record.h"

namespace session {

enum class StreamFormat : uint8_t { JsonLines, Csv };

// Appends the CSV header row (nothing for JSON Lines): the first line of a
// CSV stream.
void AppendPreamble(std::string& out, StreamFormat format);

// Appends the record's whole line, ending in '\n'. A record with a number
// the stream cannot carry (a time outside 0..kMaxSeconds, a value that is
// not finite) appends nothing and returns false: a reader would refuse
// the line, so it is never written.
bool AppendLine(std::string& out, const Record& record, StreamFormat format);

// The pieces, for tests and for a reader's error messages.
void AppendJsonString(std::string& out, std::string_view text);
void AppendCsvCell(std::string& out, std::string_view text);
// Fixed point with three decimals: seconds and means. Whole for any finite
// value; not finite is written as 0.
void AppendFixed3(std::string& out, double value);
// Whether the record's numbers are all ones the stream can carry.
bool Writable(const Record& record);

}  // namespace session

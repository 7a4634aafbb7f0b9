#pragma once
// Reads a session back, one record at a time: a session stream (JSON Lines
// or CSV, as session_format.md fixes them) or a raw capture of module bytes,
// decoded through the monitor's own data path. Nothing holds the session
// whole: the input is read in blocks and each record goes to the sink as soon
// as its line is complete.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "record.h"

namespace session {

// One frame's time on the wire at the line rate: 11 bytes of 10 bits
// (start, 8 data, stop) at 38400 baud. A raw capture carries no clock, so
// its frame k (0-based) is placed at k times this.
inline constexpr double kLineRateFramePeriod = 11.0 * 10.0 / 38400.0;

// Whoever consumes a session: the evaluator, the picture, the summary table.
class RecordHandler {
  public:
    virtual ~RecordHandler() = default;
    virtual void OnHeader(const SessionHeader& /*header*/) {}
    virtual void OnFrame(const FrameRecord& frame) = 0;
    virtual void OnEvent(const EventRecord& /*event*/) {}
    // Once, last: the stream's closing summary, or, when the stream was cut
    // short (no summary line) or is a raw capture, the one rebuilt from its
    // records.
    virtual void OnSummary(const SessionSummary& /*summary*/) {}
};

enum class InputKind : uint8_t { JsonLines, Csv, Raw };
const char* InputKindName(InputKind kind);  // "JSON Lines", "CSV", "raw capture"

// Tells the kind from the input's first bytes: a session stream begins with
// {"type":" (JSON Lines) or with the CSV header row; anything else is raw
// bytes (a capture begins with 0xFA or with the tail of a frame).
InputKind DetectInputKind(std::string_view head);

struct ReadStats {
    uint64_t lines = 0;     // stream lines taken (header row included)
    bool cutShort = false;  // no summary line: it was rebuilt
    // The input ended without a line end, in a line that does not parse:
    // a recording killed mid-write. It is left out; a caller that wants
    // only whole recordings refuses the input on it.
    bool lastLineDropped = false;
    uint64_t bytes = 0;  // bytes of input read
};

// Reads the whole input from `in` (already positioned at its start; `head`
// holds bytes already read from it, e.g. for detection, and is taken
// first). Returns false with the reason in error ("line 12: ...") on a read
// error, on a malformed line anywhere but an unterminated last one, on a
// record longer than kMaxRecordBytes, and on records out of the stream's
// order: the header first, `t` in 0..kMaxSeconds and never going back, at
// most one summary and nothing after it. A byte-order mark is skipped.
bool ReadSession(std::FILE* in, std::string_view head, InputKind kind, RecordHandler& sink,
                 ReadStats& stats, std::string& error);

// The parsers of single lines, for tests and for tools that read line by
// line. Each returns false with a reason when the line is not one of its
// format's lines; `type` receives what the line was.
enum class LineType : uint8_t { Header, Frame, Event, Summary, CsvHeaderRow };
struct ParsedLine {
    LineType type = LineType::Frame;
    SessionHeader header;
    FrameRecord frame;
    EventRecord event;
    SessionSummary summary;
};
bool ParseJsonLine(std::string_view line, ParsedLine& out, std::string& error);
bool ParseCsvLine(std::string_view line, ParsedLine& out, std::string& error);

}  // namespace session

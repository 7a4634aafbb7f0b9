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
    uint64_t lines = 0;            // stream lines taken (header row included)
    bool cutShort = false;         // no summary line: it was rebuilt
    bool lastLineDropped = false;  // a last line without its end, left out
    uint64_t bytes = 0;            // bytes of input read
};

// Reads the whole input from `in` (already positioned at its start; `head`
// holds bytes already read from it, e.g. for detection, and is taken
// first). Returns false with the reason in error on a read error or a
// malformed line before the last one ("line 12: ...").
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

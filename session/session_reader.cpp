/*
 * Reads a recorded session back and hands its records to a RecordHandler, from either a text
 * stream (JSON Lines or CSV) or raw module bytes. ReadSession chooses the path by InputKind. Raw
 * bytes go to RawReader, which feeds the decoder in batches, stamps each frame with a time taken
 * from its index, turns growth in the drop counter into events and rebuilds the summary in Finish.
 * Text goes to LineReader, which splits records, parses each one with ParseJsonLine or
 * ParseCsvLine, holds them to the stream's order, and rebuilds a summary when none arrived. Both
 * line parsers raise faults as JsonError and turn them into a reason string before returning
 * false. Feed comes before Finish on both readers.
 */
#include "session_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "csv_layout.h"
#include "line_splitter.h"
#include "monitor/batch_decoder.h"
#include "summary.h"

namespace session {

namespace {

using nlohmann::json;

// ReadSession reads input in blocks of this many bytes (65536).
constexpr size_t kBlockSize = 1 << 16;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using csv_layout::Column;
using enum csv_layout::Column;
using csv_layout::kHeaderRow;

// The records point at static texts, as the decoder's readings do.
const char* StaticStatus(std::string_view text) {
    // Returns the table's own pointer, so the record keeps pointing at it after the parsed string
    // is gone. The "" returned on a miss is what KnownText refuses.
    for (const char* name : kStatusNames) {
        if (text == name) return name;
    }
    return "";
}

const char* StaticArrows(std::string_view text) {
    for (const char* arrows : decoder_detail::kArrowTexts) {
        if (text == arrows) return arrows;
    }
    return "";
}

// The figure from its display text. The number written beside it must
// agree (CheckEchoes): a line whose two say different things is damaged,
// and judging either would be a guess.
bool FigureFrom(std::string_view text, Figure& out, uint32_t limit) {
    // The two special texts are matched before any number parse. Otherwise the whole text must be
    // decimal digits no greater than limit. For example, "97" gives Value 97, while "97 " and
    // "+97" are refused because from_chars stops early or rejects the sign.
    if (text == kTextInvalid) {
        out = {Figure::Kind::Invalid, 0};
        return true;
    }
    if (text == kTextHeld) {
        out = {Figure::Kind::Held, 0};
        return true;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > limit) return false;
    out = {Figure::Kind::Value, static_cast<uint16_t>(value)};
    return true;
}

// Integers that overflow T come back as result_out_of_range and are refused. For floating point,
// from_chars accepts "inf" and "nan", and isfinite then refuses them.
template <class T>
bool NumberFrom(std::string_view text, T& out) {
    if (text.empty()) return false;
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars for double is in libstdc++ 11 and later.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
    } else {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && end == text.data() + text.size();
    }
}

// A malformed line: a missing or mistyped key, or a value its field cannot
// hold.
struct JsonError {
    // Thrown by the field readers below. It is caught only inside ParseJsonLine and ParseCsvLine,
    // which copy `what` into their error.
    std::string what;
};

// The largest value each field of a frame can carry, as the decoder makes
// them (decoder.h); more is a damaged line, never a value to narrow.
constexpr uint32_t kWaveMax = 16665;
constexpr uint32_t kByteFieldMax = 165;  // signal and wave gain

// Throws instead of narrowing. For example, a wave of 16666 gives "\"wave\" 16666 is out of range
// 0..16665", and a casting caller never sees a wrapped value.
uint32_t Bounded(uint64_t value, uint32_t max, const char* key) {
    if (value > max) {
        throw JsonError{"\"" + std::string(key) + "\" " + std::to_string(value) +
                        " is out of range 0.." + std::to_string(max)};
    }
    return static_cast<uint32_t>(value);
}

double BoundedSeconds(double value, const char* key) {
    // Written as a negation so that NaN fails both comparisons and is refused too.
    if (!(value >= 0 && value <= kMaxSeconds)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "\"%s\" %.17g is out of range 0..%.0f", key, value,
                      kMaxSeconds);
        throw JsonError{buf};
    }
    return value;
}

const char* KnownText(const char* found, std::string_view text, const char* key) {
    // An unknown text fails with the text quoted, such as `unknown status "X"`.
    if (*found == '\0')
        throw JsonError{"unknown " + std::string(key) + " \"" + std::string(text) + "\""};
    return found;
}

// The numbers a frame carries beside its texts (`hr`, `spo2_pct`, `gain`)
// must say what the texts say.
void CheckEchoes(const FrameReading& r, std::optional<uint32_t> hr, std::optional<uint32_t> spo2,
                 uint32_t gain) {
    // A figure that shows a number needs an equal number beside it. An Invalid or Held figure
    // needs null. So heart_rate "80" with hr 81 is refused, and so is a held heart_rate with hr
    // 80.
    const auto check = [](const Figure& f, std::optional<uint32_t> n, const char* key,
                          const char* textKey) {
        const bool shown = f.kind == Figure::Kind::Value;
        if (shown != n.has_value() || (shown && *n != f.value)) {
            throw JsonError{"\"" + std::string(key) + "\" does not agree with \"" + textKey +
                            "\" \"" + f.Text() + "\""};
        }
    };
    check(r.heartRate, hr, "hr", "heart_rate");
    check(r.spo2, spo2, "spo2_pct", "spo2");
    // waveGain is at most kByteFieldMax, so a gain clamped to 0xFFFF by the callers can never
    // match it.
    if (gain != r.waveGain) {
        throw JsonError{"\"gain\" does not agree with \"wave_gain\" \"" +
                        std::to_string(r.waveGain) + "\""};
    }
}

// The returned reference points into o and is valid only while o lives.
const json& Key(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) throw JsonError{std::string("no \"") + key + "\""};
    return *it;
}

double Seconds(const json& o, const char* key) {
    const json& v = Key(o, key);
    if (!v.is_number()) throw JsonError{std::string("\"") + key + "\" is not a number"};
    return BoundedSeconds(v.get<double>(), key);
}

// Only non-negative JSON integers pass. The library stores -1 as a signed integer and 3.0 as a
// float, so both are refused.
uint64_t Count(const json& o, const char* key) {
    const json& v = Key(o, key);
    if (!v.is_number_unsigned()) {
        throw JsonError{std::string("\"") + key + "\" is not a whole number"};
    }
    return v.get<uint64_t>();
}

std::string Text(const json& o, const char* key) {
    const json& v = Key(o, key);
    if (!v.is_string()) throw JsonError{std::string("\"") + key + "\" is not a string"};
    return v.get<std::string>();
}

// An absent key and a key that is not a string both give "", and neither is an error.
std::string OptionalText(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A null gives default-constructed statistics, which is how a session with no figures is read.
// Both min and max are bounded by kHeartRateLimit, whichever figure they belong to.
FigureStats StatsFrom(const json& v) {
    FigureStats s;
    if (v.is_null()) return s;
    if (!v.is_object()) throw JsonError{"figure statistics are not an object"};
    // The line keeps min, max and mean only; one count carries the mean.
    s.count = 1;
    s.min = Bounded(Count(v, "min"), kHeartRateLimit, "min");
    s.max = Bounded(Count(v, "max"), kHeartRateLimit, "max");
    s.sum = Seconds(v, "mean");
    if (s.min > s.max) throw JsonError{"\"min\" is above \"max\""};
    return s;
}

// A figure's number: null when the text shows no figure.
std::optional<uint32_t> FigureNumber(const json& o, const char* key) {
    // Values beyond 16 bits become 0x10000, which no 16-bit figure equals, so CheckEchoes refuses
    // them. A plain cast would turn 65537 into 1, and that could match a figure of 1.
    const json& v = Key(o, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_unsigned())
        throw JsonError{std::string("\"") + key + "\" is not a whole number"};
    const uint64_t n = v.get<uint64_t>();
    return n <= 0xFFFF ? static_cast<uint32_t>(n) : 0x10000u;
}

// Fields are read in a fixed order, so the first bad key is the one reported. Frames count from 1,
// the same as RawReader's numbering.
void FrameFromJson(const json& o, FrameRecord& f) {
    f.t = Seconds(o, "t");
    f.frame = Count(o, "frame");
    if (f.frame == 0) throw JsonError{"\"frame\" is 0 (frames count from 1)"};
    FrameReading& r = f.reading;
    r.wave = static_cast<uint16_t>(Bounded(Count(o, "wave"), kWaveMax, "wave"));
    if (!FigureFrom(Text(o, "heart_rate"), r.heartRate, kHeartRateLimit)) {
        throw JsonError{"bad \"heart_rate\""};
    }
    if (!FigureFrom(Text(o, "spo2"), r.spo2, kSpO2Limit)) throw JsonError{"bad \"spo2\""};
    const std::string status = Text(o, "status");
    r.status = KnownText(StaticStatus(status), status, "status");
    uint64_t gain = 0;
    // wave_gain is a string of digits, while the echo "gain" is a JSON number. CheckEchoes
    // requires the two to agree.
    if (!NumberFrom(std::string_view(Text(o, "wave_gain")), gain)) {
        throw JsonError{"bad \"wave_gain\""};
    }
    r.waveGain = static_cast<uint8_t>(Bounded(gain, kByteFieldMax, "wave_gain"));
    r.signal = static_cast<uint8_t>(Bounded(Count(o, "signal"), kByteFieldMax, "signal"));
    const std::string arrows = Text(o, "arrows");
    r.arrows = KnownText(StaticArrows(arrows), arrows, "arrows");
    const json& beat = Key(o, "beat");
    // Only true or false are accepted here. The numbers 0 and 1 are refused.
    if (!beat.is_boolean()) throw JsonError{"\"beat\" is not true or false"};
    r.beat = beat.get<bool>();
    CheckEchoes(r, FigureNumber(o, "hr"), FigureNumber(o, "spo2_pct"),
                static_cast<uint32_t>(std::min<uint64_t>(Count(o, "gain"), 0xFFFF)));
}

// seconds and frames are optional. When either one is present, it must be valid.
void EventFromJson(const json& o, EventRecord& e) {
    e.t = Seconds(o, "t");
    const auto kind = EventFromName(Text(o, "event"));
    if (!kind) throw JsonError{"unknown event \"" + Text(o, "event") + "\""};
    e.kind = *kind;
    if (o.contains("seconds")) e.seconds = Seconds(o, "seconds");
    if (o.contains("frames")) e.frames = Count(o, "frames");
    e.device = OptionalText(o, "device");
}

// Only format is required. Every text field that is missing or not a string stays empty.
void HeaderFromJson(const json& o, SessionHeader& h) {
    h.format = static_cast<int>(Count(o, "format"));
    h.start = OptionalText(o, "start");
    h.program = OptionalText(o, "program");
    h.version = OptionalText(o, "version");
    h.com = OptionalText(o, "com");
    h.device = OptionalText(o, "device");
    h.byId = OptionalText(o, "by_id");
}

// partial_at_open is optional. The other counts and times are required and range-checked.
void SummaryFromJson(const json& o, SessionSummary& s) {
    s.t = Seconds(o, "t");
    s.frames = Count(o, "frames");
    s.dropped = Count(o, "dropped");
    if (o.contains("partial_at_open")) s.partialAtOpen = Count(o, "partial_at_open");
    s.bytes = Count(o, "bytes");
    s.silences = Count(o, "silences");
    s.silenceSeconds = Seconds(o, "silence_seconds");
    s.hangups = Count(o, "hangups");
    s.hangupSeconds = Seconds(o, "hangup_seconds");
    const json& lost = Key(o, "device_lost");
    // The key must exist, but any value that is not a boolean reads as false.
    s.deviceLost = lost.is_boolean() && lost.get<bool>();
    const json& status = Key(o, "status_seconds");
    // Only known status names are read, and only when their value is a number. Other keys are
    // ignored, and a name without a number keeps its default.
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        const auto it = status.find(kStatusNames[i]);
        if (it != status.end() && it->is_number()) {
            s.statusSeconds[i] = BoundedSeconds(it->get<double>(), kStatusNames[i]);
        }
    }
    s.hr = StatsFrom(Key(o, "hr"));
    s.spo2 = StatsFrom(Key(o, "spo2"));
}

// Splits one CSV record (RFC 4180) into its cells.
bool SplitCsv(std::string_view line, std::vector<std::string>& cells) {
    cells.clear();
    std::string cell;
    size_t i = 0;
    for (;;) {
        cell.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) return false;  // an open quote
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        cell += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cell += line[i++];
            }
            // After a closing quote only a comma or the end of the line may follow, so `"a"b` is
            // refused.
            if (i < line.size() && line[i] != ',') return false;
        } else {
            const size_t end = line.find(',', i);
            const size_t stop = end == std::string_view::npos ? line.size() : end;
            cell.assign(line.substr(i, stop - i));
            i = stop;
        }
        cells.push_back(cell);
        if (i >= line.size()) return true;
        ++i;  // the comma
    }
}

// Decodes a raw capture through the data path, in the window's batches.
class RawReader {
  public:
    // The sink is held by reference and must outlive the reader.
    explicit RawReader(RecordHandler& sink) : m_sink(sink) {}

    // Splits the input into pieces of at most kMaxBatch bytes. For example, 2.5 times kMaxBatch
    // becomes two full batches and a half one. A size of 0 does nothing.
    void Feed(const uint8_t* data, size_t size) {
        while (size > 0) {
            const size_t n = size < CBatchDecoder::kMaxBatch ? size : CBatchDecoder::kMaxBatch;
            FeedBatch(data, n);
            data += n;
            size -= n;
        }
    }

    // tEnd is the time of the last frame. Three frames end at 2 × 110/38400 ≈ 0.00573 s, and no
    // frames end at 0. Drops not yet told are flushed before the summary.
    void Finish() {
        const double tEnd =
            m_frames != 0 ? static_cast<double>(m_frames - 1) * kLineRateFramePeriod : 0.0;
        ReportDrops(tEnd);
        m_sink.OnSummary(m_builder.Finish(tEnd));
    }

  private:
    // Bytes are counted per batch before decoding, so bytes that yield no frame still count.
    void FeedBatch(const uint8_t* data, size_t size) {
        m_builder.AddBytes(size);
        m_decoder.Decode(data, size, [&](const FrameReading& reading) {
            m_record.reading = reading;
            // The time comes from the count before the increment, so frame 1 sits at t = 0.
            m_record.t = static_cast<double>(m_frames) * kLineRateFramePeriod;
            m_record.frame = ++m_frames;
            // Drops are told at most once a second of capture time, before
            // the frame that follows them, as a recording tells them.
            const auto second = static_cast<int64_t>(m_record.t);
            // m_second starts at 0, so no drops are told during the first second. The first check
            // comes at 0-based index 350, which is frame 351 at about 1.0026 s, because 349 ×
            // 0.0028646 is still below 1.
            if (second != m_second) {
                m_second = second;
                ReportDrops(m_record.t);
            }
            m_builder.Add(m_record);
            m_sink.OnFrame(m_record);
        });
    }

    // FramesDropped is cumulative, so each event carries only the growth since the last one. For
    // example, a count of 5 and then 8 gives an event with 3 frames.
    void ReportDrops(double t) {
        const uint64_t dropped = m_decoder.FramesDropped();
        if (dropped == m_reported) return;
        EventRecord e;
        e.t = t;
        e.kind = EventKind::Dropped;
        e.frames = dropped - m_reported;
        m_reported = dropped;
        m_builder.Add(e);
        m_sink.OnEvent(e);
    }

    RecordHandler& m_sink;
    CBatchDecoder m_decoder;  // its counters zero, like program start
    SummaryBuilder m_builder;
    FrameRecord m_record;
    uint64_t m_frames = 0;
    uint64_t m_reported = 0;
    int64_t m_second = 0;
};

// Reads a line stream: hands each whole record to the parser and holds the
// stream to its order (a header first; frames and events with `t` never
// going back; at most one summary, and nothing after it). Only the last
// line of an input that ends without a line end may be cut short: that is
// what a recording killed mid-write leaves.
class LineReader {
  public:
    LineReader(InputKind kind, RecordHandler& sink, ReadStats& stats)
        : m_kind(kind), m_sink(sink), m_stats(stats), m_splitter(kind == InputKind::Csv) {}

    // Takes every record completed by this block and stops at the first error. More means the
    // block is used up and any partial line waits in the splitter.
    bool Feed(std::string_view data, std::string& error) {
        for (;;) {
            switch (m_splitter.Next(data)) {
                case LineSplitter::Step::More:
                    return true;
                case LineSplitter::Step::TooLong:
                    // The message depends on the cause: a quote left open across lines, or a
                    // single line over the size limit.
                    error = LinePrefix(m_splitter.firstLine()) +
                            (m_splitter.RestSpansLines() ? "a quoted cell is not closed within "
                                                         : "longer than ") +
                            std::to_string(kMaxRecordBytes) + " bytes";
                    return false;
                case LineSplitter::Step::Record:
                    if (!Take(m_splitter.record(), m_splitter.firstLine(), error)) return false;
                    break;
            }
        }
    }

    // The unterminated tail is first parsed into a local. If it parses, it is taken like any line,
    // so order errors still fail. If it does not, it is dropped without an error.
    bool Finish(std::string& error) {
        const std::string_view rest = m_splitter.Rest();
        if (!rest.empty()) {
            if (m_splitter.RestSpansLines()) {
                // A quote opened lines ago and never closed: not a write cut
                // short, which loses part of one line only.
                error = LinePrefix(m_splitter.firstLine()) + "a quoted cell is never closed";
                return false;
            }
            std::string why;
            ParsedLine parsed;
            if (Parse(rest, parsed, why)) {
                if (!Take(rest, m_splitter.firstLine(), error)) return false;
            } else {
                m_stats.lastLineDropped = true;
            }
        }
        // The rebuilt summary ends at the last frame or event time, or at 0 if there was none.
        if (!m_haveSummary) {
            m_stats.cutShort = true;
            m_sink.OnSummary(m_builder.Finish(m_lastT));
        }
        return true;
    }

  private:
    static std::string LinePrefix(uint64_t line) { return "line " + std::to_string(line) + ": "; }

    bool Parse(std::string_view line, ParsedLine& out, std::string& why) const {
        // Removes the carriage return of a CRLF line end.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return m_kind == InputKind::Csv ? ParseCsvLine(line, out, why)
                                        : ParseJsonLine(line, out, why);
    }

    // The order of records; "" when the line may come here.
    std::string OutOfOrder(const ParsedLine& line) {
        // For CSV, "first" means the header row has not arrived. For JSON Lines, it means the
        // header has not. A JSON header is allowed only once.
        if (m_haveSummary) return "a line after the summary";
        const bool first = m_kind == InputKind::Csv ? !m_haveCsvRow : !m_haveHeader;
        if (line.type == LineType::CsvHeaderRow) {
            return first ? "" : "a second CSV header row";
        }
        if (line.type == LineType::Header && m_kind != InputKind::Csv) {
            return m_haveHeader ? "a second header" : "";
        }
        // Anything else that comes first is refused, so a stream must open with its header, or
        // with its header row in CSV.
        if (first) {
            return m_kind == InputKind::Csv ? "the stream does not begin with its header row"
                                            : "the stream does not begin with a header";
        }
        // In CSV the header arrives as a row after the header row, and it too is allowed only
        // once.
        if (line.type == LineType::Header) return m_haveHeader ? "a second header" : "";
        if (!m_haveHeader) return "a record before the header";
        const double t = line.type == LineType::Frame   ? line.frame.t
                         : line.type == LineType::Event ? line.event.t
                                                        : line.summary.t;
        // An equal t is allowed, and only a step back is refused. For example, 12.4 after 12.5
        // gives "t 12.400 goes back from 12.500". m_lastT starts at 0, and t has already been
        // bounded to 0 or more.
        if (t < m_lastT) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "t %.3f goes back from %.3f", t, m_lastT);
            return buf;
        }
        return "";
    }

    // Blank lines and a lone "\r" are skipped and not counted. Parsing and the order check both
    // run before any state changes, so a refused line leaves the reader as it was.
    bool Take(std::string_view line, uint64_t lineNo, std::string& error) {
        if (line.empty() || line == "\r") return true;
        std::string why;
        if (!Parse(line, m_line, why)) {
            error = LinePrefix(lineNo) + why;
            return false;
        }
        why = OutOfOrder(m_line);
        if (!why.empty()) {
            error = LinePrefix(lineNo) + why;
            return false;
        }
        ++m_stats.lines;
        switch (m_line.type) {
            case LineType::CsvHeaderRow:
                m_haveCsvRow = true;
                break;
            case LineType::Header:
                m_haveHeader = true;
                m_sink.OnHeader(m_line.header);
                break;
            case LineType::Frame:
                m_lastT = m_line.frame.t;
                m_builder.Add(m_line.frame);
                m_sink.OnFrame(m_line.frame);
                break;
            case LineType::Event:
                m_lastT = m_line.event.t;
                m_builder.Add(m_line.event);
                m_sink.OnEvent(m_line.event);
                break;
            // The summary is not added to the builder. Its arrival stops Finish from rebuilding
            // one and makes any later line an error.
            case LineType::Summary:
                m_haveSummary = true;
                m_sink.OnSummary(m_line.summary);
                break;
        }
        return true;
    }

    InputKind m_kind;
    RecordHandler& m_sink;
    ReadStats& m_stats;
    LineSplitter m_splitter;
    // Reused for every line. Finish parses a tail into its own local, so this one is left
    // untouched.
    ParsedLine m_line;
    SummaryBuilder m_builder;
    // Updated by frames and events only. It serves both the order check and the rebuilt summary's
    // end time.
    double m_lastT = 0;
    bool m_haveCsvRow = false;
    bool m_haveHeader = false;
    bool m_haveSummary = false;
};

}  // namespace

// Raw falls through to the final return, so any other value also reads "raw capture".
const char* InputKindName(InputKind kind) {
    switch (kind) {
        case InputKind::JsonLines:
            return "JSON Lines";
        case InputKind::Csv:
            return "CSV";
        case InputKind::Raw:
            break;
    }
    return "raw capture";
}

InputKind DetectInputKind(std::string_view head) {
    // A capture may begin with any byte, '{' included; a stream begins with
    // its first line's type. An editor may put a byte-order mark first: what
    // follows it is text, read as a stream (and refused as one when it is
    // none), never decoded as module bytes.
    if (head.substr(0, kBom.size()) == kBom) {
        head.remove_prefix(kBom.size());
        return head.substr(0, 7) == "t,type," ? InputKind::Csv : InputKind::JsonLines;
    }
    // The prefix must match exactly, so `{ "type"` with a space, or a head shorter than 9 bytes,
    // is taken as raw.
    if (head.substr(0, 9) == "{\"type\":\"") return InputKind::JsonLines;
    if (head.substr(0, 7) == "t,type,") return InputKind::Csv;
    return InputKind::Raw;
}

bool ParseJsonLine(std::string_view line, ParsedLine& out, std::string& error) {
    // With exceptions turned off, a syntax error gives a discarded value instead of throwing.
    // Arrays and bare values are refused as well.
    const json o = json::parse(line, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
        error = "not a JSON object";
        return false;
    }
    try {
        const std::string type = Text(o, "type");
        // out.type is set and the matching record is reset before filling, so no field from an
        // earlier line survives. On failure the type still names what the line claimed to be.
        if (type == "frame") {
            out.type = LineType::Frame;
            out.frame = FrameRecord{};
            FrameFromJson(o, out.frame);
        } else if (type == "event") {
            out.type = LineType::Event;
            out.event = EventRecord{};
            EventFromJson(o, out.event);
        } else if (type == "header") {
            out.type = LineType::Header;
            out.header = SessionHeader{};
            HeaderFromJson(o, out.header);
        } else if (type == "summary") {
            out.type = LineType::Summary;
            out.summary = SessionSummary{};
            SummaryFromJson(o, out.summary);
        } else {
            error = "unknown type \"" + type + "\"";
            return false;
        }
    } catch (const JsonError& e) {
        error = e.what;
        return false;
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool ParseCsvLine(std::string_view line, ParsedLine& out, std::string& error) {
    // The header row is matched whole, before any splitting.
    if (line == kHeaderRow) {
        out.type = LineType::CsvHeaderRow;
        return true;
    }
    // One buffer per thread is reused from call to call.
    thread_local std::vector<std::string> cells;
    if (!SplitCsv(line, cells) || cells.size() != kColumns) {
        error = "not a row of " + std::to_string(kColumns) + " cells";
        return false;
    }
    const std::string& type = cells[kType];
    // Header and summary rows carry their content as JSON in the detail cell, parsed as a JSON
    // line. Their t cell is not read.
    if (type == "header" || type == "summary") {
        if (!ParseJsonLine(cells[kDetail], out, error)) return false;
        if ((type == "header") != (out.type == LineType::Header)) {
            error = "the detail cell does not hold a " + type;
            return false;
        }
        return true;
    }
    // t is parsed as a double, so NaN and inf are refused. BoundedSeconds is used only to reuse
    // its range message.
    double t = 0;
    if (!NumberFrom(std::string_view(cells[kT]), t)) {
        error = "bad t";
        return false;
    }
    try {
        BoundedSeconds(t, "t");
    } catch (const JsonError& e) {
        error = e.what;
        return false;
    }
    if (type == "frame") {
        out.type = LineType::Frame;
        FrameRecord& f = out.frame;
        f = FrameRecord{};
        f.t = t;
        FrameReading& r = f.reading;
        uint64_t wave = 0, gain = 0, signal = 0, gainEcho = 0;
        // The checks stop at the first failure, and every failure gives the same "bad frame row".
        // beat must be exactly "0" or "1".
        if (!NumberFrom(std::string_view(cells[kFrame]), f.frame) || f.frame == 0 ||
            !NumberFrom(std::string_view(cells[kWave]), wave) ||
            !FigureFrom(cells[kHeartRate], r.heartRate, kHeartRateLimit) ||
            !FigureFrom(cells[kSpO2], r.spo2, kSpO2Limit) ||
            !NumberFrom(std::string_view(cells[kWaveGain]), gain) ||
            !NumberFrom(std::string_view(cells[kSignal]), signal) ||
            !NumberFrom(std::string_view(cells[kGain]), gainEcho) ||
            (cells[kBeat] != "0" && cells[kBeat] != "1")) {
            error = "bad frame row";
            return false;
        }
        // An empty cell is a figure's null.
        const auto echo = [](const std::string& cell, std::optional<uint32_t>& n) {
            if (cell.empty()) return true;
            uint32_t v = 0;
            if (!NumberFrom(std::string_view(cell), v)) return false;
            n = v;
            return true;
        };
        std::optional<uint32_t> hr, spo2;
        if (!echo(cells[kHr], hr) || !echo(cells[kSpO2Pct], spo2)) {
            error = "bad frame row";
            return false;
        }
        try {
            r.wave = static_cast<uint16_t>(Bounded(wave, kWaveMax, "wave"));
            r.waveGain = static_cast<uint8_t>(Bounded(gain, kByteFieldMax, "wave_gain"));
            r.signal = static_cast<uint8_t>(Bounded(signal, kByteFieldMax, "signal"));
            r.status = KnownText(StaticStatus(cells[kStatus]), cells[kStatus], "status");
            r.arrows = KnownText(StaticArrows(cells[kArrows]), cells[kArrows], "arrows");
            r.beat = cells[kBeat] == "1";
            // The gain echo is clamped as in FrameFromJson, so an oversized value still disagrees
            // with waveGain.
            CheckEchoes(r, hr, spo2, static_cast<uint32_t>(std::min<uint64_t>(gainEcho, 0xFFFF)));
        } catch (const JsonError& e) {
            error = e.what;
            return false;
        }
        return true;
    }
    if (type == "event") {
        out.type = LineType::Event;
        EventRecord& e = out.event;
        e = EventRecord{};
        e.t = t;
        const auto kind = EventFromName(cells[kEvent]);
        if (!kind) {
            error = "unknown event \"" + cells[kEvent] + "\"";
            return false;
        }
        e.kind = *kind;
        // seconds and frames may be empty. When present, seconds must lie in 0..kMaxSeconds.
        if (!cells[kSeconds].empty() &&
            (!NumberFrom(std::string_view(cells[kSeconds]), e.seconds) || e.seconds < 0 ||
             e.seconds > kMaxSeconds)) {
            error = "bad seconds";
            return false;
        }
        if (!cells[kFrames].empty() && !NumberFrom(std::string_view(cells[kFrames]), e.frames)) {
            error = "bad frames";
            return false;
        }
        // The device cell is taken as it stands, and it may be empty.
        e.device = cells[kDevice];
        return true;
    }
    error = "unknown type \"" + type + "\"";
    return false;
}

bool ReadSession(std::FILE* in, std::string_view head, InputKind kind, RecordHandler& sink,
                 ReadStats& stats, std::string& error) {
    std::vector<char> block(kBlockSize);
    // The head is fed first because its bytes are already out of the stream. After that, blocks
    // are fed until a short read.
    if (kind == InputKind::Raw) {
        RawReader raw(sink);
        raw.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        stats.bytes += head.size();
        for (;;) {
            const size_t n = std::fread(block.data(), 1, block.size(), in);
            stats.bytes += n;
            raw.Feed(reinterpret_cast<const uint8_t*>(block.data()), n);
            // A short read means either end of file or an error, and ferror tells the two apart.
            if (n < block.size()) break;
        }
        // On a read error, Finish is not called, so the sink receives no summary.
        if (std::ferror(in)) {
            error = std::strerror(errno);
            return false;
        }
        raw.Finish();
        return true;
    }
    LineReader lines(kind, sink, stats);
    // The byte-order mark is skipped; the first bytes may still be unread.
    std::string first(head);
    // Tops the first bytes up to the length of the mark, so a head shorter than it still has the
    // mark found. For example, a one-byte head gets up to two more bytes.
    while (first.size() < kBom.size()) {
        const size_t n = std::fread(block.data(), 1, kBom.size() - first.size(), in);
        if (n == 0) break;
        first.append(block.data(), n);
    }
    // The count includes the mark, since it is input read.
    stats.bytes += first.size();
    std::string_view start(first);
    if (start.substr(0, kBom.size()) == kBom) start.remove_prefix(kBom.size());
    if (!lines.Feed(start, error)) return false;
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), in);
        stats.bytes += n;
        if (!lines.Feed(std::string_view(block.data(), n), error)) return false;
        if (n < block.size()) break;
    }
    if (std::ferror(in)) {
        error = std::strerror(errno);
        return false;
    }
    return lines.Finish(error);
}

}  // namespace session

#include "session_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "csv_layout.h"
#include "monitor/batch_decoder.h"
#include "summary.h"

namespace session {

namespace {

using nlohmann::json;

constexpr size_t kBlockSize = 1 << 16;

using csv_layout::Column;
using enum csv_layout::Column;
using csv_layout::kHeaderRow;

// The records point at static texts, as the decoder's readings do.
const char* StaticStatus(std::string_view text) {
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

// The figure from its display text, with the number beside it when the
// stream has one (the text alone says as much; the number is a check).
bool FigureFrom(std::string_view text, Figure& out) {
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
    if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return false;
    out = {Figure::Kind::Value, static_cast<uint16_t>(value)};
    return true;
}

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

// JSON helpers: a missing or mistyped key is a malformed line.
struct JsonError {
    std::string what;
};

const json& Key(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) throw JsonError{std::string("no \"") + key + "\""};
    return *it;
}

double Seconds(const json& o, const char* key) {
    const json& v = Key(o, key);
    if (!v.is_number()) throw JsonError{std::string("\"") + key + "\" is not a number"};
    return v.get<double>();
}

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

std::string OptionalText(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FigureStats StatsFrom(const json& v) {
    FigureStats s;
    if (v.is_null()) return s;
    if (!v.is_object()) throw JsonError{"figure statistics are not an object"};
    // The line keeps min, max and mean only; one count carries the mean.
    s.count = 1;
    s.min = static_cast<uint32_t>(Count(v, "min"));
    s.max = static_cast<uint32_t>(Count(v, "max"));
    s.sum = Seconds(v, "mean");
    return s;
}

void FrameFromJson(const json& o, FrameRecord& f) {
    f.t = Seconds(o, "t");
    f.frame = Count(o, "frame");
    FrameReading& r = f.reading;
    r.wave = static_cast<uint16_t>(Count(o, "wave"));
    if (!FigureFrom(Text(o, "heart_rate"), r.heartRate)) throw JsonError{"bad \"heart_rate\""};
    if (!FigureFrom(Text(o, "spo2"), r.spo2)) throw JsonError{"bad \"spo2\""};
    r.status = StaticStatus(Text(o, "status"));
    uint32_t gain = 0;
    if (!NumberFrom(Text(o, "wave_gain"), gain)) throw JsonError{"bad \"wave_gain\""};
    r.waveGain = static_cast<uint8_t>(gain);
    r.signal = static_cast<uint8_t>(Count(o, "signal"));
    r.arrows = StaticArrows(Text(o, "arrows"));
    const json& beat = Key(o, "beat");
    if (!beat.is_boolean()) throw JsonError{"\"beat\" is not true or false"};
    r.beat = beat.get<bool>();
}

void EventFromJson(const json& o, EventRecord& e) {
    e.t = Seconds(o, "t");
    const auto kind = EventFromName(Text(o, "event"));
    if (!kind) throw JsonError{"unknown event \"" + Text(o, "event") + "\""};
    e.kind = *kind;
    if (o.contains("seconds")) e.seconds = Seconds(o, "seconds");
    if (o.contains("frames")) e.frames = Count(o, "frames");
    e.device = OptionalText(o, "device");
}

void HeaderFromJson(const json& o, SessionHeader& h) {
    h.format = static_cast<int>(Count(o, "format"));
    h.start = OptionalText(o, "start");
    h.program = OptionalText(o, "program");
    h.version = OptionalText(o, "version");
    h.com = OptionalText(o, "com");
    h.device = OptionalText(o, "device");
    h.byId = OptionalText(o, "by_id");
}

void SummaryFromJson(const json& o, SessionSummary& s) {
    s.t = Seconds(o, "t");
    s.frames = Count(o, "frames");
    s.dropped = Count(o, "dropped");
    s.bytes = Count(o, "bytes");
    s.silences = Count(o, "silences");
    s.silenceSeconds = Seconds(o, "silence_seconds");
    s.hangups = Count(o, "hangups");
    s.hangupSeconds = Seconds(o, "hangup_seconds");
    const json& lost = Key(o, "device_lost");
    s.deviceLost = lost.is_boolean() && lost.get<bool>();
    const json& status = Key(o, "status_seconds");
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        const auto it = status.find(kStatusNames[i]);
        if (it != status.end() && it->is_number()) s.statusSeconds[i] = it->get<double>();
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

// Whether the quotes of a CSV record so far are balanced: a quoted cell may
// hold a line break, and the record then goes on in the next line.
bool QuotesBalanced(std::string_view text) {
    size_t quotes = 0;
    for (const char c : text) quotes += c == '"' ? 1 : 0;
    return quotes % 2 == 0;
}

// Decodes a raw capture through the data path, in the window's batches.
class RawReader {
  public:
    explicit RawReader(RecordHandler& sink) : m_sink(sink) {}

    void Feed(const uint8_t* data, size_t size) {
        while (size > 0) {
            const size_t n = size < CBatchDecoder::kMaxBatch ? size : CBatchDecoder::kMaxBatch;
            FeedBatch(data, n);
            data += n;
            size -= n;
        }
    }

    void Finish() {
        const double tEnd =
            m_frames != 0 ? static_cast<double>(m_frames - 1) * kLineRateFramePeriod : 0.0;
        ReportDrops(tEnd);
        m_sink.OnSummary(m_builder.Finish(tEnd));
    }

  private:
    void FeedBatch(const uint8_t* data, size_t size) {
        m_builder.AddBytes(size);
        m_decoder.Decode(data, size, [&](const FrameReading& reading) {
            m_record.reading = reading;
            m_record.t = static_cast<double>(m_frames) * kLineRateFramePeriod;
            m_record.frame = ++m_frames;
            // Drops are told at most once a second of capture time, before
            // the frame that follows them, as a recording tells them.
            const auto second = static_cast<int64_t>(m_record.t);
            if (second != m_second) {
                m_second = second;
                ReportDrops(m_record.t);
            }
            m_builder.Add(m_record);
            m_sink.OnFrame(m_record);
        });
    }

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

// Reads a line stream: hands each complete line to the parser, and tolerates
// a last line without its end (a recording killed mid-write).
class LineReader {
  public:
    LineReader(InputKind kind, RecordHandler& sink, ReadStats& stats)
        : m_kind(kind), m_sink(sink), m_stats(stats) {}

    bool Feed(std::string_view data, std::string& error) {
        m_pending.append(data);
        size_t start = 0;
        for (;;) {
            const size_t nl = m_pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::string_view line(m_pending.data() + start, nl - start);
            start = nl + 1;
            if (m_kind == InputKind::Csv) {
                // A quoted line break continues the record.
                m_record.append(line);
                if (!QuotesBalanced(m_record)) {
                    m_record += '\n';
                    continue;
                }
                const bool ok = Take(m_record, error);
                m_record.clear();
                if (!ok) return false;
            } else if (!Take(line, error)) {
                return false;
            }
        }
        m_pending.erase(0, start);
        return true;
    }

    // The end of the input: a last line cut short is left out, never an
    // error, and a stream without its summary line is summed up here.
    void Finish() {
        std::string rest = m_record + m_pending;
        m_record.clear();
        m_pending.clear();
        if (!rest.empty()) {
            std::string ignored;
            // A last line cut short is what a killed recording leaves.
            if (!Take(rest, ignored)) m_stats.lastLineDropped = true;
        }
        // Nothing at all is an empty session, summed up as such.
        if (!m_haveSummary) {
            m_stats.cutShort = true;
            m_sink.OnSummary(m_builder.Finish(m_lastT));
        }
    }

  private:
    bool Take(std::string_view line, std::string& error) {
        ++m_lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return true;
        std::string why;
        const bool ok = m_kind == InputKind::Csv ? ParseCsvLine(line, m_line, why)
                                                 : ParseJsonLine(line, m_line, why);
        if (!ok) {
            error = "line " + std::to_string(m_lineNo) + ": " + why;
            return false;
        }
        ++m_stats.lines;
        switch (m_line.type) {
            case LineType::CsvHeaderRow:
                break;
            case LineType::Header:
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
    std::string m_pending;
    std::string m_record;
    ParsedLine m_line;
    SummaryBuilder m_builder;
    uint64_t m_lineNo = 0;
    double m_lastT = 0;
    bool m_haveSummary = false;
};

}  // namespace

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
    // its first line's type.
    if (head.substr(0, 9) == "{\"type\":\"") return InputKind::JsonLines;
    if (head.substr(0, 7) == "t,type,") return InputKind::Csv;
    return InputKind::Raw;
}

bool ParseJsonLine(std::string_view line, ParsedLine& out, std::string& error) {
    const json o = json::parse(line, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
        error = "not a JSON object";
        return false;
    }
    try {
        const std::string type = Text(o, "type");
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
    if (line == kHeaderRow) {
        out.type = LineType::CsvHeaderRow;
        return true;
    }
    thread_local std::vector<std::string> cells;
    if (!SplitCsv(line, cells) || cells.size() != kColumns) {
        error = "not a row of " + std::to_string(kColumns) + " cells";
        return false;
    }
    const std::string& type = cells[kType];
    if (type == "header" || type == "summary") {
        if (!ParseJsonLine(cells[kDetail], out, error)) return false;
        if ((type == "header") != (out.type == LineType::Header)) {
            error = "the detail cell does not hold a " + type;
            return false;
        }
        return true;
    }
    double t = 0;
    if (!NumberFrom(std::string_view(cells[kT]), t)) {
        error = "bad t";
        return false;
    }
    if (type == "frame") {
        out.type = LineType::Frame;
        FrameRecord& f = out.frame;
        f = FrameRecord{};
        f.t = t;
        FrameReading& r = f.reading;
        uint32_t wave = 0, gain = 0, signal = 0;
        if (!NumberFrom(std::string_view(cells[kFrame]), f.frame) ||
            !NumberFrom(std::string_view(cells[kWave]), wave) ||
            !FigureFrom(cells[kHeartRate], r.heartRate) || !FigureFrom(cells[kSpO2], r.spo2) ||
            !NumberFrom(std::string_view(cells[kWaveGain]), gain) ||
            !NumberFrom(std::string_view(cells[kSignal]), signal)) {
            error = "bad frame row";
            return false;
        }
        r.wave = static_cast<uint16_t>(wave);
        r.waveGain = static_cast<uint8_t>(gain);
        r.signal = static_cast<uint8_t>(signal);
        r.status = StaticStatus(cells[kStatus]);
        r.arrows = StaticArrows(cells[kArrows]);
        r.beat = cells[kBeat] == "1";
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
        if (!cells[kSeconds].empty() && !NumberFrom(std::string_view(cells[kSeconds]), e.seconds)) {
            error = "bad seconds";
            return false;
        }
        if (!cells[kFrames].empty() && !NumberFrom(std::string_view(cells[kFrames]), e.frames)) {
            error = "bad frames";
            return false;
        }
        e.device = cells[kDevice];
        return true;
    }
    error = "unknown type \"" + type + "\"";
    return false;
}

bool ReadSession(std::FILE* in, std::string_view head, InputKind kind, RecordHandler& sink,
                 ReadStats& stats, std::string& error) {
    std::vector<char> block(kBlockSize);
    if (kind == InputKind::Raw) {
        RawReader raw(sink);
        raw.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        stats.bytes += head.size();
        for (;;) {
            const size_t n = std::fread(block.data(), 1, block.size(), in);
            stats.bytes += n;
            raw.Feed(reinterpret_cast<const uint8_t*>(block.data()), n);
            if (n < block.size()) break;
        }
        if (std::ferror(in)) {
            error = std::strerror(errno);
            return false;
        }
        raw.Finish();
        return true;
    }
    LineReader lines(kind, sink, stats);
    if (!lines.Feed(head, error)) return false;
    stats.bytes += head.size();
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
    lines.Finish();
    return true;
}

}  // namespace session

/*
 * Turns session records into stream lines, JSON Lines or CSV, appending by hand to the caller's
 * string. AppendLine first checks Writable, then visits the record variant and dispatches to one
 * JSON writer per record kind, or to a CSV row writer. The CSV writer walks csv_layout's columns
 * in order and leaves empty every cell a kind does not use. CSV header and summary rows reuse the
 * JSON writers and put the whole JSON object in one detail cell. Whole numbers go through
 * to_chars, and seconds and means go through AppendFixed3.
 */
#include "line_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "csv_layout.h"

namespace session {

namespace {

// Writes bare decimal digits. 24 bytes hold the 20 digits of the largest uint64_t, so to_chars
// cannot run out of room.
void AppendUnsigned(std::string& out, uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out.append(digits, end);
}

// The figure as a number, or null when the field shows "---" or blanks.
void AppendFigure(std::string& out, const Figure& figure) {
    if (figure.kind == Figure::Kind::Value) {
        AppendUnsigned(out, figure.value);
    } else {
        out += "null";
    }
}

// Gives the held or invalid marker, or else the value's digits written into the caller's array.
// The view points into that array, so each text must be appended before the next call reuses it;
// JsonFrame and CsvFrame do exactly that with one buffer for both figures.
std::string_view FigureText(const Figure& figure, char (&digits)[8]) {
    if (figure.kind == Figure::Kind::Held) return kTextHeld;
    if (figure.kind == Figure::Kind::Invalid) return kTextInvalid;
    const auto end = std::to_chars(std::begin(digits), std::end(digits), figure.value).ptr;
    return std::string_view(digits, static_cast<size_t>(end - digits));
}

// Key and value separators of a JSON object written in order.
void Key(std::string& out, std::string_view key) {
    // Every call begins with a comma, so each writer opens its object with the first pair written
    // by hand ({"type":...) and uses Key for every later pair.
    out += ',';
    out += '"';
    out += key;
    out += "\":";
}

// Writes the header's fields in a fixed order after type. The format version goes out as a bare
// number, and the rest as JSON strings, with an empty field written as "".
void JsonHeader(std::string& out, const SessionHeader& h) {
    out += "{\"type\":\"header\"";
    Key(out, "format");
    AppendUnsigned(out, static_cast<uint64_t>(h.format));
    Key(out, "start");
    AppendJsonString(out, h.start);
    Key(out, "program");
    AppendJsonString(out, h.program);
    Key(out, "version");
    AppendJsonString(out, h.version);
    Key(out, "com");
    AppendJsonString(out, h.com);
    Key(out, "device");
    AppendJsonString(out, h.device);
    Key(out, "by_id");
    AppendJsonString(out, h.byId);
    out += '}';
}

// Each figure is written twice: heart_rate and spo2 carry the decoder's text (marker or digits),
// while hr and spo2_pct carry a number or null. The gain likewise appears as a string in wave_gain
// and as a number in gain.
void JsonFrame(std::string& out, const FrameRecord& f) {
    const FrameReading& r = f.reading;
    char digits[8];
    out += "{\"type\":\"frame\"";
    Key(out, "t");
    AppendFixed3(out, f.t);
    Key(out, "frame");
    AppendUnsigned(out, f.frame);
    Key(out, "wave");
    AppendUnsigned(out, r.wave);
    Key(out, "heart_rate");
    AppendJsonString(out, FigureText(r.heartRate, digits));
    Key(out, "spo2");
    AppendJsonString(out, FigureText(r.spo2, digits));
    Key(out, "status");
    AppendJsonString(out, r.status);
    Key(out, "wave_gain");
    out += '"';
    AppendUnsigned(out, r.waveGain);
    out += '"';
    Key(out, "signal");
    AppendUnsigned(out, r.signal);
    Key(out, "arrows");
    AppendJsonString(out, r.arrows);
    Key(out, "beat");
    out += r.beat ? "true" : "false";
    Key(out, "hr");
    AppendFigure(out, r.heartRate);
    Key(out, "spo2_pct");
    AppendFigure(out, r.spo2);
    Key(out, "gain");
    AppendUnsigned(out, r.waveGain);
    out += '}';
}

// These two tests decide which event kinds carry a device name and which carry a length in
// seconds. The JSON writer, the CSV writer and Writable all rely on them, so the kinds' optional
// fields stay the same in every format and in the check.
bool HasDevice(EventKind k) {
    return k == EventKind::Opened || k == EventKind::HangUp || k == EventKind::Reopened;
}
bool HasSeconds(EventKind k) {
    return k == EventKind::Silence || k == EventKind::Reopened;
}

// Optional fields are added only for the kinds that use them. For example, a Dropped event gets
// frames but no device or seconds: {"type":"event","t":…,"event":"dropped","frames":N}.
void JsonEvent(std::string& out, const EventRecord& e) {
    out += "{\"type\":\"event\"";
    Key(out, "t");
    AppendFixed3(out, e.t);
    Key(out, "event");
    AppendJsonString(out, EventName(e.kind));
    if (HasDevice(e.kind)) {
        Key(out, "device");
        AppendJsonString(out, e.device);
    }
    if (HasSeconds(e.kind)) {
        Key(out, "seconds");
        AppendFixed3(out, e.seconds);
    }
    if (e.kind == EventKind::Dropped) {
        Key(out, "frames");
        AppendUnsigned(out, e.frames);
    }
    out += '}';
}

void JsonStats(std::string& out, const FigureStats& s) {
    // A figure that no frame showed has no min, max or mean, so the whole object is null instead
    // of zeros that would read as a measurement.
    if (s.count == 0) {
        out += "null";
        return;
    }
    out += "{\"min\":";
    AppendUnsigned(out, s.min);
    out += ",\"max\":";
    AppendUnsigned(out, s.max);
    out += ",\"mean\":";
    AppendFixed3(out, s.Mean());
    out += '}';
}

void JsonSummary(std::string& out, const SessionSummary& s) {
    out += "{\"type\":\"summary\"";
    Key(out, "t");
    AppendFixed3(out, s.t);
    Key(out, "frames");
    AppendUnsigned(out, s.frames);
    Key(out, "dropped");
    AppendUnsigned(out, s.dropped);
    // Only when there were any: a stream without reopens reads as it always did.
    if (s.partialAtOpen != 0) {
        Key(out, "partial_at_open");
        AppendUnsigned(out, s.partialAtOpen);
    }
    Key(out, "bytes");
    AppendUnsigned(out, s.bytes);
    Key(out, "silences");
    AppendUnsigned(out, s.silences);
    Key(out, "silence_seconds");
    AppendFixed3(out, s.silenceSeconds);
    Key(out, "hangups");
    AppendUnsigned(out, s.hangups);
    Key(out, "hangup_seconds");
    AppendFixed3(out, s.hangupSeconds);
    Key(out, "device_lost");
    out += s.deviceLost ? "true" : "false";
    Key(out, "status_seconds");
    out += '{';
    // status_seconds is an object keyed by kStatusNames in their fixed order, and each value is
    // that status's seconds at three decimals.
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        if (i != 0) out += ',';
        AppendJsonString(out, kStatusNames[i]);
        out += ':';
        AppendFixed3(out, s.statusSeconds[i]);
    }
    out += '}';
    Key(out, "hr");
    JsonStats(out, s.hr);
    Key(out, "spo2");
    JsonStats(out, s.spo2);
    out += '}';
}

// A row fills the columns its kind has.
using csv_layout::Column;
using enum csv_layout::Column;

// Writes cells t and type, then fill(column) for each further column, each
// appending its (possibly empty) raw cell text.
template <class Fill>
void CsvRow(std::string& out, const double* t, std::string_view type, Fill&& fill) {
    // The header row passes a null t, which leaves the first cell empty. Every row then gets the
    // same number of commas: one before the type and one before each column from kFrame up to
    // kColumns.
    if (t != nullptr) AppendFixed3(out, *t);
    out += ',';
    out += type;
    for (size_t c = kFrame; c < kColumns; ++c) {
        out += ',';
        fill(static_cast<Column>(c));
    }
    out += '\n';
}

void CsvFrame(std::string& out, const FrameRecord& f) {
    const FrameReading& r = f.reading;
    // Columns a frame does not use (the event and detail columns) fall to default and stay empty.
    // hr and spo2_pct stay empty unless the figure is a value, while heart_rate and spo2 always
    // hold its text.
    CsvRow(out, &f.t, "frame", [&](Column c) {
        char digits[8];
        switch (c) {
            case kFrame:
                AppendUnsigned(out, f.frame);
                break;
            case kWave:
                AppendUnsigned(out, r.wave);
                break;
            case kHeartRate:
                AppendCsvCell(out, FigureText(r.heartRate, digits));
                break;
            case kSpO2:
                AppendCsvCell(out, FigureText(r.spo2, digits));
                break;
            case kStatus:
                AppendCsvCell(out, r.status);
                break;
            case kWaveGain:
                AppendUnsigned(out, r.waveGain);
                break;
            case kSignal:
                AppendUnsigned(out, r.signal);
                break;
            case kArrows:
                AppendCsvCell(out, r.arrows);
                break;
            case kBeat:
                out += r.beat ? '1' : '0';
                break;
            case kHr:
                if (r.heartRate.kind == Figure::Kind::Value) AppendUnsigned(out, r.heartRate.value);
                break;
            case kSpO2Pct:
                if (r.spo2.kind == Figure::Kind::Value) AppendUnsigned(out, r.spo2.value);
                break;
            case kGain:
                AppendUnsigned(out, r.waveGain);
                break;
            default:
                break;
        }
    });
}

void CsvEvent(std::string& out, const EventRecord& e) {
    // Only the event, seconds, frames and device columns are filled, each under the same kind
    // rules that JsonEvent follows.
    CsvRow(out, &e.t, "event", [&](Column c) {
        switch (c) {
            case kEvent:
                out += EventName(e.kind);
                break;
            case kSeconds:
                if (HasSeconds(e.kind)) AppendFixed3(out, e.seconds);
                break;
            case kFrames:
                if (e.kind == EventKind::Dropped) AppendUnsigned(out, e.frames);
                break;
            case kDevice:
                if (HasDevice(e.kind)) AppendCsvCell(out, e.device);
                break;
            default:
                break;
        }
    });
}

// Header and summary rows carry their JSON object in the detail cell.
void CsvDetail(std::string& out, const double* t, std::string_view type, const Record& record) {
    // Builds the record's JSON line first, drops its '\n', and writes it as the one detail cell.
    // The object holds commas and quotes, so AppendCsvCell wraps it in quotes and doubles each
    // inner one.
    std::string json;
    AppendLine(json, record, StreamFormat::JsonLines);
    json.pop_back();  // the line's end
    CsvRow(out, t, type, [&](Column c) {
        if (c == kDetail) AppendCsvCell(out, json);
    });
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    // UTF-8 passes through; a device path is bytes and is
                    // written as it is.
                    out += ch;
                }
        }
    }
    out += '"';
}

void AppendCsvCell(std::string& out, std::string_view text) {
    // Text without a comma, quote, CR or LF is written bare. Otherwise the cell is quoted and each
    // quote doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

void AppendFixed3(std::string& out, double value) {
    // Infinities and NaN become 0, so the output is always a number.
    if (!std::isfinite(value)) value = 0;
    // Rounded to the millisecond first, so that -0.0004 does not print as
    // "-0.000".
    value = std::round(value * 1000.0) / 1000.0;
    // Rounding can leave a negative zero: -0.0004 gives round(-0.4) = -0.0. It compares equal to
    // 0, and assigning 0 replaces it with +0.
    if (value == 0) value = 0;
    // Room for the largest double in fixed notation (309 digits, sign,
    // point and three decimals), so that to_chars cannot run out of it.
    char digits[320];
    const auto r =
        std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, 3);
    // Nothing is appended if to_chars reports an error.
    if (r.ec == std::errc()) out.append(digits, r.ptr);
}

namespace {

// A time as the stream carries it: rounded to the millisecond, from 0 to
// kMaxSeconds.
bool Carried(double seconds) {
    // The range test uses the rounded value, which is what AppendFixed3 would print. So -0.0004
    // rounds to -0.0 and passes, while -0.0006 rounds to -0.001 and fails.
    const double ms = std::round(seconds * 1000.0) / 1000.0;
    return ms >= 0 && ms <= kMaxSeconds;
}

bool Carried(const FigureStats& s) {
    // Empty stats are written as null, so only a non-empty set needs a finite mean.
    return s.count == 0 || std::isfinite(s.Mean());
}

}  // namespace

bool Writable(const Record& record) {
    // Headers have no numbers to check. Frames check t, and events also check their seconds when
    // the kind carries them. Summaries check t, both durations, every status time and both stats
    // means.
    return std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SessionHeader>) {
                return true;
            } else if constexpr (std::is_same_v<T, FrameRecord>) {
                return Carried(r.t);
            } else if constexpr (std::is_same_v<T, EventRecord>) {
                return Carried(r.t) && (!HasSeconds(r.kind) || Carried(r.seconds));
            } else {
                bool ok = Carried(r.t) && Carried(r.silenceSeconds) && Carried(r.hangupSeconds) &&
                          Carried(r.hr) && Carried(r.spo2);
                for (const double s : r.statusSeconds) ok = ok && Carried(s);
                return ok;
            }
        },
        record);
}

void AppendPreamble(std::string& out, StreamFormat format) {
    if (format == StreamFormat::Csv) {
        // The CSV header row comes from csv_layout, the same source whose column order CsvRow
        // fills.
        out += csv_layout::kHeaderRow;
        out += '\n';
    }
}

bool AppendLine(std::string& out, const Record& record, StreamFormat format) {
    // The check comes before any append, so a refused record leaves out unchanged.
    if (!Writable(record)) return false;
    if (format == StreamFormat::JsonLines) {
        std::visit(
            [&](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, SessionHeader>) JsonHeader(out, r);
                if constexpr (std::is_same_v<T, FrameRecord>) JsonFrame(out, r);
                if constexpr (std::is_same_v<T, EventRecord>) JsonEvent(out, r);
                if constexpr (std::is_same_v<T, SessionSummary>) JsonSummary(out, r);
            },
            record);
        out += '\n';
        return true;
    }
    // For CSV, frames and events fill their own columns. Header and summary rows go through
    // CsvDetail, which writes their JSON form; a header row has no t cell.
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SessionHeader>)
                CsvDetail(out, nullptr, "header", record);
            if constexpr (std::is_same_v<T, FrameRecord>) CsvFrame(out, r);
            if constexpr (std::is_same_v<T, EventRecord>) CsvEvent(out, r);
            if constexpr (std::is_same_v<T, SessionSummary>)
                CsvDetail(out, &r.t, "summary", record);
        },
        record);
    return true;
}

}  // namespace session

/*
 * Formats test records and yield rows as text tables, CSV, JSON and JUnit XML. Every text table
 * goes through Table, which pads columns by UTF-8 character count so that accented names stay
 * aligned. The CSV forms quote fields through CsvField and end rows with CRLF. The JSON forms use
 * nlohmann::json directly, or RecordToJson for each record. In JUnit, a record whose outcome is
 * neither Pass nor Fail appears as a run error instead of as measurement results. Yield output
 * adds a key column unless grouped by All, and only the text table adds a total row.
 */
#include "record_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "session/junit.h"

namespace results {

namespace {

// Counts UTF-8 code points by skipping continuation bytes (top two bits 10), so a two-byte
// character counts once and widths match the columns a terminal shows for non-wide characters.
size_t Characters(const std::string& text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string Table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& rightAligned) {
    // Rows may differ in length: widths grows to the longest row, and each column takes the width
    // of its widest cell.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Characters(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string pad(widths[c] - Characters(row[c]), ' ');
            const bool right = c < rightAligned.size() && rightAligned[c];
            if (c != 0) line += "  ";
            // A left-aligned cell in the last column of a row gets no padding, so lines carry no
            // trailing spaces. With widths 3 and 5, the row a, bc gives a, then four spaces (two
            // of padding, two of separator), then bc.
            line += right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
        }
        out += line + "\n";
    }
    return out;
}

// Quotes only when the text holds a comma, a double quote, CR or LF, and doubles each inner quote,
// so a"b is written as "a""b".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string Fixed(double value, int decimals) {
    std::array<char, 48> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
    return buffer.data();
}

// %.6g drops trailing zeros, so a limit of 90 prints as 90 rather than 90.000000.
std::string Short(double value) {
    std::array<char, 48> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.6g", value);
    return buffer.data();
}

// Both limits give a range such as 90..100 %, a single limit gives >= or <= before the number, and
// no limit gives -.
std::string Limits(const Measurement& m) {
    const std::string unit = m.unit.empty() ? "" : " " + m.unit;
    if (m.low && m.high) return Short(*m.low) + ".." + Short(*m.high) + unit;
    if (m.low) return ">= " + Short(*m.low) + unit;
    if (m.high) return "<= " + Short(*m.high) + unit;
    return "-";
}

// A time as shown in tables: to the second, the 'T' and 'Z' kept so that it
// stays plainly UTC.
std::string ShownTime(const std::string& iso) {
    // Cuts off fractions of a second and anything after them; strings shorter than 19 characters
    // are returned as they are.
    return iso.size() >= 19 ? iso.substr(0, 19) + "Z" : iso;
}

// All gives an empty title; YieldTable asks for a title only when the rows are grouped by a key.
const char* KeyTitle(YieldBy by) {
    switch (by) {
        case YieldBy::Station:
            return "STATION";
        case YieldBy::Day:
            return "DAY";
        case YieldBy::Operator:
            return "OPERATOR";
        case YieldBy::All:
            break;
    }
    return "";
}

// Callers pass only Station, Day or Operator here; any other value falls through to operator.
const char* KeyName(YieldBy by) {
    return by == YieldBy::Station ? "station" : by == YieldBy::Day ? "day" : "operator";
}

// The total row has the key total, and each of its counts is the sum over all rows.
YieldRow Total(const std::vector<YieldRow>& rows) {
    YieldRow total;
    total.key = "total";
    for (const YieldRow& r : rows) {
        total.units += r.units;
        total.firstPass += r.firstPass;
        total.finalPass += r.finalPass;
        total.retests += r.retests;
    }
    return total;
}

}  // namespace

// The start time is cut to whole seconds by ShownTime; every other cell is shown as stored.
std::string RecordsTable(const std::vector<TestRecord>& records) {
    std::vector<std::vector<std::string>> rows = {
        {"STARTED (UTC)", "DUT", "STATION", "OPERATOR", "OUTCOME", "UUID"}};
    for (const TestRecord& r : records)
        rows.push_back({ShownTime(r.started), r.dut, r.station, r.operatorName,
                        OutcomeName(r.outcome), r.uuid});
    return Table(rows, {});
}

std::string RecordsCsv(const std::vector<TestRecord>& records) {
    std::string out =
        "uuid,dut,station,operator,started,ended,outcome,reason,program,version,port,device,"
        "judged_afterwards,measurements,failed_measurements\r\n";
    for (const TestRecord& r : records) {
        // failed counts the measurements that did not pass and is written beside the total number
        // of measurements.
        size_t failed = 0;
        for (const Measurement& m : r.measurements) failed += m.passed ? 0 : 1;
        for (const std::string& field :
             {r.uuid, r.dut, r.station, r.operatorName, r.started, r.ended,
              std::string(OutcomeName(r.outcome)), r.reason, r.program, r.version, r.port,
              r.device, std::string(r.judgedAfterwards ? "1" : "0"),
              std::to_string(r.measurements.size()), std::to_string(failed)}) {
            out += CsvField(field);
            out += ',';
        }
        // The trailing comma after the last field becomes the CR of the CRLF row end.
        out.back() = '\r';
        out += '\n';
    }
    return out;
}

std::string RecordsJson(const std::vector<TestRecord>& records) {
    // An empty list gives [] on one line; otherwise each record goes on its own line, separated by
    // commas.
    if (records.empty()) return "[]\n";
    std::string out = "[\n";
    for (size_t i = 0; i < records.size(); ++i)
        out += RecordToJson(records[i]) + (i + 1 < records.size() ? ",\n" : "\n");
    return out + "]\n";
}

std::string RecordsJUnit(const std::vector<TestRecord>& records) {
    using session::XmlEscape;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    for (const TestRecord& r : records) {
        // Only Pass and Fail carry measurement verdicts. Any other outcome becomes a single
        // testcase named run that holds an error, so that suite reports tests=1, failures=0 and
        // errors=1.
        const bool judged = r.outcome == RunOutcome::Pass || r.outcome == RunOutcome::Fail;
        size_t failures = 0;
        for (const Measurement& m : r.measurements) failures += m.passed ? 0 : 1;
        const size_t tests = judged ? r.measurements.size() : 1;
        out += "  <testsuite name=\"" + XmlEscape(r.dut) + "\" id=\"" + XmlEscape(r.uuid) +
               "\" hostname=\"" + XmlEscape(r.station) + "\" timestamp=\"" +
               XmlEscape(r.started) + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
               std::to_string(judged ? failures : 0) + "\" errors=\"" + (judged ? "0" : "1") +
               "\">\n";
        out += "    <properties>\n";
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"operator", r.operatorName},
                                                              {"outcome", OutcomeName(r.outcome)},
                                                              {"program", r.program},
                                                              {"version", r.version},
                                                              {"device", r.device},
                                                              {"ended", r.ended}})
            out += "      <property name=\"" + name + "\" value=\"" + XmlEscape(value) + "\"/>\n";
        out += "    </properties>\n";
        if (!judged) {
            out += "    <testcase classname=\"" + XmlEscape(r.dut) + "\" name=\"run\">\n";
            out += "      <error type=\"" + std::string(OutcomeName(r.outcome)) + "\" message=\"" +
                   XmlEscape(r.reason) + "\"/>\n    </testcase>\n";
        }
        // A record that was not judged loops over an empty vector, so its measurements never
        // appear as testcases.
        for (const Measurement& m : judged ? r.measurements : std::vector<Measurement>{}) {
            out += "    <testcase classname=\"" + XmlEscape(r.dut) + "\" name=\"" +
                   XmlEscape(m.name) + "\"";
            // A passing measurement is a self-closed testcase. A failing one carries its text as
            // the failure message and its worst value and limits as the failure body.
            if (m.passed) {
                out += "/>\n";
                continue;
            }
            out += ">\n      <failure message=\"" + XmlEscape(m.text) + "\">" +
                   XmlEscape("worst " + m.worst + ", limits " + Limits(m), false) +
                   "</failure>\n    </testcase>\n";
        }
        out += "  </testsuite>\n";
    }
    return out + "</testsuites>\n";
}

std::string RecordText(const TestRecord& r) {
    std::vector<std::vector<std::string>> head = {
        {"Record", r.uuid},
        {"Unit", r.dut},
        {"Outcome", std::string(OutcomeName(r.outcome)) + (r.reason.empty() ? "" : ": " + r.reason)},
        {"Station", r.station},
        {"Operator", r.operatorName},
        {"Started", r.started},
        {"Ended", r.ended},
        {"Program", r.program + " " + r.version +
                        (r.judgedAfterwards ? " (judged from a recording afterwards)" : "")},
        {"Port", r.port.empty() ? "-" : r.port},
        {"Device", r.device.empty() ? "-" : r.device},
    };
    // The stream, capture and summary rows appear only when the record has them.
    if (r.stream) head.push_back({"Stream", r.stream->path + "  sha256 " + r.stream->sha256});
    if (r.capture) head.push_back({"Capture", r.capture->path + "  sha256 " + r.capture->sha256});
    if (r.summary) {
        const session::SessionSummary& s = *r.summary;
        head.push_back({"Length", Fixed(s.t, 3) + " s"});
        head.push_back({"Frames", std::to_string(s.frames) + " decoded, " +
                                      std::to_string(s.dropped) + " dropped, " +
                                      std::to_string(s.bytes) + " bytes"});
        head.push_back({"Link", std::to_string(s.silences) + " silences (" +
                                    Fixed(s.silenceSeconds, 3) + " s), " +
                                    std::to_string(s.hangups) + " hang-ups (" +
                                    Fixed(s.hangupSeconds, 3) + " s)" +
                                    (s.deviceLost ? ", device lost" : "")});
        // The heart rate and SpO2 rows are left out when no readings were counted, so no range or
        // mean is shown for a figure without readings.
        if (s.hr.count != 0)
            head.push_back({"Heart rate", std::to_string(s.hr.min) + ".." +
                                              std::to_string(s.hr.max) + " bpm, mean " +
                                              Fixed(s.hr.Mean(), 1)});
        if (s.spo2.count != 0)
            head.push_back({"SpO2", std::to_string(s.spo2.min) + ".." +
                                        std::to_string(s.spo2.max) + " %, mean " +
                                        Fixed(s.spo2.Mean(), 1)});
    }
    std::string out;
    // Colons are added before tabling, so the values start in one column after the longest label.
    for (auto& row : head) row[0] += ":";
    out = Table(head, {});
    if (!r.measurements.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"MEASUREMENT", "LIMITS", "WORST", "MEAN", "FIRST FAIL", "OUTCOME"}};
        for (const Measurement& m : r.measurements)
            rows.push_back({m.name, Limits(m), m.worst.empty() ? "-" : m.worst,
                            m.mean ? Fixed(*m.mean, 2) : "-",
                            m.firstFailT ? Fixed(*m.firstFailT, 3) + " s" : "-",
                            m.passed ? "PASS" : "FAIL"});
        // WORST, MEAN and FIRST FAIL are right-aligned so that their numbers line up.
        out += "\n" + Table(rows, {false, false, true, true, true, false});
        // After the table, each measurement that has explanatory text gets its own indented line.
        for (const Measurement& m : r.measurements)
            if (!m.text.empty()) out += "  " + m.name + ": " + m.text + "\n";
    }
    return out;
}

std::string YieldTable(const std::vector<YieldRow>& rows, YieldBy by) {
    std::vector<std::vector<std::string>> table;
    const bool keyed = by != YieldBy::All;
    std::vector<std::string> title = {"UNITS", "FIRST PASS", "FIRST-PASS YIELD", "FINAL PASS",
                                      "FINAL YIELD", "RETESTS"};
    // A grouped table puts the key column first and left-aligned; every other column is
    // right-aligned.
    if (keyed) title.insert(title.begin(), KeyTitle(by));
    table.push_back(title);
    std::vector<YieldRow> shown = rows;
    // A total row is added only to grouped output with more than one row. An ungrouped table with
    // no rows still shows one default YieldRow under the title.
    if (keyed && rows.size() > 1) shown.push_back(Total(rows));
    if (!keyed && rows.empty()) shown.push_back(YieldRow{});
    for (const YieldRow& y : shown) {
        std::vector<std::string> row = {std::to_string(y.units), std::to_string(y.firstPass),
                                        Fixed(y.FirstPassYield(), 1) + " %",
                                        std::to_string(y.finalPass),
                                        Fixed(y.FinalYield(), 1) + " %", std::to_string(y.retests)};
        if (keyed) row.insert(row.begin(), y.key);
        table.push_back(row);
    }
    std::vector<bool> right(title.size(), true);
    if (keyed) right[0] = false;
    return Table(table, right);
}

std::string YieldJson(const std::vector<YieldRow>& rows, YieldBy by) {
    nlohmann::json out = nlohmann::json::array();
    for (const YieldRow& y : rows) {
        nlohmann::json j = {{"units", y.units},
                            {"first_pass", y.firstPass},
                            {"first_pass_yield", y.FirstPassYield()},
                            {"final_pass", y.finalPass},
                            {"final_yield", y.FinalYield()},
                            {"retests", y.retests}};
        if (by != YieldBy::All) j[KeyName(by)] = y.key;
        out.push_back(j);
    }
    // Prints compact JSON; the replace handler puts U+FFFD in place of invalid UTF-8 in a key
    // instead of throwing.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string YieldCsv(const std::vector<YieldRow>& rows, YieldBy by) {
    // The key column leads only when the rows are grouped. Yields use two decimals, unlike the
    // table's one, and no total row is written.
    std::string out = by == YieldBy::All ? "" : std::string(KeyName(by)) + ",";
    out += "units,first_pass,first_pass_yield,final_pass,final_yield,retests\r\n";
    for (const YieldRow& y : rows) {
        if (by != YieldBy::All) out += CsvField(y.key) + ",";
        out += std::to_string(y.units) + "," + std::to_string(y.firstPass) + "," +
               Fixed(y.FirstPassYield(), 2) + "," + std::to_string(y.finalPass) + "," +
               Fixed(y.FinalYield(), 2) + "," + std::to_string(y.retests) + "\r\n";
    }
    return out;
}

}  // namespace results

/*
 * Renders a Verdict as a JUnit XML report: one testsuite inside a testsuites element, and one
 * testcase per Outcome. A passed outcome gets a system-out element, a run error gets an error
 * element, and a failed expectation gets a failure element. NameSuiteFor fills the suite name and
 * dotted classname from program, port and unit before JUnitXml runs. Every text and attribute goes
 * through XmlEscape, which passes well-formed UTF-8 through and turns bytes XML cannot carry into
 * '?'. The failure and error counts in the headers are tallied from the same outcomes as the
 * testcases, so they always agree.
 */
#include "junit.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace session {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
    // Checks only the lead byte's range and that each following byte has the 10xxxxxx form. A
    // sequence that runs past the end gives 0.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Seconds in the form the schemas accept: digits, a point, digits.
std::string Seconds(double s) {
    // Negative, NaN and infinite times become 0, so the attribute always matches the
    // digits-point-digits form.
    if (!(s >= 0) || !std::isfinite(s)) s = 0;  // negative, NaN or endless
    // The first call only measures the length. The buffer gets one extra byte for the terminator,
    // which is popped afterwards. For example, 3.14159 gives "3.142".
    const int n = std::snprintf(nullptr, 0, "%.3f", s);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.3f", s);
    out.pop_back();
    return out;
}

// JUnit timestamps carry no zone: 2026-12-13T09:15:02.
std::string JUnitTimestamp(std::string_view iso) {
    // Keeps the first 19 characters, the date and time to the second, and drops any fraction or
    // zone after them. A shorter string gives "" and the timestamp attribute is left out.
    if (iso.size() < 19) return std::string();
    return std::string(iso.substr(0, 19));
}

}  // namespace

std::string XmlEscape(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = Utf8Length(text, i);
            // A byte that does not start a valid sequence becomes one '?' and the scan moves on by
            // a single byte.
            if (n == 0) {
                out += '?';
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\n':
                // Inside attributes a raw newline or tab would be turned into a space when parsed,
                // so they are written as character references.
                out += attribute ? "&#10;" : "\n";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            // A carriage return is always escaped, since XML parsers fold raw ones into line ends.
            case '\r':
                out += "&#13;";
                break;
            default:
                // Other control characters are not allowed in XML 1.0 and become '?'.
                out += c < 0x20 ? '?' : static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// Example: program "report", port "/dev/ttyUSB0" and an empty unit give suite "report
// /dev/ttyUSB0" and classname "report.dev_ttyUSB0.expectations". Dots inside a part become '_', so
// they add no level.
void NameSuiteFor(JUnitInfo& info, const std::string& program, const std::string& port,
                  const std::string& unit) {
    info.suite = program;
    if (!port.empty()) info.suite += " " + port;
    if (!unit.empty()) info.suite += " " + unit;
    // A classname is dotted words: keep letters, digits, '-' and '_'.
    const auto word = [](const std::string& w) {
        std::string out;
        for (const char c : w) {
            const auto u = static_cast<unsigned char>(c);
            out += (std::isalnum(u) != 0 || c == '-' || c == '_') ? c : '_';
        }
        while (!out.empty() && out.front() == '_') out.erase(out.begin());
        return out;
    };
    info.classname = word(program);
    if (!port.empty()) info.classname += "." + word(port);
    if (!unit.empty()) info.classname += "." + word(unit);
    info.classname += ".expectations";
}

std::string JUnitXml(const Verdict& verdict, const JUnitInfo& info) {
    size_t failures = 0;
    size_t errors = 0;
    for (const Outcome& o : verdict.outcomes) {
        if (o.error) {
            ++errors;
        } else if (!o.passed) {
            ++failures;
        }
    }
    const std::string tests = std::to_string(verdict.outcomes.size());
    const std::string failed = std::to_string(failures);
    const std::string errored = std::to_string(errors);
    // Every testcase carries the whole session's length, since outcomes have no time of their own.
    const std::string time = Seconds(verdict.seconds);
    const std::string suite = XmlEscape(info.suite);
    // The fallback is used when NameSuiteFor was not called; it is escaped but not reduced to
    // dotted words.
    const std::string classname =
        XmlEscape(info.classname.empty() ? info.suite + ".expectations" : info.classname);

    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"" + suite + "\" tests=\"" + tests + "\" failures=\"" + failed +
         "\" errors=\"" + errored + "\" time=\"" + time + "\">\n";
    x += "  <testsuite name=\"" + suite + "\" tests=\"" + tests + "\" failures=\"" + failed +
         "\" errors=\"" + errored + "\" skipped=\"0\" time=\"" + time + "\"";
    const std::string stamp = JUnitTimestamp(info.timestamp);
    if (!stamp.empty()) x += " timestamp=\"" + XmlEscape(stamp) + "\"";
    if (!info.hostname.empty()) x += " hostname=\"" + XmlEscape(info.hostname) + "\"";
    x += ">\n";
    if (!info.properties.empty()) {
        x += "    <properties>\n";
        for (const auto& [name, value] : info.properties) {
            x += "      <property name=\"" + XmlEscape(name) + "\" value=\"" + XmlEscape(value) +
                 "\"/>\n";
        }
        x += "    </properties>\n";
    }
    for (const Outcome& o : verdict.outcomes) {
        // The output table, if any, follows the sentence after a blank line.
        const std::string body = o.output.empty() ? o.detail : o.detail + "\n\n" + o.output;
        // The classname groups the cases under the suite in both CI views.
        x += "    <testcase name=\"" + XmlEscape(o.name) + "\" classname=\"" + classname +
             "\" time=\"" + time + "\"";
        if (o.passed) {
            x += ">\n      <system-out>" + XmlEscape(body, false) +
                 "</system-out>\n    </testcase>\n";
            continue;
        }
        if (o.error) {
            x += ">\n      <error type=\"" + XmlEscape(o.name) + "\" message=\"" +
                 XmlEscape(o.name + ": " + o.detail) + "\">" + XmlEscape(o.detail, false) +
                 "</error>\n    </testcase>\n";
            continue;
        }
        // Mirrors Verdict::Line but prints times through Seconds. A worst value with no time
        // follows the name after ": ".
        std::string message = o.name;
        if (!o.failText.empty()) {
            message = o.failText;
        } else {
            if (o.firstFailT) message += " first failed at " + Seconds(*o.firstFailT) + " s";
            if (!o.worst.empty()) message += (o.firstFailT ? ", worst " : ": ") + o.worst;
        }
        // Only the outcome named "link" gets its own failure type, so link failures can be told
        // apart from expectation failures.
        const char* type = o.name == "link" ? "link" : "expectation";
        x += ">\n      <failure type=\"" + std::string(type) + "\" message=\"" +
             XmlEscape(message) + "\">" + XmlEscape(body, false) + "</failure>\n    </testcase>\n";
    }
    if (!info.systemOut.empty()) {
        x += "    <system-out>" + XmlEscape(info.systemOut, false) + "</system-out>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

}  // namespace session

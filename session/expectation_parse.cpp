// The expectation options' values read into an ExpectationConfig's parts;
// judging them is expectations.cpp.
#include <cctype>
#include <charconv>
#include <cmath>

#include "expectations.h"

namespace session {

namespace {

constexpr std::string_view kPlusMinus = "\xC2\xB1";  // ±, UTF-8

// Strips only spaces, not tabs or other white space.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Accepts the whole trimmed text as one finite number: '2.5' passes, while '2.5x', '' and 'inf'
// fail; from_chars takes no leading '+', so '+3' fails too.
bool Number(std::string_view text, double& out) {
    text = Trim(text);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Compares case-insensitively and treats space, hyphen and underscore as equal, so 'HR' equals
// 'hr'; lengths must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto la = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
        const auto lb = static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
        // "no-signal" and "no_signal" name "No Signal" on a command line.
        const bool sepA = la == ' ' || la == '-' || la == '_';
        const bool sepB = lb == ' ' || lb == '-' || lb == '_';
        if (!(la == lb || (sepA && sepB))) return false;
    }
    return true;
}

const char* FigureKey(FigureName f) {
    return f == FigureName::HeartRate ? "hr" : "spo2";
}

}  // namespace

bool ParseNonNegative(std::string_view text, bool percentAllowed, double& out) {
    text = Trim(text);
    // Only one trailing '%' is removed after trimming: '5 %' becomes '5 ', which Number trims
    // again, while '5%%' fails.
    if (percentAllowed && !text.empty() && text.back() == '%') text.remove_suffix(1);
    return Number(text, out) && out >= 0;
}

bool ParseFigureExpectation(std::string_view text, FigureExpectation& out, std::string& error) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        error =
            "expected FIGURE=VALUE±TOLERANCE or FIGURE=LOW..HIGH, got '" + std::string(text) + "'";
        return false;
    }
    const std::string_view name = Trim(text.substr(0, eq));
    std::string_view band = Trim(text.substr(eq + 1));
    FigureExpectation e;
    if (EqualsIgnoringCase(name, "hr")) {
        e.figure = FigureName::HeartRate;
    } else if (EqualsIgnoringCase(name, "spo2")) {
        e.figure = FigureName::SpO2;
    } else {
        error = "unknown figure '" + std::string(name) + "' (hr or spo2)";
        return false;
    }
    size_t sep = 0;
    double a = 0;
    double b = 0;
    // A '..' anywhere selects the range form, so it is tried before any tolerance form; equal
    // bounds are allowed.
    if ((sep = band.find("..")) != std::string_view::npos) {
        if (!Number(band.substr(0, sep), a) || !Number(band.substr(sep + 2), b) || a > b) {
            error = "expected LOW..HIGH with LOW <= HIGH, got '" + std::string(band) + "'";
            return false;
        }
        e.low = a;
        e.high = b;
        // text is rebuilt from the parsed numbers with the lowercase key, so differently spelt
        // options give one spelling.
        e.text = std::string(FigureKey(e.figure)) + "=" + ShortNumber(a) + ".." + ShortNumber(b);
    } else {
        size_t width = kPlusMinus.size();
        // The UTF-8 sign is looked for first, then the ASCII '+-'; width is the byte length of
        // whichever matched, so the tolerance is read just after it.
        sep = band.find(kPlusMinus);
        if (sep == std::string_view::npos) {
            sep = band.find("+-");
            width = 2;
        }
        if (sep == std::string_view::npos || !Number(band.substr(0, sep), a) ||
            !Number(band.substr(sep + width), b) || b < 0) {
            error = "expected VALUE±TOLERANCE (or VALUE+-TOLERANCE, or LOW..HIGH), got '" +
                    std::string(band) + "'";
            return false;
        }
        // The tolerance form becomes a range: 97 with tolerance 2 gives 95..99.
        e.low = a - b;
        e.high = a + b;
        e.text =
            std::string(FigureKey(e.figure)) + "=" + ShortNumber(a) + std::string(kPlusMinus) + ShortNumber(b);
    }
    out = std::move(e);
    return true;
}

bool ParseStatusExpectation(std::string_view text, StatusExpectation& out, std::string& error) {
    StatusExpectation e;
    // '>=' is looked for first, so a text holding both operators uses it.
    size_t op = text.find(">=");
    e.atLeast = true;
    if (op == std::string_view::npos) {
        op = text.find("<=");
        e.atLeast = false;
    }
    if (op == std::string_view::npos) {
        error = "expected STATUS>=PERCENT% or STATUS<=PERCENT%, got '" + std::string(text) + "'";
        return false;
    }
    const std::string_view name = Trim(text.substr(0, op));
    e.status = -1;
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        // Every status name is tried and a later match overwrites an earlier one; the matching
        // index into kStatusNames becomes the status.
        if (EqualsIgnoringCase(name, kStatusNames[i])) e.status = static_cast<int>(i);
    }
    if (e.status < 0) {
        error = "unknown status '" + std::string(name) +
                "' (Measuring, Motion, No Signal, No Finger, No Sensor)";
        return false;
    }
    // The percentage may carry '%' and must lie from 0 to 100: 'Measuring>=95%' gives 95 with
    // atLeast set.
    if (!ParseNonNegative(text.substr(op + 2), true, e.percent) || e.percent > 100) {
        error =
            "expected a percentage from 0 to 100, got '" + std::string(text.substr(op + 2)) + "'";
        return false;
    }
    e.text = std::string("status ") + kStatusNames[e.status] + (e.atLeast ? ">=" : "<=") +
             ShortNumber(e.percent) + "%";
    out = std::move(e);
    return true;
}

}  // namespace session

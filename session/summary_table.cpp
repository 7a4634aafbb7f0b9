/*
 * Formats a SessionSummary, with an optional input name and header, as a plain-text table, one row
 * per line with the name padded to 12 columns before its value. The input, session and note rows
 * appear only when given; every other row always does, saying "no figure shown" or "no time
 * counted" when nothing was gathered.
 */
#include "summary_table.h"

#include <cstdio>

#include "summary.h"

namespace session {

namespace {

std::string Row(const char* name, const std::string& value) {
    std::string row(name);
    // Names of 12 characters or more get no padding: "heart rate" (10) gets two spaces.
    if (row.size() < 12) row.resize(12, ' ');
    return row + value + "\n";
}

// Whole whatever its size: a fixed buffer would cut a long time short.
std::string Fixed(double v, int decimals) {
    // The first call only measures; a negative n (an encoding error) gives an empty string.
    // Fixed(3.14159, 3): n = 5, a buffer of 6 for the terminating NUL, which pop_back removes,
    // leaving "3.142".
    const int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
    std::string out(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
    out.pop_back();
    return out;
}

std::string Stats(const FigureStats& s, const char* unit) {
    // No count, no mean: an empty figure never divides by zero.
    if (s.count == 0) return "no figure shown";
    return "min " + std::to_string(s.min) + ", max " + std::to_string(s.max) + ", mean " +
           Fixed(s.Mean(), 1) + unit;
}

}  // namespace

std::string SummaryTable(const SummaryTableInput& in) {
    const SessionSummary& s = in.summary;
    std::string out;
    if (!in.input.empty()) out += Row("input", in.input);
    if (in.header) {
        const SessionHeader& h = *in.header;
        std::string who = h.program + (h.version.empty() ? "" : " " + h.version);
        if (!h.com.empty()) who += ", " + h.com;
        if (!h.device.empty()) who += ", " + h.device;
        if (!h.byId.empty()) who += " (" + h.byId + ")";
        if (!h.start.empty()) who += ", started " + h.start;
        out += Row("session", who);
    }
    out += Row("length", Fixed(s.t, 3) + " s");
    // The rate is shown only when any frame was expected: 990 decoded and 10 dropped give "drop
    // rate 1.000 %".
    out += Row("frames",
               std::to_string(s.frames) + " decoded, " + std::to_string(s.dropped) + " dropped" +
                   (s.frames + s.dropped != 0
                        ? " (drop rate " + Fixed(DropRatePercent(s.dropped, s.frames), 3) + " %)"
                        : "") +
                   (s.partialAtOpen != 0 ? ", " + std::to_string(s.partialAtOpen) +
                                               " cut by the link's own open (not charged)"
                                         : "") +
                   (s.bytes != 0 ? ", " + std::to_string(s.bytes) + " bytes" : ""));
    out += Row("silences",
               std::to_string(s.silences) + ", " + Fixed(s.silenceSeconds, 3) + " s in all");
    out += Row("hang-ups", std::to_string(s.hangups) + ", " + Fixed(s.hangupSeconds, 3) +
                               " s without the device" + (s.deviceLost ? ", lost at the end" : ""));
    // Each status's share is taken of this total, so the shares add up to about 100 %.
    double total = 0;
    for (const double v : s.statusSeconds) total += v;
    std::string status;
    // Walks the names from last to first; the i-- > 0 test lets an unsigned index reach 0 and
    // stop. Statuses with no time are skipped.
    for (size_t i = kStatusNames.size(); i-- > 0;) {
        if (s.statusSeconds[i] <= 0) continue;
        if (!status.empty()) status += ", ";
        status += std::string(kStatusNames[i]) + " " + Fixed(s.statusSeconds[i], 3) + " s (" +
                  Fixed(total > 0 ? 100.0 * s.statusSeconds[i] / total : 0.0, 1) + " %)";
    }
    out += Row("status", status.empty() ? "no time counted" : status);
    out += Row("heart rate", Stats(s.hr, " /min"));
    out += Row("SpO2", Stats(s.spo2, " %"));
    // Only for a summary rebuilt from the lines of a stream that had no summary line.
    if (in.cutShort) {
        out += Row("note", "the stream has no summary line (cut short); summed up from its lines");
    }
    return out;
}

}  // namespace session

/*
 * Reads a reference sequence from CSV text: a header row seconds,spo2,hr with an optional label
 * column, then one plateau per row. LoadReferenceSequence reads the file whole, up to a size
 * bound, and hands it to ParseReferenceSequence. The parser splits rows, checks each cell's range
 * and the running total, and fills the result only on success. Length, StartOf and PlateauAt
 * locate plateaus in time by summing durations from the start.
 */
#include "reference_sequence.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace session {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // A trailing '\r' is stripped as well, so files with CRLF line ends read like LF ones.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Cells of one row; a quoted cell may hold commas and doubled quotes.
bool SplitCells(std::string_view row, std::vector<std::string>& cells, std::string& why) {
    // Unquoted cells are trimmed, while quoted ones keep their inner spaces, and "" inside them
    // stands for one quote. A row ending in a comma yields an empty last cell, and an empty row
    // yields one empty cell.
    cells.clear();
    size_t i = 0;
    for (;;) {
        while (i < row.size() && (row[i] == ' ' || row[i] == '\t')) ++i;
        std::string cell;
        if (i < row.size() && row[i] == '"') {
            ++i;
            for (;;) {
                if (i >= row.size()) {
                    why = "a quoted cell is not closed";
                    return false;
                }
                if (row[i] == '"') {
                    if (i + 1 < row.size() && row[i + 1] == '"') {
                        cell += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                cell += row[i++];
            }
            while (i < row.size() && (row[i] == ' ' || row[i] == '\t' || row[i] == '\r')) ++i;
            // Only blanks may follow a closing quote before the next comma.
            if (i < row.size() && row[i] != ',') {
                why = "text after a quoted cell";
                return false;
            }
        } else {
            const size_t comma = row.find(',', i);
            cell = std::string(
                Trim(row.substr(i, comma == std::string_view::npos ? row.npos : comma - i)));
            i = comma == std::string_view::npos ? row.size() : comma;
        }
        cells.push_back(std::move(cell));
        if (i >= row.size()) return true;
        ++i;  // the comma
    }
}

// lo is excluded when above is set: a plateau of 0 seconds is no plateau.
bool Number(const std::string& cell, const char* name, double lo, double hi, bool above,
            double& out, std::string& why) {
    double v = 0;
    const char* end = cell.data() + cell.size();
    // Only fixed notation is accepted, so 1e2 is refused. Trailing text and an empty cell are
    // refused too.
    const auto [at, ec] = std::from_chars(cell.data(), end, v, std::chars_format::fixed);
    if (cell.empty() || ec != std::errc() || at != end || !std::isfinite(v)) {
        why = std::string(name) + " '" + cell + "' is not a number";
        return false;
    }
    // With above set, seconds 0 gives "seconds 0 is not above 0", and a value past hi gives "is
    // not at most …". Without above, the message names the closed range.
    if ((above ? v <= lo : v < lo) || v > hi) {
        char range[64];
        if (above) {
            std::snprintf(range, sizeof range, v <= lo ? "above %g" : "at most %.0f",
                          v <= lo ? lo : hi);
        } else {
            std::snprintf(range, sizeof range, "from %g to %g", lo, hi);
        }
        why = std::string(name) + " " + cell + " is not " + range;
        return false;
    }
    out = v;
    return true;
}

}  // namespace

double ReferenceSequence::Length() const {
    return StartOf(plateaus.size());
}

double ReferenceSequence::StartOf(size_t i) const {
    double s = 0;
    // Sums the durations before plateau i. An i at or past the end sums them all, which is how
    // Length gets the total.
    for (size_t k = 0; k < i && k < plateaus.size(); ++k) s += plateaus[k].seconds;
    return s;
}

// Returns the plateau whose span [start, end) holds s. A time at or past the end gives the last
// plateau, and an empty sequence gives 0.
size_t ReferenceSequence::PlateauAt(double s) const {
    double end = 0;
    for (size_t i = 0; i < plateaus.size(); ++i) {
        end += plateaus[i].seconds;
        if (s < end) return i;
    }
    return plateaus.empty() ? 0 : plateaus.size() - 1;
}

bool ParseReferenceSequence(std::string_view text, ReferenceSequence& out, std::string& error) {
    ReferenceSequence seq;
    bool haveHeader = false;
    bool withLabel = false;
    int lineNo = 0;
    std::vector<std::string> cells;
    std::string why;
    double total = 0;
    const auto refuse = [&](const std::string& reason) {
        error = "line " + std::to_string(lineNo) + ": " + reason;
        return false;
    };
    // A byte-order mark, as spreadsheets write it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // The lineNo == 0 test runs the body once even for empty text, so empty input reaches the
    // no-header error. lineNo counts every physical line, blank and # lines included, so error
    // messages point at the right one.
    while (!text.empty() || lineNo == 0) {
        ++lineNo;
        const size_t nl = text.find('\n');
        const std::string_view row = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (row.empty() || row.front() == '#') {
            if (text.empty()) break;
            continue;
        }
        if (!SplitCells(row, cells, why)) return refuse(why);
        if (!haveHeader) {
            const bool three = cells.size() == 3;
            const bool four = cells.size() == 4 && cells[3] == "label";
            if ((!three && !four) || cells[0] != "seconds" || cells[1] != "spo2" ||
                cells[2] != "hr") {
                return refuse("the header must be seconds,spo2,hr or seconds,spo2,hr,label, not '" +
                              std::string(row) + "'");
            }
            haveHeader = true;
            withLabel = four;
            continue;
        }
        // After a three-column header only three cells are accepted; after a four-column one, the
        // label may be left out.
        if (cells.size() < 3 || cells.size() > (withLabel ? 4u : 3u)) {
            return refuse("expected " + std::string(withLabel ? "3 or 4" : "3") + " cells, got " +
                          std::to_string(cells.size()));
        }
        Plateau p;
        p.line = lineNo;
        // seconds must be above 0 and at most kMaxSequenceSeconds, spo2 from 0 to 100, and hr from
        // 20 to 500. The first failing cell's message is reported.
        if (!Number(cells[0], "seconds", 0, kMaxSequenceSeconds, true, p.seconds, why) ||
            !Number(cells[1], "spo2", 0, 100, false, p.spo2, why) ||
            !Number(cells[2], "hr", 20, 500, false, p.hr, why)) {
            return refuse(why);
        }
        if (cells.size() == 4) p.label = cells[3];
        total += p.seconds;
        // A judge keeps an entry per second of the sequence.
        if (total > kMaxSequenceSeconds) {
            return refuse("the sequence would last more than " +
                          std::to_string(static_cast<long>(kMaxSequenceSeconds)) + " s");
        }
        seq.plateaus.push_back(std::move(p));
    }
    if (!haveHeader) {
        error = "no header row (seconds,spo2,hr[,label])";
        return false;
    }
    if (seq.plateaus.empty()) {
        error = "no plateau after the header";
        return false;
    }
    // out is assigned only here, so on any error the caller's sequence stays as it was.
    out = std::move(seq);
    return true;
}

bool LoadReferenceSequence(const std::string& path, ReferenceSequence& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    size_t n = 0;
    // A sequence is a few rows; anything huge is not one.
    constexpr size_t kMaxBytes = 16u << 20;
    // Reading stops once text passes kMaxBytes, so at most one more block lands beyond the bound
    // before the size check refuses the file.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxBytes)
        text.append(buf, n);
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        error = "cannot read '" + path + "'";
        return false;
    }
    if (text.size() > kMaxBytes) {
        error = "'" + path + "' is too large for a sequence";
        return false;
    }
    if (!ParseReferenceSequence(text, out, error)) {
        // The parser's "line N: …" message gets the quoted path in front.
        error = "'" + path + "' " + error;
        return false;
    }
    out.name = path;
    return true;
}

}  // namespace session

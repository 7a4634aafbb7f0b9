#pragma once
// A set-point sequence: the plateaus a patient simulator steps through, one
// a row, in order. The same file drives oxidesk-sim and the accuracy
// judgement, so both agree on when each plateau begins.
//
//     seconds,spo2,hr,label
//     60,97,75,baseline
//     60,90,80
//
// The header row comes first (`label` is optional); blank lines and lines
// starting with '#' are skipped. seconds > 0 (in all at most eight days),
// spo2 0..100, hr 20..500;
// decimals are allowed. A label may be quoted as RFC 4180 quotes cells.
#include <string>
#include <string_view>
#include <vector>

namespace session {

// Eight days: far beyond any bench run.
inline constexpr double kMaxSequenceSeconds = 8 * 24 * 3600;

struct Plateau {
    double seconds = 0;
    double spo2 = 0;
    double hr = 0;
    std::string label;
    int line = 0;  // where it stands in its file
};

struct ReferenceSequence {
    std::vector<Plateau> plateaus;
    std::string name;  // the file it came from, for tables and titles

    double Length() const;
    // Seconds from the sequence's start to the start of plateau i.
    double StartOf(size_t i) const;
    // The plateau in force at sequence time s: the last one once it is over,
    // the first one before it starts.
    size_t PlateauAt(double s) const;
};

// Returns false with "line N: reason" when a row (or the header) is refused.
bool ParseReferenceSequence(std::string_view text, ReferenceSequence& out, std::string& error);
// Reads and parses a file; the reason then starts with the file's name.
bool LoadReferenceSequence(const std::string& path, ReferenceSequence& out, std::string& error);

}  // namespace session

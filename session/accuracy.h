#pragma once
// Accuracy against a reference: the module's readings paired with the set
// points of a sequence (reference_sequence.h), plateau by plateau, as a
// bench judges an oximeter against a patient simulator.
//
// The sequence starts at the session's first frame, or at a given session
// time. In each plateau, from `settle` seconds after its start to its end,
// the reading shown at each whole second of the sequence's clock is paired
// with the set point: difference = reading - set point. A second whose
// reading is "---", blanks, stale (no frame for longer than a silence), or
// beyond the session's end is missing, never dropped.
//
// Per plateau and over all pairs: bias (mean difference), precision (the
// sample standard deviation, n - 1), Arms (root mean square of all the
// differences, so plateaus weigh by their pairs) and the worst difference.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expectations.h"
#include "record.h"
#include "reference_sequence.h"

namespace session {

inline constexpr size_t kAccuracyFigures = 2;
enum class AccuracyFigure : uint8_t { SpO2 = 0, HeartRate = 1 };
const char* AccuracyFigureName(AccuracyFigure f);  // "spo2", "hr"

struct AccuracyConfig {
    ReferenceSequence sequence;
    double settleSeconds = 10;
    std::optional<double> referenceStart;  // session seconds; none: the first frame
    std::array<std::optional<double>, kAccuracyFigures> maxArms;
    std::array<std::optional<double>, kAccuracyFigures> maxBias;  // on |bias|
    std::optional<double> maxMissingPercent;                      // per plateau

    bool Any() const;  // whether anything is expected of the accuracy
};

// "spo2=3", "hr=2.5": a figure and a non-negative limit.
bool ParseAccuracyLimit(std::string_view text, AccuracyFigure& figure, double& limit,
                        std::string& error);

struct AccuracyStats {
    uint64_t pairs = 0;
    uint64_t missing = 0;
    double bias = 0;  // mean difference
    double sd = 0;    // n - 1; meaningful from two pairs
    double arms = 0;
    double worst = 0;  // the difference farthest from zero, signed

    double MissingPercent() const;
};

struct PlateauResult {
    size_t index = 0;  // 0-based
    double from = 0;   // session seconds
    double to = 0;
    std::array<AccuracyStats, kAccuracyFigures> figures;
};

struct AccuracyPair {
    double t = 0;  // session seconds
    uint32_t plateau = 0;
    float reference = 0;
    float reading = 0;  // NaN when missing
};

struct AccuracyResult {
    double start = 0;  // session seconds at which the sequence started
    double settleSeconds = 0;
    std::string sequenceName;
    std::vector<Plateau> plateaus;  // the sequence, for tables and pictures
    std::vector<PlateauResult> perPlateau;
    std::array<AccuracyStats, kAccuracyFigures> overall;
    std::array<std::vector<AccuracyPair>, kAccuracyFigures> pairs;  // missing ones too
    std::vector<Outcome> outcomes;  // one per expectation, in the verdict's order
    std::array<std::optional<double>, kAccuracyFigures> maxArms;  // the limits judged by
    std::array<std::optional<double>, kAccuracyFigures> maxBias;

    // The per-plateau table of one figure, or of both, for a person.
    std::string Table(AccuracyFigure f) const;
    std::string Tables() const;
    // Adds the outcomes to a verdict (and its pass or fail).
    void AppendTo(Verdict& verdict) const;

    // The figures a results store keeps: one row per expectation and per
    // overall figure ("spo2 Arms" 1.83 %, limit 3, passed).
    struct Measurement {
        std::string name;
        double value = 0;
        std::string unit;
        std::optional<double> limit;
        std::optional<bool> passed;
    };
    std::vector<Measurement> Measurements() const;
};

// Fed the session's frames in stream order; holds one entry per whole
// second of the sequence, never the frames.
class AccuracyJudge {
  public:
    explicit AccuracyJudge(AccuracyConfig config);

    void Add(const FrameRecord& frame);
    AccuracyResult Finish(const SessionSummary& summary) const;

    const AccuracyConfig& Config() const { return m_config; }

  private:
    struct Sample {
        double t;  // session seconds
        double k;  // the sequence's whole second
        uint32_t plateau;
    };
    struct Shown {
        double t = 0;
        std::array<std::optional<uint16_t>, kAccuracyFigures> value;
    };
    // The next whole second of the sequence to pair, if any is left.
    std::optional<Sample> Peek() const;
    void Advance();
    void TakeSample(const Sample& s, bool afterEnd);

    AccuracyConfig m_config;
    std::optional<double> m_start;
    uint32_t m_plateau = 0;  // where the next sample lies: plateau and second
    double m_second = 0;     // of the sequence's clock
    std::optional<Shown> m_shown;
    std::array<std::vector<AccuracyPair>, kAccuracyFigures> m_pairs;
};

}  // namespace session

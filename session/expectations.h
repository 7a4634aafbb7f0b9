#pragma once
// Expectations on a session and the verdict on them: what a test station
// asks of a module ("heart rate 72 plus or minus 2 after 5 s, measuring 95 %
// of the time, no hang-up") judged over the session's records one at a time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

namespace session {

// Exit codes of the tools that judge: 0 pass, 3 fail (1 stays for file and
// device errors, 2 for usage).
inline constexpr int kExitPass = 0;
inline constexpr int kExitFail = 3;
inline constexpr int kExitError = 1;

enum class FigureName : uint8_t { HeartRate, SpO2 };

// hr=72±2, hr=72+-2, spo2=98±1, hr=60..100: the band is inclusive.
struct FigureExpectation {
    FigureName figure = FigureName::HeartRate;
    double low = 0;
    double high = 0;
    std::string text;  // as written on the command line, normalised to "±"
};

// Measuring>=95%, Motion<=5%: share of the judged time in a status.
struct StatusExpectation {
    int status = 0;  // index into kStatusNames
    bool atLeast = true;
    double percent = 0;
    std::string text;
};

struct ExpectationConfig {
    std::vector<FigureExpectation> figures;
    std::vector<StatusExpectation> statuses;
    // "---" and blank figures among the judged frames, in percent; judged
    // when a figure is expected or the limit is given.
    double maxInvalidPercent = 0;
    bool maxInvalidGiven = false;
    double settleSeconds = 5;
    std::optional<uint64_t> minFrames;
    std::optional<double> maxDropRatePercent;
    std::optional<double> maxSilenceSeconds;
    bool noHangup = false;
    // The longest hang-up allowed (the device gone, then back); none: any
    // hang-up the device comes back from. A device still gone at the end
    // always fails the link.
    std::optional<double> maxHangupSeconds;
    // A recording without its closing summary (cut short: the window or the
    // decoder killed) fails instead of being judged on what it holds.
    bool requireComplete = false;

    // Whether anything is to be judged at all.
    bool Any() const;
};

// Numbers as a person reads them, in names and worst values: no trailing
// zeros ("72", "97.5").
std::string ShortNumber(double v);

// Parsers of the option values (expectation_parse.cpp). Each returns false
// with a one-line reason.
bool ParseFigureExpectation(std::string_view text, FigureExpectation& out, std::string& error);
bool ParseStatusExpectation(std::string_view text, StatusExpectation& out, std::string& error);
// A plain non-negative number, with an optional trailing '%' where allowed.
bool ParseNonNegative(std::string_view text, bool percentAllowed, double& out);

struct Outcome {
    std::string name;  // "hr=72±2", "status Measuring>=95%", "no hang-up", ...
    bool passed = true;
    std::optional<double> firstFailT;  // when it first failed; none for "no frames"
    std::string worst;                 // the worst value seen ("79", "74.8%", "2.52 s")
    std::string detail;                // one sentence for a person
    // Not the module's fault but the run's: the port never opened, an
    // output failed. The verdict is then ERROR (exit 1), never PASS or FAIL.
    bool error = false;
    // When set, the verdict line's text for this outcome instead of
    // "NAME first failed at T, worst W" (the link: "link: device lost at ...").
    std::string failText;
    std::string output;  // figures behind it (a table), may be empty
};

struct Verdict {
    bool passed = true;
    double seconds = 0;  // the session's length
    std::vector<Outcome> outcomes;

    // "PASS: 3 expectations met" or
    // "FAIL: hr=72±2 first failed at 12.345 s, worst 79; ..." or
    // "ERROR: output: cannot write standard output: No space left on device"
    std::string Line() const;
    bool Error() const;
    int ExitCode() const { return Error() ? kExitError : (passed ? kExitPass : kExitFail); }

    // A run that could not be judged: the port never opened, an output
    // failed. name is the testcase ("link", "output"), why the reason.
    static Verdict ErrorVerdict(const std::string& name, const std::string& why);
    // Adds an error outcome to a judged verdict (its judgement stays in the
    // JUnit file, but the verdict is ERROR).
    void AddError(const std::string& name, const std::string& why);
};

// Judges a session as its records arrive, in stream order. Holds a handful
// of counters per expectation, never the records.
class Evaluator {
  public:
    explicit Evaluator(ExpectationConfig config);

    void Add(const FrameRecord& frame);
    void Add(const EventRecord& event);
    // The session's summary (read or rebuilt) closes the judgement.
    // complete: the summary was the stream's own closing line (false when
    // it was rebuilt from a stream cut short, or from a raw capture).
    Verdict Finish(const SessionSummary& summary, bool complete = true) const;

    // How bad a frame is by the expectations, for a picture that wants the
    // worst moment: the distance out of the farthest band, else 0.5 for a
    // judged figure not shown, else 0.25 for a status other than "Measuring"
    // after the settle time, else 0.
    double Badness(const FrameRecord& frame) const;

    const ExpectationConfig& Config() const { return m_config; }

  private:
    struct FigureState {
        uint64_t outside = 0;
        std::optional<double> firstT;
        double worstDistance = 0;
        uint32_t worstValue = 0;
        uint64_t shown = 0;
    };

    bool Judged(double t) const { return t >= m_config.settleSeconds; }

    ExpectationConfig m_config;
    std::vector<FigureState> m_figures;
    bool m_invalidHr = false;  // which figures count as invalid
    bool m_invalidSpO2 = false;

    uint64_t m_frames = 0;
    uint64_t m_judgedFrames = 0;
    uint64_t m_invalidFrames = 0;
    std::optional<double> m_firstInvalidT;

    // Judged time per status, counted as the summary counts status time.
    std::array<double, kStatusNames.size()> m_statusSeconds{};
    std::optional<double> m_lastFrameT;
    int m_lastStatus = -1;
    mutable StatusLookup m_statusOf;

    uint64_t m_hangups = 0;
    std::optional<double> m_firstHangupT;
    // The link as the events tell it: a hang-up still open, the port closed
    // during one (the device lost), the longest hang-up seen.
    std::optional<double> m_hangupSince;
    std::optional<double> m_lostAt;  // the hang-up the device never came back from
    double m_longestHangup = 0;
    std::optional<double> m_firstLongHangupT;
    void EndHangup(double t, bool closed);
    double m_longestSilence = 0;
    std::optional<double> m_firstLongSilenceT;
};

}  // namespace session

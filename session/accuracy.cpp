/*
 * Pairs the module's shown readings with a reference sequence's set points second by second and
 * turns the pairs into per-plateau and overall statistics, outcomes, tables and stored
 * measurements. AccuracyJudge is fed frames through Add, which first settles every sequence second
 * earlier than the new frame against the reading last shown, then records that frame's readings in
 * m_shown. Peek and Advance walk a cursor of plateau and sequence second (m_plateau, m_second)
 * that skips each plateau's settle time, and TakeSample appends one pair per figure to m_pairs.
 * Finish settles the remaining seconds on a copy, computes Stats per plateau and overall, and
 * builds one Outcome per configured limit, whose table text AccuracyResult also renders for
 * people.
 */
#include "accuracy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace session {

namespace {

// Formats v with a fixed number of decimals; sign adds '+' to positive values, as used for bias
// and worst differences, so Fixed(1.234, 2, true) gives +1.23.
std::string Fixed(double v, int decimals, bool sign = false) {
    char buf[48];
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, v);
    // "-0.00" and "+0.00" say nothing "0.00" does not.
    std::string s = buf;
    // Only a string with no digit from 1 to 9 loses its sign, so +0.01 keeps it while -0.004 at 2
    // decimals becomes 0.00.
    if (s.find_first_of("123456789") == std::string::npos && !s.empty() &&
        (s[0] == '-' || s[0] == '+')) {
        s.erase(0, 1);
    }
    return s;
}

// %g keeps at most six significant digits and drops trailing zeros: 3.0 prints as 3 and 2.5 as
// 2.5, which suits limits and set points in names and labels.
std::string Short(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

const char* Unit(AccuracyFigure f) {
    return f == AccuracyFigure::SpO2 ? "%" : "bpm";
}

const char* Title(AccuracyFigure f) {
    return f == AccuracyFigure::SpO2 ? "SpO2" : "Heart rate";
}

// Any figure other than SpO2 takes the plateau's heart rate.
double SetPoint(const Plateau& p, AccuracyFigure f) {
    return f == AccuracyFigure::SpO2 ? p.spo2 : p.hr;
}

// Mean, n - 1 deviation, root mean square and the worst of some differences.
AccuracyStats Stats(const std::vector<double>& d, uint64_t missing) {
    AccuracyStats s;
    s.pairs = d.size();
    s.missing = missing;
    // With no differences every statistic stays 0 and only the counts are filled; callers check
    // pairs before printing the statistics.
    if (d.empty()) return s;
    double sum = 0;
    double squares = 0;
    for (const double x : d) {
        sum += x;
        squares += x * x;
        // worst keeps its sign, and because the comparison is strict the first of equally large
        // differences wins: for -3 then +3 it stays -3.
        if (std::fabs(x) > std::fabs(s.worst)) s.worst = x;
    }
    const double n = static_cast<double>(d.size());
    s.bias = sum / n;
    // Arms is taken about zero, not about the bias, so it grows with both bias and spread:
    // differences 2 and 4 give sqrt(10), about 3.16.
    s.arms = std::sqrt(squares / n);
    // A single difference leaves sd at 0.
    if (d.size() > 1) {
        // Two passes: differences of a few units around a large mean stay exact.
        double m2 = 0;
        for (const double x : d) m2 += (x - s.bias) * (x - s.bias);
        // Divides by n - 1: differences 1 and 3 have mean 2, m2 of 2 and sd sqrt(2), about 1.41.
        s.sd = std::sqrt(m2 / (n - 1));
    }
    return s;
}

}  // namespace

// These lowercase keys are the ones ParseAccuracyLimit accepts and the prefixes of outcome names
// that Measurements searches for.
const char* AccuracyFigureName(AccuracyFigure f) {
    return f == AccuracyFigure::SpO2 ? "spo2" : "hr";
}

// True when any Arms or bias limit, or a missing-percent limit, is set; a sequence and settle time
// alone ask nothing.
bool AccuracyConfig::Any() const {
    for (size_t i = 0; i < kAccuracyFigures; ++i) {
        if (maxArms[i] || maxBias[i]) return true;
    }
    return maxMissingPercent.has_value();
}

bool ParseAccuracyLimit(std::string_view text, AccuracyFigure& figure, double& limit,
                        std::string& error) {
    // Splits at the first '='; with none, substr(0, npos) is the whole text and the npos test
    // rejects it. Names must match exactly in lowercase.
    const size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    if (eq == std::string_view::npos || (name != "spo2" && name != "hr")) {
        error = "expected spo2=LIMIT or hr=LIMIT, got '" + std::string(text) + "'";
        return false;
    }
    double v = 0;
    // Percent is not allowed here, so 'hr=3%' fails, as do 'spo2=-1' and a non-finite number;
    // surrounding spaces are trimmed.
    if (!ParseNonNegative(text.substr(eq + 1), false, v)) {
        error = "the limit of " + std::string(name) + " must be a number, 0 or more, got '" +
                std::string(text.substr(eq + 1)) + "'";
        return false;
    }
    // figure and limit are written only on success; on failure they keep their previous values.
    figure = name == "spo2" ? AccuracyFigure::SpO2 : AccuracyFigure::HeartRate;
    limit = v;
    return true;
}

// The share of a figure's seconds that had no reading: 3 missing and 57 pairs give 5%, and no
// seconds at all give 0.
double AccuracyStats::MissingPercent() const {
    const uint64_t all = pairs + missing;
    return all == 0 ? 0.0 : 100.0 * static_cast<double>(missing) / static_cast<double>(all);
}

// m_start is fixed here only when a reference start is configured; otherwise the first frame given
// to Add sets it.
AccuracyJudge::AccuracyJudge(AccuracyConfig config) : m_config(std::move(config)) {
    if (m_config.referenceStart) m_start = *m_config.referenceStart;
    // The cursor starts at the first whole second at or after the settle time, so a settle of 10.5
    // gives 11. With no plateaus it stays 0 and Peek never finds a sample.
    m_second = m_config.sequence.plateaus.empty() ? 0 : std::ceil(m_config.settleSeconds);
}

// Walks from the cursor's plateau onward: in each plateau the candidate second is raised to the
// first whole second at or after its start plus the settle time and is returned if it lies before
// the plateau's end; otherwise the next plateau is tried. A plateau from 60 s lasting 30 s with
// settle 10 offers seconds 70 to 89. Nothing is returned until a start is known or after the last
// plateau.
std::optional<AccuracyJudge::Sample> AccuracyJudge::Peek() const {
    if (!m_start) return std::nullopt;
    const auto& plateaus = m_config.sequence.plateaus;
    uint32_t i = m_plateau;
    double k = m_second;
    while (i < plateaus.size()) {
        const double from = m_config.sequence.StartOf(i);
        const double end = from + plateaus[i].seconds;
        k = std::max(k, std::ceil(from + m_config.settleSeconds));
        if (k < end) return Sample{*m_start + k, k, i};
        ++i;
    }
    return std::nullopt;
}

// Moves the cursor just past the sample Peek would return, keeping its plateau so the next Peek
// resumes there; with no sample left the cursor is unchanged.
void AccuracyJudge::Advance() {
    if (const std::optional<Sample> s = Peek()) {
        m_plateau = s->plateau;
        m_second = s->k + 1;
    }
}

// Appends one pair per figure for the same second, so both figures' pair lists stay aligned in
// time and count. The reading starts as NaN, which marks the second missing, and is filled only
// from a recent shown value.
void AccuracyJudge::TakeSample(const Sample& s, bool afterEnd) {
    const Plateau& p = m_config.sequence.plateaus[s.plateau];
    for (size_t f = 0; f < kAccuracyFigures; ++f) {
        AccuracyPair pair;
        pair.t = s.t;
        pair.plateau = s.plateau;
        pair.reference = static_cast<float>(SetPoint(p, static_cast<AccuracyFigure>(f)));
        pair.reading = std::numeric_limits<float>::quiet_NaN();
        // A reading older than a silence is what a frozen screen shows, not
        // a measurement of this second.
        if (!afterEnd && m_shown && s.t - m_shown->t <= kSilenceSeconds && m_shown->value[f]) {
            pair.reading = static_cast<float>(*m_shown->value[f]);
        }
        m_pairs[f].push_back(pair);
    }
}

// Frames must come in time order: only seconds strictly before the new frame are settled, so a
// second exactly at a frame's time waits and is paired with that frame's reading on a later call
// or in Finish.
void AccuracyJudge::Add(const FrameRecord& frame) {
    // Without a configured start, the first frame's time becomes the sequence's start.
    if (!m_start) m_start = frame.t;
    // The reading shown at a second is that of the last frame at or before it.
    for (std::optional<Sample> s = Peek(); s && s->t < frame.t; s = Peek()) {
        TakeSample(*s, false);
        Advance();
    }
    Shown shown;
    shown.t = frame.t;
    // The order here must match AccuracyFigure: index 0 is SpO2 and 1 is heart rate.
    const Figure* figures[kAccuracyFigures] = {&frame.reading.spo2, &frame.reading.heartRate};
    for (size_t f = 0; f < kAccuracyFigures; ++f) {
        // Only a Value figure is kept; any other kind leaves the slot empty, so seconds paired
        // against this frame are missing for that figure.
        if (figures[f]->kind == Figure::Kind::Value) shown.value[f] = figures[f]->value;
    }
    // Replaces the last shown reading whole, so a figure absent from this frame does not carry the
    // previous frame's value forward.
    m_shown = shown;
}

AccuracyResult AccuracyJudge::Finish(const SessionSummary& summary) const {
    // The seconds still open are settled on a copy: the judge stays as fed.
    AccuracyJudge rest = *this;
    // When no frame came and no start was configured, the sequence starts at session time 0 so
    // that its seconds are still counted, all as missing.
    if (!rest.m_start) rest.m_start = m_config.referenceStart.value_or(0.0);
    for (std::optional<Sample> s = rest.Peek(); s; s = rest.Peek()) {
        // Seconds after the summary's time lie past the session's end and count as missing; every
        // remaining second up to the last plateau's end is taken, so each second becomes a pair or
        // a missing one.
        rest.TakeSample(*s, s->t > summary.t);
        rest.Advance();
    }

    AccuracyResult r;
    r.start = *rest.m_start;
    r.settleSeconds = m_config.settleSeconds;
    r.sequenceName = m_config.sequence.name;
    r.plateaus = m_config.sequence.plateaus;
    r.maxArms = m_config.maxArms;
    r.maxBias = m_config.maxBias;
    const size_t n = r.plateaus.size();
    r.perPlateau.resize(n);
    for (size_t i = 0; i < n; ++i) {
        r.perPlateau[i].index = i;
        // from and to are session times: the sequence's start plus the plateau's start, then plus
        // its length.
        r.perPlateau[i].from = r.start + m_config.sequence.StartOf(i);
        r.perPlateau[i].to = r.perPlateau[i].from + r.plateaus[i].seconds;
    }
    for (size_t f = 0; f < kAccuracyFigures; ++f) {
        std::vector<std::vector<double>> diffs(n);
        std::vector<uint64_t> missing(n, 0);
        std::vector<double> all;
        uint64_t allMissing = 0;
        // Splits each figure's pairs by plateau; NaN readings only count as missing and add
        // nothing to the differences.
        for (const AccuracyPair& p : rest.m_pairs[f]) {
            if (std::isnan(p.reading)) {
                ++missing[p.plateau];
                ++allMissing;
                continue;
            }
            // The difference is reading minus set point in double: a reading of 97 against a set
            // point of 95 gives +2.
            const double d = static_cast<double>(p.reading) - static_cast<double>(p.reference);
            diffs[p.plateau].push_back(d);
            all.push_back(d);
        }
        for (size_t i = 0; i < n; ++i) r.perPlateau[i].figures[f] = Stats(diffs[i], missing[i]);
        r.overall[f] = Stats(all, allMissing);
        r.pairs[f] = std::move(rest.m_pairs[f]);
    }

    // The figures judged: those with an expectation, else both.
    std::array<bool, kAccuracyFigures> judged{};
    bool anyFigure = false;
    for (size_t f = 0; f < kAccuracyFigures; ++f) {
        judged[f] = m_config.maxArms[f] || m_config.maxBias[f];
        anyFigure = anyFigure || judged[f];
    }
    if (!anyFigure) judged.fill(true);

    // A set point without a single pair was not tested: the range claimed
    // has a hole, whatever the other plateaus say.
    const auto holes = [&](size_t f, Outcome& o) {
        for (const PlateauResult& p : r.perPlateau) {
            if (p.figures[f].pairs != 0) continue;
            // The first empty plateau sets firstFailT only if none is set yet, and each empty
            // plateau appends its reason to the detail.
            if (!o.firstFailT) o.firstFailT = p.from;
            o.passed = false;
            o.detail += "; plateau " + std::to_string(p.index + 1) + " (" +
                        Short(SetPoint(r.plateaus[p.index], static_cast<AccuracyFigure>(f))) +
                        ") has no pairs";
        }
    };
    for (size_t f = 0; f < kAccuracyFigures; ++f) {
        const auto fig = static_cast<AccuracyFigure>(f);
        const AccuracyStats& all = r.overall[f];
        const std::string over = std::to_string(all.pairs) + " pairs in " + std::to_string(n) +
                                 (n == 1 ? " plateau" : " plateaus") + ", " +
                                 std::to_string(all.missing) + " missing";
        // Arms passes only with at least one pair and the overall Arms within the limit; a plateau
        // without pairs fails it anyway through holes.
        if (m_config.maxArms[f]) {
            Outcome o;
            o.name = std::string(AccuracyFigureName(fig)) + " Arms<=" + Short(*m_config.maxArms[f]);
            o.passed = all.pairs != 0 && all.arms <= *m_config.maxArms[f];
            o.detail = "Arms " + Fixed(all.arms, 2) + " " + Unit(fig) + " over " + over;
            holes(f, o);
            // worst is set only on failure: the failing Arms, or 'no pairs' when nothing was
            // paired.
            if (!o.passed) o.worst = all.pairs != 0 ? Fixed(all.arms, 2) : "no pairs";
            o.output = r.Table(fig);
            r.outcomes.push_back(std::move(o));
        }
        if (m_config.maxBias[f]) {
            Outcome o;
            o.name =
                std::string(AccuracyFigureName(fig)) + " |bias|<=" + Short(*m_config.maxBias[f]);
            // The bias limit is on its magnitude, so a bias of -1.4 passes a limit of 1.5.
            o.passed = all.pairs != 0 && std::fabs(all.bias) <= *m_config.maxBias[f];
            o.detail = "bias " + Fixed(all.bias, 2, true) + " " + Unit(fig) + " over " + over;
            holes(f, o);
            if (!o.passed) o.worst = all.pairs != 0 ? Fixed(all.bias, 2, true) : "no pairs";
            o.output = r.Table(fig);
            r.outcomes.push_back(std::move(o));
        }
    }
    // The missing limit is checked against each plateau of each judged figure and fails on the
    // single worst share, not on the overall one.
    if (m_config.maxMissingPercent) {
        Outcome o;
        o.name = "missing<=" + Short(*m_config.maxMissingPercent) + "%";
        double worst = 0;
        std::optional<size_t> worstAt;
        for (const PlateauResult& p : r.perPlateau) {
            for (size_t f = 0; f < kAccuracyFigures; ++f) {
                if (!judged[f]) continue;
                const AccuracyStats& s = p.figures[f];
                // A plateau shorter than the settle time has nothing to miss.
                if (s.pairs + s.missing == 0) continue;
                // The first counted plateau always sets worstAt, even at 0%; later ones replace it
                // only when strictly worse, so ties keep the earlier plateau.
                if (!worstAt || s.MissingPercent() > worst) {
                    worst = s.MissingPercent();
                    worstAt = p.index;
                }
            }
        }
        // With no counted plateau worst stays 0.
        o.passed = worst <= *m_config.maxMissingPercent;
        std::string figures;
        for (size_t f = 0; f < kAccuracyFigures; ++f) {
            if (!judged[f]) continue;
            if (!figures.empty()) figures += ", ";
            figures += std::to_string(r.overall[f].missing) + " of " +
                       std::to_string(r.overall[f].pairs + r.overall[f].missing) + " " +
                       AccuracyFigureName(static_cast<AccuracyFigure>(f));
        }
        // Reads for example 'missing seconds: 3 of 60 spo2, 5 of 60 hr; the worst plateau 2 with
        // 8.3%'.
        o.detail = "missing seconds: " + figures + "; the worst plateau " +
                   (worstAt ? std::to_string(*worstAt + 1) + " with " + Fixed(worst, 1) + "%"
                            : std::string("none"));
        if (!o.passed) {
            o.firstFailT = r.perPlateau[*worstAt].from;
            o.worst = Fixed(worst, 1) + "%";
        }
        // This outcome carries the tables of both figures, whichever were judged.
        o.output = r.Tables();
        r.outcomes.push_back(std::move(o));
    }
    return r;
}

// Renders one figure as a header line, a column heading, one row per plateau and an 'all' row,
// with fixed-width columns so the rows line up.
std::string AccuracyResult::Table(AccuracyFigure fig) const {
    const size_t f = static_cast<size_t>(fig);
    std::string t = std::string(Title(fig)) + " (" + Unit(fig) + ") against " +
                    (sequenceName.empty() ? std::string("the reference") : sequenceName) +
                    ": sequence from " + Fixed(start, 3) + " s, settle " + Short(settleSeconds) +
                    " s\n";
    // The label column is at least 5 wide, for the heading 'label', and at most 24; longer labels
    // are cut to 24 characters.
    int labelWidth = 5;
    for (const Plateau& p : plateaus) {
        labelWidth = std::max(labelWidth, std::min(24, static_cast<int>(p.label.size())));
    }
    char line[256];
    std::snprintf(line, sizeof line, "%3s  %-*s %6s %9s %9s %6s %8s %7s %6s %6s %6s\n", "#",
                  labelWidth, "label", "set", "from s", "to s", "pairs", "missing", "bias", "SD",
                  "Arms", "worst");
    t += line;
    const auto row = [&](const std::string& no, const std::string& label, const std::string& set,
                         const std::string& from, const std::string& to, const AccuracyStats& s) {
        // Statistics without pairs print '-', as does SD below two pairs, since Stats leaves them
        // at 0 there.
        const bool any = s.pairs != 0;
        std::snprintf(
            line, sizeof line, "%3s  %-*s %6s %9s %9s %6llu %8llu %7s %6s %6s %6s\n", no.c_str(),
            labelWidth, label.substr(0, 24).c_str(), set.c_str(), from.c_str(), to.c_str(),
            static_cast<unsigned long long>(s.pairs), static_cast<unsigned long long>(s.missing),
            any ? Fixed(s.bias, 2, true).c_str() : "-", s.pairs > 1 ? Fixed(s.sd, 2).c_str() : "-",
            any ? Fixed(s.arms, 2).c_str() : "-", any ? Fixed(s.worst, 0, true).c_str() : "-");
        t += line;
    };
    for (const PlateauResult& p : perPlateau) {
        row(std::to_string(p.index + 1), plateaus[p.index].label,
            Short(SetPoint(plateaus[p.index], fig)), Fixed(p.from, 3), Fixed(p.to, 3),
            p.figures[f]);
    }
    // The 'all' row leaves the number, set point and times blank; its statistics are the overall
    // ones over all pairs, not an average of the rows.
    row("", "all", "", "", "", overall[f]);
    return t;
}

std::string AccuracyResult::Tables() const {
    return Table(AccuracyFigure::SpO2) + "\n" + Table(AccuracyFigure::HeartRate);
}

// verdict.passed can only turn false here: one failed outcome fails the verdict, and outcomes are
// appended in the result's order.
void AccuracyResult::AppendTo(Verdict& verdict) const {
    for (const Outcome& o : outcomes) {
        verdict.outcomes.push_back(o);
        verdict.passed = verdict.passed && o.passed;
    }
}

// Gives each figure rows for its counts, then bias, SD from two pairs, Arms and worst only when
// there were pairs; a figure with no seconds at all gives no rows.
std::vector<AccuracyResult::Measurement> AccuracyResult::Measurements() const {
    std::vector<Measurement> rows;
    for (size_t f = 0; f < kAccuracyFigures; ++f) {
        const auto fig = static_cast<AccuracyFigure>(f);
        const std::string name = AccuracyFigureName(fig);
        const AccuracyStats& s = overall[f];
        if (s.pairs == 0 && s.missing == 0) continue;
        // Finds the figure's outcome by the name prefix Finish gave it, so the two must stay in
        // step; the prefix starts with the figure key, so spo2 and hr outcomes never match each
        // other.
        const auto judged = [&](const std::string& prefix) -> const Outcome* {
            for (const Outcome& o : outcomes) {
                if (o.name.rfind(prefix, 0) == 0) return &o;
            }
            return nullptr;
        };
        const auto add = [&](const std::string& what, double value, const std::string& unit,
                             const Outcome* o, std::optional<double> limit) {
            Measurement m;
            m.name = name + " " + what;
            m.value = value;
            m.unit = unit;
            // limit and passed are filled only for a row that an outcome judged; other rows leave
            // both empty.
            if (o != nullptr) {
                m.limit = limit;
                m.passed = o->passed;
            }
            rows.push_back(std::move(m));
        };
        const Outcome* arms = judged(name + " Arms<=");
        const Outcome* bias = judged(name + " |bias|<=");
        add("pairs", static_cast<double>(s.pairs), "", nullptr, std::nullopt);
        add("missing", s.MissingPercent(), "%", nullptr, std::nullopt);
        if (s.pairs == 0) continue;
        add("bias", s.bias, Unit(fig), bias, maxBias[f]);
        if (s.pairs > 1) add("SD", s.sd, Unit(fig), nullptr, std::nullopt);
        add("Arms", s.arms, Unit(fig), arms, maxArms[f]);
        add("worst", s.worst, Unit(fig), nullptr, std::nullopt);
    }
    return rows;
}

}  // namespace session

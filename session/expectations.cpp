/*
 * Judges a session against an ExpectationConfig. Evaluator is fed frame and event records in
 * stream order through its two Add overloads and keeps only counters, first-failure times and
 * worst values. Finish then combines those with the SessionSummary into a Verdict of Outcomes.
 * Frames before the settle time count only toward the frame total and mark where the next status
 * interval starts; after it they also count toward figure bands, the invalid share and status
 * time. Events track hang-ups, silences and port open or close, to tell whether the device came
 * back. Verdict::Line condenses the outcomes into one PASS, FAIL or ERROR line, and ERROR wins
 * over the other two.
 */
#include "expectations.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "summary.h"

namespace session {

namespace {

// Two decimals and a percent sign: 74.8 becomes "74.80%".
std::string Percent(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", v);
    return buf;
}

// Three decimals and a seconds unit: 12.3456 becomes "12.346 s", as used after "first failed at"
// in the verdict line.
std::string Time(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", t);
    return buf;
}

// Any name other than HeartRate selects the SpO2 figure.
const Figure& FigureOf(const FrameReading& r, FigureName f) {
    return f == FigureName::HeartRate ? r.heartRate : r.spo2;
}

constexpr int kMeasuring = 4;  // index of "Measuring" in kStatusNames

}  // namespace

std::string ShortNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    std::string s(buf);
    while (s.back() == '0') s.pop_back();
    // Runs after the zeros are gone, so a whole number does not keep its point.
    if (s.back() == '.') s.pop_back();
    return s;
}

// A settle time or an invalid limit that was not explicitly given does not count by itself. Only
// maxInvalidGiven marks the invalid limit as asked for.
bool ExpectationConfig::Any() const {
    return !figures.empty() || !statuses.empty() || maxInvalidGiven || minFrames ||
           maxDropRatePercent || maxSilenceSeconds || noHangup || maxHangupSeconds ||
           requireComplete;
}

// Looks only at the error flag, so a verdict that also holds failed or passed outcomes still
// counts as an error.
bool Verdict::Error() const {
    for (const Outcome& o : outcomes) {
        if (o.error) return true;
    }
    return false;
}

// The result has exactly one outcome, passed false and seconds 0, so ExitCode gives kExitError.
Verdict Verdict::ErrorVerdict(const std::string& name, const std::string& why) {
    Verdict v;
    v.AddError(name, why);
    return v;
}

// Earlier outcomes are kept, so the judged expectations survive alongside the error. Clearing
// passed keeps the verdict from ever reading as a pass.
void Verdict::AddError(const std::string& name, const std::string& why) {
    Outcome o;
    o.name = name;
    o.passed = false;
    o.error = true;
    o.detail = why;
    outcomes.push_back(std::move(o));
    passed = false;
}

// Errors are checked first, so a verdict with both errors and failures prints only its error
// outcomes, joined by "; ".
std::string Verdict::Line() const {
    if (Error()) {
        std::string line = "ERROR:";
        bool first = true;
        for (const Outcome& o : outcomes) {
            if (!o.error) continue;
            line += first ? " " : "; ";
            first = false;
            line += o.name + ": " + o.detail;
        }
        return line;
    }
    // The count includes every outcome, the always-present link outcome among them, so a run with
    // one figure expectation reports 3 when the invalid-figure check is also present.
    if (passed) {
        return "PASS: " + std::to_string(outcomes.size()) +
               (outcomes.size() == 1 ? " expectation met" : " expectations met");
    }
    // Lists only the failed outcomes, in the order Finish pushed them.
    std::string line = "FAIL:";
    bool first = true;
    for (const Outcome& o : outcomes) {
        if (o.passed) continue;
        line += first ? " " : "; ";
        first = false;
        // failText replaces the whole "NAME first failed at T, worst W" form for this outcome.
        if (!o.failText.empty()) {
            line += o.failText;
            continue;
        }
        line += o.name;
        // Example: "hr=72±2 first failed at 12.345 s, worst 79". Without a time, the worst value
        // follows the name after a single space.
        if (o.firstFailT) line += " first failed at " + Time(*o.firstFailT);
        if (!o.worst.empty()) line += (o.firstFailT ? ", worst " : " ") + o.worst;
    }
    return line;
}

// m_figures holds one state per figure expectation, matched by index in Add and Finish.
Evaluator::Evaluator(ExpectationConfig config)
    : m_config(std::move(config)), m_figures(m_config.figures.size()) {
    // Only figures that have an expectation count toward the invalid share; for example, with only
    // hr=72±2 a blank SpO2 is not invalid.
    for (const FigureExpectation& f : m_config.figures) {
        (f.figure == FigureName::HeartRate ? m_invalidHr : m_invalidSpO2) = true;
    }
    // With no figure expectations, a missing heart rate or SpO2 both make a frame invalid.
    if (m_config.figures.empty()) m_invalidHr = m_invalidSpO2 = true;
}

void Evaluator::Add(const FrameRecord& frame) {
    ++m_frames;
    const FrameReading& r = frame.reading;
    // Status time, as the summary counts it: from a frame to the next one,
    // never across a silence.
    if (m_lastFrameT && m_lastStatus >= 0 && Judged(*m_lastFrameT)) {
        // The gap is credited to the previous frame's status, and only if that previous frame was
        // past the settle time. With settle 5, frames at 5.0 and 5.5 add 0.5 s, while frames at
        // 4.8 and 5.2 add nothing. Gaps longer than kSilenceSeconds are not credited.
        const double gap = frame.t - *m_lastFrameT;
        if (gap > 0 && gap <= kSilenceSeconds) m_statusSeconds[m_lastStatus] += gap;
    }
    // Recorded before the settle check, so the first settled interval can start from this frame.
    m_lastFrameT = frame.t;
    m_lastStatus = m_statusOf(r.status);
    if (!Judged(frame.t)) return;

    ++m_judgedFrames;
    // A frame is invalid when any tracked figure is not a value.
    const bool invalid = (m_invalidHr && r.heartRate.kind != Figure::Kind::Value) ||
                         (m_invalidSpO2 && r.spo2.kind != Figure::Kind::Value);
    if (invalid) {
        ++m_invalidFrames;
        if (!m_firstInvalidT) m_firstInvalidT = frame.t;
    }
    for (size_t i = 0; i < m_config.figures.size(); ++i) {
        const FigureExpectation& e = m_config.figures[i];
        const Figure& fig = FigureOf(r, e.figure);
        // A figure not shown adds neither to shown nor to outside; it only affects the invalid
        // share.
        if (fig.kind != Figure::Kind::Value) continue;
        FigureState& s = m_figures[i];
        ++s.shown;
        const double v = fig.value;
        // The band is inclusive. With band 70..74, v=79 gives 5, v=68 gives 2, and v=72 gives 0.
        const double distance = v < e.low ? e.low - v : (v > e.high ? v - e.high : 0.0);
        if (distance <= 0) continue;
        ++s.outside;
        if (!s.firstT) s.firstT = frame.t;
        // A strictly greater test, so among equal distances the earliest value is kept as the
        // worst.
        if (distance > s.worstDistance) {
            s.worstDistance = distance;
            s.worstValue = fig.value;
        }
    }
}

void Evaluator::Add(const EventRecord& event) {
    switch (event.kind) {
        case EventKind::HangUp:
            ++m_hangups;
            if (!m_firstHangupT) m_firstHangupT = event.t;
            break;
        case EventKind::Silence:
            // Only the first silence over the limit sets the time. With a limit of 2 s, an event
            // at t=10 with seconds=3 gives 9. A silence exactly at the limit passes.
            if (m_config.maxSilenceSeconds && event.seconds > *m_config.maxSilenceSeconds &&
                !m_firstLongSilenceT) {
                // The silence began `seconds` before the event and became too
                // long the limit's length later.
                m_firstLongSilenceT = event.t - event.seconds + *m_config.maxSilenceSeconds;
            }
            // Tracked for every silence, limit or not, for the detail text.
            m_longestSilence = std::max(m_longestSilence, event.seconds);
            break;
        case EventKind::Opened:
        case EventKind::Reopened:
        case EventKind::Closed:
            // Any port open, reopen or close ends a hang-up in progress. Resetting m_lastFrameT
            // keeps status time from bridging the port change.
            EndHangup(event.t, event.kind == EventKind::Closed);
            m_lastFrameT.reset();
            break;
        case EventKind::Dropped:
            break;
    }
    // A second HangUp while one is open is counted but keeps the earlier start, so the length runs
    // from the first one.
    if (event.kind == EventKind::HangUp && !m_hangupSince) m_hangupSince = event.t;
}

// Called for Opened, Reopened and Closed events. With no hang-up open, a reopen clears an earlier
// loss and a close leaves it as it was.
void Evaluator::EndHangup(double t, bool closed) {
    if (!m_hangupSince) {
        // A fresh OPEN after a lost device starts the link afresh.
        if (!closed) m_lostAt.reset();
        return;
    }
    // Clamped at 0 against events out of time order. Example: hang-up at 10, reopen at 13.5, limit
    // 2 gives length 3.5, and the first long time is 12.
    const double length = std::max(0.0, t - *m_hangupSince);
    m_longestHangup = std::max(m_longestHangup, length);
    if (m_config.maxHangupSeconds && length > *m_config.maxHangupSeconds && !m_firstLongHangupT)
        m_firstLongHangupT = *m_hangupSince + *m_config.maxHangupSeconds;
    // Closing the port does not bring the device back.
    if (closed) {
        // The device counts as lost from the start of the hang-up during which the port closed. A
        // later Opened or Reopened with no hang-up open clears it.
        m_lostAt = m_hangupSince;
    } else {
        m_lostAt.reset();
    }
    m_hangupSince.reset();
}

// Returns 0 for frames inside the settle time, whatever they show.
double Evaluator::Badness(const FrameRecord& frame) const {
    if (!Judged(frame.t)) return 0;
    const FrameReading& r = frame.reading;
    double worst = 0;
    for (const FigureExpectation& e : m_config.figures) {
        const Figure& fig = FigureOf(r, e.figure);
        if (fig.kind != Figure::Kind::Value) {
            worst = std::max(worst, 0.5);
            continue;
        }
        const double v = fig.value;
        // The +1 puts any out-of-band value above the 0.5 given to a missing figure. For example,
        // v=76 against 70..74 gives 3.
        worst = std::max(worst, v < e.low ? e.low - v + 1 : (v > e.high ? v - e.high + 1 : 0.0));
    }
    // Status matters only when no figure is out or missing; any status other than index kMeasuring
    // scores 0.25.
    if (worst == 0 && m_statusOf(r.status) != kMeasuring) worst = 0.25;
    return worst;
}

// Finish is const, so the link state is copied into locals and a hang-up still open at the end is
// folded into the copies only.
Verdict Evaluator::Finish(const SessionSummary& summary, bool complete) const {
    Verdict v;
    v.seconds = summary.t;
    const double tEnd = summary.t;
    const std::string settle = ShortNumber(m_config.settleSeconds) + " s settle time";

    // The link counts in every verdict: a device gone at the end, or gone
    // longer than allowed, never passes.
    Outcome link;
    {
        std::optional<double> lostAt = m_lostAt;
        double longest = m_longestHangup;
        std::optional<double> firstLong = m_firstLongHangupT;
        // A hang-up still open at the end means the device is lost from its start, and its length
        // so far counts toward the longest.
        if (m_hangupSince) {
            lostAt = m_hangupSince;
            const double length = std::max(0.0, tEnd - *m_hangupSince);
            longest = std::max(longest, length);
            if (m_config.maxHangupSeconds && length > *m_config.maxHangupSeconds && !firstLong)
                firstLong = *m_hangupSince + *m_config.maxHangupSeconds;
        }
        // Either the events or the summary can report the loss.
        const bool lost = lostAt.has_value() || summary.deviceLost;
        // Takes the larger hang-up count, so hang-ups known only to the summary are not missed.
        const uint64_t hangups = std::max<uint64_t>(m_hangups, summary.hangups);
        link.name = "link";
        link.detail = std::to_string(hangups) + (hangups == 1 ? " hang-up, " : " hang-ups, ") +
                      ShortNumber(summary.hangupSeconds) + " s without the device";
        // A lost device takes precedence over a too-long hang-up in the link outcome.
        if (lost) {
            link.passed = false;
            link.firstFailT = lostAt;
            link.worst = "device lost";
            link.failText = lostAt ? "link: device lost at " + Time(*lostAt) + ", not back by the end"
                                   : std::string("link: device lost, not back by the end");
            link.detail += "; the device was lost and not back by the end (" + Time(tEnd) + ")";
        } else if (firstLong) {
            link.passed = false;
            link.firstFailT = firstLong;
            link.worst = ShortNumber(longest) + " s";
            link.failText = "link: a hang-up longer than " + ShortNumber(*m_config.maxHangupSeconds) +
                            " s at " + Time(*firstLong) + ", the longest " + ShortNumber(longest) + " s";
            link.detail += "; the longest hang-up " + ShortNumber(longest) + " s";
        } else {
            link.detail += hangups == 0 ? "; the device was there throughout"
                                        : "; the device came back each time";
        }
    }

    // The "no frames after the settle time" case applies only when something judged per frame is
    // expected; frame counts, drop rate or silence limits alone do not need settled frames.
    if (m_frames == 0) {
        Outcome o;
        o.name = "no frames";
        o.passed = false;
        o.detail = "no frame was decoded";
        v.outcomes.push_back(std::move(o));
    } else if (m_judgedFrames == 0 && (!m_config.figures.empty() || !m_config.statuses.empty() ||
                                       m_config.maxInvalidGiven)) {
        Outcome o;
        o.name = "no frames after the " + settle;
        o.passed = false;
        o.detail = std::to_string(m_frames) + " frames, all within the " + settle;
        v.outcomes.push_back(std::move(o));
    }
    // The link outcome is pushed in every verdict, so a lost device or over-long hang-up fails
    // even when nothing else is expected.
    v.outcomes.push_back(std::move(link));
    if (m_config.requireComplete) {
        Outcome o;
        o.name = "complete record";
        o.passed = complete;
        if (complete) {
            o.detail = "the record ends with its summary line";
        } else {
            o.detail = "the record has no summary line: it was cut short (the recording program "
                       "killed or its disk full), or it is a raw capture, which has none";
            o.firstFailT = tEnd;
            o.worst = "no summary";
            o.failText = "complete record: no summary line, the record was cut short at " +
                         Time(tEnd);
        }
        v.outcomes.push_back(std::move(o));
    }

    // Every expectation yields an outcome, even when no figure was shown, in which case it passes
    // with 0 judged figures.
    for (size_t i = 0; i < m_config.figures.size(); ++i) {
        const FigureExpectation& e = m_config.figures[i];
        const FigureState& s = m_figures[i];
        Outcome o;
        o.name = e.text;
        o.passed = s.outside == 0;
        if (!o.passed) {
            o.firstFailT = s.firstT;
            // worstValue is an integer field, so the worst value prints without decimals.
            o.worst = std::to_string(s.worstValue);
            o.detail = std::to_string(s.outside) + " of " + std::to_string(s.shown) +
                       " judged figures outside " + ShortNumber(e.low) + ".." + ShortNumber(e.high);
        } else {
            o.detail = std::to_string(s.shown) + " judged figures within " + ShortNumber(e.low) + ".." +
                       ShortNumber(e.high);
        }
        v.outcomes.push_back(std::move(o));
    }

    // With the default limit of 0, a single invalid judged frame fails. For example, 3 invalid of
    // 200 judged frames gives 1.5%, which passes a limit of 2.
    if (!m_config.figures.empty() || m_config.maxInvalidGiven) {
        Outcome o;
        o.name = "invalid figures<=" + ShortNumber(m_config.maxInvalidPercent) + "%";
        const double share = m_judgedFrames != 0 ? 100.0 * static_cast<double>(m_invalidFrames) /
                                                       static_cast<double>(m_judgedFrames)
                                                 : 0.0;
        o.passed = share <= m_config.maxInvalidPercent;
        o.detail = std::to_string(m_invalidFrames) + " of " + std::to_string(m_judgedFrames) +
                   " judged frames showed \"---\" or blanks";
        if (!o.passed) {
            o.firstFailT = m_firstInvalidT;
            o.worst = Percent(share);
        }
        v.outcomes.push_back(std::move(o));
    }

    // The total covers all statuses, so each share is that status's part of the whole judged time.
    double judged = 0;
    for (const double s : m_statusSeconds) judged += s;
    for (const StatusExpectation& e : m_config.statuses) {
        Outcome o;
        o.name = e.text;
        const double share = judged > 0 ? 100.0 * m_statusSeconds[e.status] / judged : 0.0;
        // With no judged status time, both at-least and at-most expectations fail.
        o.passed = judged > 0 && (e.atLeast ? share >= e.percent : share <= e.percent);
        o.detail = ShortNumber(m_statusSeconds[e.status]) + " s of " + ShortNumber(judged) +
                   " s judged time in " + kStatusNames[e.status];
        if (!o.passed) {
            // A share is only known over the whole session, so the failure is placed at its end.
            o.firstFailT = tEnd;
            o.worst = Percent(share);
        }
        v.outcomes.push_back(std::move(o));
    }

    if (m_config.minFrames) {
        Outcome o;
        o.name = "frames>=" + std::to_string(*m_config.minFrames);
        // Uses the summary's frame count, not the frames this evaluator saw.
        o.passed = summary.frames >= *m_config.minFrames;
        o.detail = std::to_string(summary.frames) + " frames decoded";
        if (!o.passed) {
            o.firstFailT = tEnd;
            o.worst = std::to_string(summary.frames);
        }
        v.outcomes.push_back(std::move(o));
    }

    if (m_config.maxDropRatePercent) {
        Outcome o;
        o.name = "drop rate<=" + ShortNumber(*m_config.maxDropRatePercent) + "%";
        const double rate = DropRatePercent(summary.dropped, summary.frames);
        o.passed = rate <= *m_config.maxDropRatePercent;
        o.detail = std::to_string(summary.dropped) + " frames dropped of " +
                   std::to_string(summary.frames + summary.dropped) + " expected";
        if (!o.passed) {
            o.firstFailT = tEnd;
            o.worst = Percent(rate);
        }
        v.outcomes.push_back(std::move(o));
    }

    if (m_config.maxSilenceSeconds) {
        Outcome o;
        o.name = "silence<=" + ShortNumber(*m_config.maxSilenceSeconds) + " s";
        // Fails only if some silence was strictly longer than the limit.
        o.passed = !m_firstLongSilenceT;
        o.detail = std::to_string(summary.silences) + " silences, the longest " +
                   ShortNumber(m_longestSilence) + " s";
        if (!o.passed) {
            o.firstFailT = m_firstLongSilenceT;
            o.worst = ShortNumber(m_longestSilence) + " s";
        }
        v.outcomes.push_back(std::move(o));
    }

    if (m_config.noHangup) {
        Outcome o;
        o.name = "no hang-up";
        const uint64_t hangups = std::max<uint64_t>(m_hangups, summary.hangups);
        // A device lost at the end fails this check too, even with no hang-up counted.
        o.passed = hangups == 0 && !summary.deviceLost;
        o.detail = std::to_string(hangups) + " hang-ups, " + ShortNumber(summary.hangupSeconds) +
                   " s without the device" + (summary.deviceLost ? ", lost at the end" : "");
        if (!o.passed) {
            // May stay empty when only the summary reports hang-ups, and the line then prints the
            // name without a time.
            o.firstFailT = m_firstHangupT;
            o.worst = std::to_string(hangups) + (hangups == 1 ? " hang-up, " : " hang-ups, ") +
                      ShortNumber(summary.hangupSeconds) + " s";
        }
        v.outcomes.push_back(std::move(o));
    }

    // The verdict passes only if every outcome passed, the link outcome included.
    for (const Outcome& o : v.outcomes) v.passed = v.passed && o.passed;
    return v;
}

}  // namespace session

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

std::string Percent(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", v);
    return buf;
}

std::string Time(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", t);
    return buf;
}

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
    if (s.back() == '.') s.pop_back();
    return s;
}

bool ExpectationConfig::Any() const {
    return !figures.empty() || !statuses.empty() || maxInvalidGiven || minFrames ||
           maxDropRatePercent || maxSilenceSeconds || noHangup;
}

std::string Verdict::Line() const {
    if (passed) {
        return "PASS: " + std::to_string(outcomes.size()) +
               (outcomes.size() == 1 ? " expectation met" : " expectations met");
    }
    std::string line = "FAIL:";
    bool first = true;
    for (const Outcome& o : outcomes) {
        if (o.passed) continue;
        line += first ? " " : "; ";
        first = false;
        line += o.name;
        if (o.firstFailT) line += " first failed at " + Time(*o.firstFailT);
        if (!o.worst.empty()) line += (o.firstFailT ? ", worst " : " ") + o.worst;
    }
    return line;
}

Evaluator::Evaluator(ExpectationConfig config)
    : m_config(std::move(config)), m_figures(m_config.figures.size()) {
    for (const FigureExpectation& f : m_config.figures) {
        (f.figure == FigureName::HeartRate ? m_invalidHr : m_invalidSpO2) = true;
    }
    if (m_config.figures.empty()) m_invalidHr = m_invalidSpO2 = true;
}

void Evaluator::Add(const FrameRecord& frame) {
    ++m_frames;
    const FrameReading& r = frame.reading;
    // Status time, as the summary counts it: from a frame to the next one,
    // never across a silence.
    if (m_lastFrameT && m_lastStatus >= 0 && Judged(*m_lastFrameT)) {
        const double gap = frame.t - *m_lastFrameT;
        if (gap > 0 && gap <= kSilenceSeconds) m_statusSeconds[m_lastStatus] += gap;
    }
    m_lastFrameT = frame.t;
    m_lastStatus = m_statusOf(r.status);
    if (!Judged(frame.t)) return;

    ++m_judgedFrames;
    const bool invalid = (m_invalidHr && r.heartRate.kind != Figure::Kind::Value) ||
                         (m_invalidSpO2 && r.spo2.kind != Figure::Kind::Value);
    if (invalid) {
        ++m_invalidFrames;
        if (!m_firstInvalidT) m_firstInvalidT = frame.t;
    }
    for (size_t i = 0; i < m_config.figures.size(); ++i) {
        const FigureExpectation& e = m_config.figures[i];
        const Figure& fig = FigureOf(r, e.figure);
        if (fig.kind != Figure::Kind::Value) continue;
        FigureState& s = m_figures[i];
        ++s.shown;
        const double v = fig.value;
        const double distance = v < e.low ? e.low - v : (v > e.high ? v - e.high : 0.0);
        if (distance <= 0) continue;
        ++s.outside;
        if (!s.firstT) s.firstT = frame.t;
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
            if (m_config.maxSilenceSeconds && event.seconds > *m_config.maxSilenceSeconds &&
                !m_firstLongSilenceT) {
                // The silence began `seconds` before the event and became too
                // long the limit's length later.
                m_firstLongSilenceT = event.t - event.seconds + *m_config.maxSilenceSeconds;
            }
            m_longestSilence = std::max(m_longestSilence, event.seconds);
            break;
        case EventKind::Opened:
        case EventKind::Reopened:
        case EventKind::Closed:
            m_lastFrameT.reset();
            break;
        case EventKind::Dropped:
            break;
    }
}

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
        worst = std::max(worst, v < e.low ? e.low - v + 1 : (v > e.high ? v - e.high + 1 : 0.0));
    }
    if (worst == 0 && m_statusOf(r.status) != kMeasuring) worst = 0.25;
    return worst;
}

Verdict Evaluator::Finish(const SessionSummary& summary) const {
    Verdict v;
    v.seconds = summary.t;
    const double tEnd = summary.t;
    const std::string settle = ShortNumber(m_config.settleSeconds) + " s settle time";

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

    for (size_t i = 0; i < m_config.figures.size(); ++i) {
        const FigureExpectation& e = m_config.figures[i];
        const FigureState& s = m_figures[i];
        Outcome o;
        o.name = e.text;
        o.passed = s.outside == 0;
        if (!o.passed) {
            o.firstFailT = s.firstT;
            o.worst = std::to_string(s.worstValue);
            o.detail = std::to_string(s.outside) + " of " + std::to_string(s.shown) +
                       " judged figures outside " + ShortNumber(e.low) + ".." + ShortNumber(e.high);
        } else {
            o.detail = std::to_string(s.shown) + " judged figures within " + ShortNumber(e.low) + ".." +
                       ShortNumber(e.high);
        }
        v.outcomes.push_back(std::move(o));
    }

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

    double judged = 0;
    for (const double s : m_statusSeconds) judged += s;
    for (const StatusExpectation& e : m_config.statuses) {
        Outcome o;
        o.name = e.text;
        const double share = judged > 0 ? 100.0 * m_statusSeconds[e.status] / judged : 0.0;
        o.passed = judged > 0 && (e.atLeast ? share >= e.percent : share <= e.percent);
        o.detail = ShortNumber(m_statusSeconds[e.status]) + " s of " + ShortNumber(judged) +
                   " s judged time in " + kStatusNames[e.status];
        if (!o.passed) {
            o.firstFailT = tEnd;
            o.worst = Percent(share);
        }
        v.outcomes.push_back(std::move(o));
    }

    if (m_config.minFrames) {
        Outcome o;
        o.name = "frames>=" + std::to_string(*m_config.minFrames);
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
        uint64_t bytes = summary.bytes;
        std::string estimated;
        if (bytes == 0 && summary.frames + summary.dropped != 0) {
            // A stream cut short has no byte count; 11 bytes a frame is
            // what the frames needed at least.
            bytes = (summary.frames + summary.dropped) * static_cast<uint64_t>(kFrameBytes);
            estimated = " (bytes estimated from the frames)";
        }
        const double rate = DropRatePercent(summary.dropped, bytes);
        o.passed = rate <= *m_config.maxDropRatePercent;
        o.detail = std::to_string(summary.dropped) + " frames dropped in " + std::to_string(bytes) +
                   " bytes" + estimated;
        if (!o.passed) {
            o.firstFailT = tEnd;
            o.worst = Percent(rate);
        }
        v.outcomes.push_back(std::move(o));
    }

    if (m_config.maxSilenceSeconds) {
        Outcome o;
        o.name = "silence<=" + ShortNumber(*m_config.maxSilenceSeconds) + " s";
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
        o.passed = hangups == 0 && !summary.deviceLost;
        o.detail = std::to_string(hangups) + " hang-ups, " + ShortNumber(summary.hangupSeconds) +
                   " s without the device" + (summary.deviceLost ? ", lost at the end" : "");
        if (!o.passed) {
            o.firstFailT = m_firstHangupT;
            o.worst = std::to_string(hangups) + (hangups == 1 ? " hang-up, " : " hang-ups, ") +
                      ShortNumber(summary.hangupSeconds) + " s";
        }
        v.outcomes.push_back(std::move(o));
    }

    for (const Outcome& o : v.outcomes) v.passed = v.passed && o.passed;
    return v;
}

}  // namespace session

/*
 * Keeps the averaged true SpO2 and heart rate moving towards the current plateau and redraws the
 * shown figures at each refresh time passed. Both the lag and the refresh schedule only move
 * forward, so At needs a non-decreasing t.
 */
#include "module_response.h"

#include <algorithm>
#include <cmath>

CModuleResponse::CModuleResponse(std::vector<SetPoint> sequence, ReadingError error, uint64_t seed)
    : m_sequence(std::move(sequence)),
      m_error(error),
      m_rng(seed),
      // The module has settled on the patient before the sequence starts.
      m_spo2(m_sequence.empty() ? 98 : m_sequence.front().spo2),
      m_hr(m_sequence.empty() ? 72 : m_sequence.front().hr) {}

double CModuleResponse::Length() const {
    double s = 0;
    for (const SetPoint& p : m_sequence) s += p.seconds;
    return s;
}

const SetPoint& CModuleResponse::PlateauAt(double t) const {
    static const SetPoint kNone{1, 98, 72};
    if (m_sequence.empty()) return kNone;
    double end = 0;
    for (const SetPoint& p : m_sequence) {
        end += p.seconds;
        // Plateaus lie end to end: with 3 s then 5 s, t = 2.9 gives the first, t = 3.0 the second,
        // and t = 8 or later the last.
        if (t < end) return p;
    }
    return m_sequence.back();
}

CModuleResponse::Figures CModuleResponse::At(double t) {
    if (t > m_t) {
        const SetPoint& target = PlateauAt(t);
        // This is the exact lag over the elapsed gap, so the result does not depend on how often
        // At is called: a 2 s gap covers 1 - e^-1, about 63 %, of the remaining distance.
        const double follow = 1.0 - std::exp(-(t - m_t) / kTimeConstant);
        m_spo2 += (target.spo2 - m_spo2) * follow;
        m_hr += (target.hr - m_hr) * follow;
        m_t = t;
    }
    // Every refresh passed since the last call draws its noise, but only the last one's figures
    // stay shown.
    while (t >= m_nextRefresh) {
        // Both draws every refresh, so one figure's settings never shift
        // the other's noise.
        const double spo2Noise = m_rng.Normal();
        const double hrNoise = m_rng.Normal();
        const double spo2 = m_spo2 + m_error.spo2Bias + m_error.spo2Sd * spo2Noise;
        const double hr = m_hr + m_error.hrBias + m_error.hrSd * hrNoise;
        m_shown.hr = static_cast<uint32_t>(std::lround(std::clamp(hr, 0.0, 500.0)));
        m_shown.spo2.reset();
        // The floor is tested on the averaged value without bias or noise.
        if (!m_error.spo2Floor || m_spo2 >= *m_error.spo2Floor) {
            m_shown.spo2 = static_cast<uint32_t>(std::lround(std::clamp(spo2, 0.0, 100.0)));
        }
        // Refreshes fall at 0, then 0.5, 1.5, 2.5 and so on.
        m_nextRefresh = m_nextRefresh == 0 ? kFirstRefresh : m_nextRefresh + 1.0;
    }
    return m_shown;
}

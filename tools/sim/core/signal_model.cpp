#include "signal_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kBreathHz = 0.25;  // 15 breaths a minute

// A bump that rises with one width and falls with another; its slope is zero
// at the top from both sides, so the peak is round.
double HalfGaussians(double x, double mean, double widthUp, double widthDown) {
    const double w = x < mean ? widthUp : widthDown;
    const double z = (x - mean) / w;
    return std::exp(-0.5 * z * z);
}

}  // namespace

double CPlethModel::Shape(double phase) {
    if (phase < -0.5 || phase > 2.5) return 0.0;
    const double systolic = HalfGaussians(phase, kPeakPhase, 0.065, 0.11);
    const double diastolic = 0.42 * HalfGaussians(phase, 0.46, 0.05, 0.18);
    return systolic + diastolic;
}

CPlethModel::CPlethModel(uint32_t heartRate, uint32_t spo2, uint64_t seed)
    : m_rng(seed),
      m_nominalPeriod(60.0 / std::max<uint32_t>(heartRate, 1)),
      m_targetSpO2(spo2),
      m_spo2(spo2) {
    // Start in the decay of a beat, so the first frames show a falling edge
    // rather than a peak that came from nowhere.
    m_beats.push_back({-0.6 * m_nominalPeriod, m_nominalPeriod});
    m_recentRR.assign(4, m_nominalPeriod);
    m_motionPhase1 = m_rng.Uniform() * kTwoPi;
    m_motionPhase2 = m_rng.Uniform() * kTwoPi;
}

void CPlethModel::ExtendBeats(double t) {
    while (m_beats.back().start + m_beats.back().period < t + m_nominalPeriod) {
        const double start = m_beats.back().start + m_beats.back().period;
        const double swing = 0.025 * std::sin(kTwoPi * kBreathHz * start);
        const double jitter = std::clamp(0.008 * m_rng.Normal(), -0.02, 0.02);
        m_beats.push_back({start, m_nominalPeriod * (1.0 + swing + jitter)});
    }
    // A beat no longer touches the curve 2.5 periods after its start; its
    // peak has long been reported by then.
    while (m_beats.size() > 1 && m_beats.front().start + 2.5 * m_beats.front().period < t) {
        m_beats.pop_front();
    }
}

void CPlethModel::OnBeatPeak() {
    // SpO2 sits at its target and now and then strays by one for a beat or two.
    if (m_spo2 != m_targetSpO2) {
        if (m_rng.Chance(0.5)) m_spo2 = m_targetSpO2;
    } else if (m_rng.Chance(0.08)) {
        const bool up = m_rng.Chance(0.5);
        if (up && m_spo2 < 100) {
            ++m_spo2;
        } else if (!up && m_spo2 > 0) {
            --m_spo2;
        }
    }
}

PlethSample CPlethModel::At(double t) {
    ExtendBeats(t);
    PlethSample s;
    for (const Beat& beat : m_beats) {
        s.pulse += Shape((t - beat.start) / beat.period);
        const double peak = beat.start + kPeakPhase * beat.period;
        if (peak > m_lastT && peak <= t) {
            s.beat = true;
            m_recentRR.push_back(beat.period);
            if (m_recentRR.size() > 4) m_recentRR.pop_front();
            OnBeatPeak();
        }
    }
    m_lastT = t;
    s.pulse += 0.04 * std::sin(kTwoPi * kBreathHz * t) + 0.004 * m_rng.Normal();
    const double meanRR =
        std::accumulate(m_recentRR.begin(), m_recentRR.end(), 0.0) / m_recentRR.size();
    s.heartRate = static_cast<uint32_t>(std::lround(60.0 / meanRR));
    s.spo2 = m_spo2;
    return s;
}

double CPlethModel::MotionArtifact(double t) {
    return 0.45 * std::sin(kTwoPi * 1.1 * t + m_motionPhase1) +
           0.25 * std::sin(kTwoPi * 2.7 * t + m_motionPhase2) + 0.06 * m_rng.Normal();
}

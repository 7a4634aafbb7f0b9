#pragma once
// A plausible finger plethysmogram and the figures a module derives from it.
//
// Each beat is the sum of two asymmetric Gaussian bumps over the beat's
// phase: a steep systolic upstroke into a rounded peak, then a lower
// diastolic wave whose rise leaves the dicrotic notch on the falling edge,
// and a smooth decay into the next beat. Neighbouring beats overlap, so the
// curve stays continuous when the beat length changes. Beat lengths follow
// the heart rate with a slow respiratory swing (sinus arrhythmia) and a
// little beat-to-beat jitter; the reported heart rate is averaged over the
// last four beats, as a module's display would be.
#include <cstdint>
#include <deque>

#include "rng.h"

struct PlethSample {
    double pulse = 0;         // about 0..1.05: pulse shape plus breathing and noise
    bool beat = false;        // a systolic peak fell in (previous call's time, t]
    uint32_t heartRate = 0;   // beats per minute, as the module reports it
    uint32_t spo2 = 0;        // percent, as the module reports it
};

class CPlethModel {
public:
    // Phase of the systolic peak within its beat: the beat bit's moment.
    static constexpr double kPeakPhase = 0.20;

    CPlethModel(uint32_t heartRate, uint32_t spo2, uint64_t seed);

    // Beats from now on follow this rate (a patient simulator's step).
    void SetHeartRate(double bpm) { m_nominalPeriod = 60.0 / (bpm > 1.0 ? bpm : 1.0); }

    // The sample at time t in seconds; t must not decrease between calls.
    PlethSample At(double t);

    // Extra wave movement while the finger moves: slow swings much larger
    // than the pulse plus jitter. Same units as PlethSample::pulse.
    double MotionArtifact(double t);

    // The pulse shape over one beat's phase (0 = beat start); nonzero
    // from about -0.3 to 2.5. Exposed for tests of the wave's form.
    static double Shape(double phase);

private:
    struct Beat {
        double start;
        double period;
    };
    void ExtendBeats(double t);
    void OnBeatPeak();

    CRng m_rng;
    double m_nominalPeriod;
    uint32_t m_targetSpO2;
    uint32_t m_spo2;
    std::deque<Beat> m_beats;       // beats that still shape the curve, oldest first
    std::deque<double> m_recentRR;  // the last four beat lengths
    double m_lastT = -1e-9;         // peaks in (m_lastT, t] are reported; the curve starts at 0
    double m_motionPhase1 = 0;
    double m_motionPhase2 = 0;
};

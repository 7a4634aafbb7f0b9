#pragma once
// The module in front of a patient simulator: the true SpO2 and heart rate
// step through a sequence of set points, and the module's figures follow
// them the way a module's averaging does (a first-order lag), refreshed once
// a second with its reading error (a bias plus Gaussian noise) and rounded
// to the whole numbers the frame carries.
#include <cstdint>
#include <optional>
#include <vector>

#include "rng.h"

struct SetPoint {
    double seconds = 0;  // how long the plateau lasts
    double spo2 = 0;     // percent
    double hr = 0;       // beats per minute
};

struct ReadingError {
    double spo2Bias = 0;
    double spo2Sd = 0;
    double hrBias = 0;
    double hrSd = 0;
    // Below this averaged SpO2 the module shows no figure ("---").
    std::optional<double> spo2Floor;
};

class CModuleResponse {
public:
    // The module's averaging: 63 % of a step after this long, 99 % after
    // about 9 s, so a plateau's first seconds read between the set points.
    static constexpr double kTimeConstant = 2.0;
    // Figures are refreshed at t = 0 and then at half past every second,
    // never at a whole second where a judge samples.
    static constexpr double kFirstRefresh = 0.5;

    CModuleResponse(std::vector<SetPoint> sequence, ReadingError error, uint64_t seed);

    struct Figures {
        uint32_t hr = 0;
        std::optional<uint32_t> spo2;  // none: "---"
    };
    // The figures shown at time t; t must not decrease between calls. After
    // the sequence's end the last plateau holds.
    Figures At(double t);

    // The averaged heart rate at the last At(): what the pulse beats at.
    double AveragedHeartRate() const { return m_hr; }
    // The sequence's length in seconds.
    double Length() const;

private:
    const SetPoint& PlateauAt(double t) const;

    std::vector<SetPoint> m_sequence;
    ReadingError m_error;
    CRng m_rng;
    double m_t = 0;
    double m_spo2;  // the averaged true values
    double m_hr;
    double m_nextRefresh = 0;
    Figures m_shown;
};

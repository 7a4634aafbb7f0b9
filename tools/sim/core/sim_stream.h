#pragma once
// The module as a sequence of frame slots: at slot k (time k / slotRate) it
// sends one frame, stays silent, or is unplugged. Everything is computed from
// the settings and the seed, so the same settings give the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_encoder.h"
#include "line_noise.h"
#include "module_response.h"
#include "scenario.h"
#include "signal_model.h"

struct SimSettings {
    const ScenarioInfo* scenario = nullptr;  // null: "normal"
    uint32_t heartRate = 72;                 // beats per minute
    uint32_t spo2 = 98;                      // percent
    uint32_t signal = 7;                     // signal level 0..10
    uint32_t gain = 3;                       // wave gain figure
    double slotRate = 100.0;                 // frame slots per second
    uint64_t seed = 1;
    // A patient simulator's set points: when given, they (not heartRate and
    // spo2) drive the figures, through the module's response and error.
    std::vector<SetPoint> sequence;
    ReadingError error;
};

// The wave value for a pulse sample: 300 at rest, about 4600 at a systolic
// peak with signal 7 and gain 3 (the band the chart fills, 0.036 px per unit
// over 180 px). The swing grows with signal level times gain; values are
// clamped to the four digits the frame holds.
uint32_t WaveValue(double pulse, uint32_t signal, uint32_t gain);

enum class SlotKind : uint8_t { Frame, Silence, Unplugged };

struct Slot {
    uint64_t index = 0;
    double time = 0;           // seconds from the start of the stream
    SlotKind kind = SlotKind::Frame;
    Condition condition = Condition::Normal;
    Payload payload{};         // the frame the module meant to send (Frame)
    LineBytes line;            // what went on the line for it (Frame)
};

class CSimStream {
public:
    explicit CSimStream(const SimSettings& settings);

    Slot Next();

    const SimSettings& Settings() const { return m_settings; }
    double SlotTime(uint64_t index) const { return static_cast<double>(index) / m_settings.slotRate; }

private:
    SimReading Reading(Condition c, double t);

    SimSettings m_settings;
    CScript m_script;
    CPlethModel m_model;
    CLineNoise m_line;
    uint64_t m_index = 0;
    uint32_t m_lastHeartRate;
    uint32_t m_lastSpO2;
    std::optional<CModuleResponse> m_response;
    CModuleResponse::Figures m_shown;
};

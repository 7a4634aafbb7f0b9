#include "sim_stream.h"

#include "monitor/decoder.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t kModelSeedSalt = 0x5EED0001;
constexpr uint64_t kLineSeedSalt = 0x5EED0002;
constexpr uint64_t kResponseSeedSalt = 0x5EED0004;
// What the frame carries for a figure the module cannot give: the monitor
// shows "---" above its limit.
constexpr uint32_t kSpO2NoFigure = kSpO2Limit + 1;

const ScenarioInfo& ScenarioOrNormal(const ScenarioInfo* s) {
    return s != nullptr ? *s : *FindScenario("normal");
}

}  // namespace

uint32_t WaveValue(double pulse, uint32_t signal, uint32_t gain) {
    const double swing = 4300.0 * (static_cast<double>(signal) * gain) / 21.0;
    const double v = 300.0 + swing * pulse;
    return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 9999.0)));
}

CSimStream::CSimStream(const SimSettings& settings)
    : m_settings(settings),
      m_script(ScenarioOrNormal(settings.scenario), settings.slotRate),
      // The pulse and the line draw from separate generators, so a seed
      // gives the same pulse over a clean and over a noisy line.
      m_model(settings.heartRate, settings.spo2, settings.seed ^ kModelSeedSalt),
      m_line(ScenarioOrNormal(settings.scenario).noisyLine, settings.seed ^ kLineSeedSalt),
      m_lastHeartRate(settings.heartRate),
      m_lastSpO2(settings.spo2) {
    if (!settings.sequence.empty()) {
        m_response.emplace(settings.sequence, settings.error, settings.seed ^ kResponseSeedSalt);
        m_shown = m_response->At(0);
        m_model.SetHeartRate(m_response->AveragedHeartRate());
    }
}

SimReading CSimStream::Reading(Condition c, double t) {
    PlethSample s = m_model.At(t);
    if (m_response) {
        s.heartRate = m_shown.hr;
        s.spo2 = m_shown.spo2.value_or(kSpO2NoFigure);
    }
    const uint8_t beat = s.beat ? kSimBeat : 0;
    SimReading r;
    r.gain = m_settings.gain;
    switch (c) {
        case Condition::Normal:
        case Condition::OverLimits:
        case Condition::AtLimits:
        case Condition::NibblesShown:
        case Condition::NibblesHidden:
            r.wave = WaveValue(s.pulse, m_settings.signal, m_settings.gain);
            r.heartRate = s.heartRate;
            r.spo2 = s.spo2;
            r.signal = m_settings.signal;
            r.status = kSimReady | beat;
            m_lastHeartRate = s.heartRate;
            m_lastSpO2 = s.spo2;
            break;
        case Condition::Motion:
            // The pulse is still under the artifact and the module still
            // finds most beats, but its confidence (signal level) drops.
            r.wave = WaveValue(s.pulse + m_model.MotionArtifact(t), m_settings.signal,
                               m_settings.gain);
            r.heartRate = s.heartRate;
            r.spo2 = s.spo2;
            r.signal = m_settings.signal >= 3 ? m_settings.signal - 3 : 0;
            r.status = kSimReady | kSimMotion | beat;
            break;
        case Condition::NoFinger:
            r.status = kSimSensor;
            break;
        case Condition::NoSensor:
            r.gain = 0;
            r.status = 0;
            break;
        case Condition::NoSignal:
            // A flat trace with a trace of noise; the module keeps its last
            // figures, which the monitor's hold logic then blanks.
            r.wave = WaveValue(0.03 * s.pulse, m_settings.signal, m_settings.gain);
            r.heartRate = m_lastHeartRate;
            r.spo2 = m_lastSpO2;
            r.signal = 0;
            r.status = kSimReady | kSimNoSignal;
            break;
        case Condition::Silence:
        case Condition::Unplugged:
            break;
    }
    switch (c) {
        case Condition::OverLimits:
            r.heartRate = 501;
            r.spo2 = 151;
            break;
        case Condition::AtLimits:
            r.heartRate = 500;
            r.spo2 = 150;
            break;
        case Condition::NibblesShown:
            r.raw = {std::nullopt, std::nullopt, 0x00, 0x9A, 0x00, 0x9F, 0x0C, 0x1A};
            break;
        case Condition::NibblesHidden:
            // 0xFA inside a payload is an ordinary payload byte.
            r.raw = {std::nullopt, std::nullopt, 0x0A, 0x00, 0x00, 0xFA, 0x1F, 0xAF};
            break;
        default:
            break;
    }
    return r;
}

Slot CSimStream::Next() {
    Slot slot;
    slot.index = m_index++;
    slot.time = SlotTime(slot.index);
    slot.condition = m_script.Next();
    if (m_response) {
        m_shown = m_response->At(slot.time);
        m_model.SetHeartRate(m_response->AveragedHeartRate());
    }
    switch (slot.condition) {
        case Condition::Silence:
            slot.kind = SlotKind::Silence;
            m_model.At(slot.time);  // the heart keeps beating while the line is quiet
            break;
        case Condition::Unplugged:
            slot.kind = SlotKind::Unplugged;
            m_model.At(slot.time);
            break;
        default: {
            slot.kind = SlotKind::Frame;
            // Every scripted reading is encodable: no override is 0xFB and
            // the status byte never has bit 7 set.
            slot.payload = *EncodePayload(Reading(slot.condition, slot.time));
            slot.line = m_line.Send(slot.payload);
            break;
        }
    }
    slot.line.startsHunting = slot.kind == SlotKind::Frame ? slot.line.startsHunting
                                                           : m_line.ReceiverHunting();
    return slot;
}

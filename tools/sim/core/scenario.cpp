/*
 * Holds the fixed scenario table, finds scenarios by name and gives conditions their display
 * names. It also turns a script into a walker over frame slots: the constructor converts each
 * step's seconds into a whole number of slots at the given rate. Next then hands out conditions
 * slot by slot and wraps to the first step after the last.
 */
#include "scenario.h"

#include <algorithm>
#include <cmath>

// The table is a function-local static, built once on first call and kept for the rest of the run,
// so pointers into it stay valid.
const std::vector<ScenarioInfo>& Scenarios() {
    // The monitor blanks heart rate and SpO2 on the 67th consecutive frame
    // with a motion or no-signal bit and shows them again 26 frames later (or
    // at the first clean frame). The motion runs are sized in frames so that
    // they trigger and release that hold at any frame rate.
    static const std::vector<ScenarioInfo> scenarios = {
        {"normal",
         "a clean pulse at --hr and --spo2 with natural variability; beat bit on every peak",
         {{Condition::Normal, 10.0}}},
        {"motion",
         "3 s clean, 1.5 s motion (hold after 66 frames, released 26 frames later while still "
         "moving), 2 s clean, 0.8 s motion (held, then released by the first clean frame), 2 s "
         "clean",
         {{Condition::Normal, 3.0},
          {Condition::Motion, 1.5, 120},
          {Condition::Normal, 2.0},
          {Condition::Motion, 0.8, 80},
          {Condition::Normal, 2.0}}},
        {"no-finger",
         "5 s sensor without finger (status \"No Finger\", figures \"---\"), then 3 s clean",
         {{Condition::NoFinger, 5.0}, {Condition::Normal, 3.0}}},
        {"no-sensor",
         "5 s sensor unplugged (status \"No Sensor\", figures \"---\"), then 3 s clean",
         {{Condition::NoSensor, 5.0}, {Condition::Normal, 3.0}}},
        {"no-signal",
         "5 s finger on but no pulse found (status \"No Signal\", flat wave, held figures), "
         "then 3 s clean",
         {{Condition::NoSignal, 5.0}, {Condition::Normal, 3.0}}},
        {"out-of-range",
         "1 s each: heart rate 501 and SpO2 151 (\"---\"), the limits 500 and 150 (shown), "
         "nibbles above 9 that weigh in range (00 9A = 100, 00 9F = 105, signal 0C = 12), "
         "nibbles above 9 that weigh out of range (0A 00 = 1000, 00 FA = 160)",
         {{Condition::OverLimits, 1.0},
          {Condition::AtLimits, 1.0},
          {Condition::NibblesShown, 1.0},
          {Condition::NibblesHidden, 1.0}}},
        {"noisy-line",
         "a clean pulse over a bad line: lost start and end bytes, stray 0xFA and 0xFB, "
         "garbage, cut and padded frames; damage only ever makes frames drop",
         {{Condition::Normal, 10.0}},
         true},
        {"dropout",
         "4 s clean, then 2 s of silence with the port open (the monitor shows \"Err\")",
         {{Condition::Normal, 4.0}, {Condition::Silence, 2.0}}},
        {"unplug",
         "4 s clean, then the pseudo-terminal closes for 2 s and comes back as a new device "
         "under the same port name (with --stdout: 2 s of silence)",
         {{Condition::Normal, 4.0}, {Condition::Unplugged, 2.0}}},
    };
    return scenarios;
}

// Exact, case-sensitive match on the name; gives nullptr when no scenario has it.
const ScenarioInfo* FindScenario(std::string_view name) {
    for (const ScenarioInfo& s : Scenarios()) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// The return after the switch covers a value outside the enumerators, which a cast can produce.
std::string_view ConditionName(Condition c) {
    switch (c) {
        case Condition::Normal: return "normal";
        case Condition::Motion: return "motion";
        case Condition::NoFinger: return "no finger";
        case Condition::NoSensor: return "no sensor";
        case Condition::NoSignal: return "no signal";
        case Condition::OverLimits: return "over limits";
        case Condition::AtLimits: return "at limits";
        case Condition::NibblesShown: return "nibbles shown";
        case Condition::NibblesHidden: return "nibbles hidden";
        case Condition::Silence: return "silence";
        case Condition::Unplugged: return "unplugged";
    }
    return "?";
}

// Each step gets round(seconds × slotRate) slots, raised to its minFrames and to at least one, so
// no step vanishes at a low rate.
CScript::CScript(const ScenarioInfo& scenario, double slotRate) {
    for (const ScriptStep& step : scenario.script) {
        // The 1.5 s motion step gives 150 slots at 100 slots per second, but at 50 its 75 are
        // raised to 120, so the 66-frame hold still triggers.
        const auto slots = std::max<uint64_t>(
            {static_cast<uint64_t>(std::llround(step.seconds * slotRate)), step.minFrames, 1});
        m_stepSlots.push_back(slots);
        m_conditions.push_back(step.condition);
        // Because minimums can raise steps, one pass can be longer than the script's seconds times
        // the rate.
        m_loopSlots += slots;
    }
}

// The condition is read before advancing. m_inStep counts slots already given in the current step;
// when it reaches the step's count, it resets and the step index moves on modulo the number of
// steps.
Condition CScript::Next() {
    const Condition c = m_conditions[m_step];
    if (++m_inStep >= m_stepSlots[m_step]) {
        m_inStep = 0;
        m_step = (m_step + 1) % m_stepSlots.size();
    }
    return c;
}

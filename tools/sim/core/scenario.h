#pragma once
// Scenarios: short scripts of what the module does, played in a loop. Each
// step holds one condition for a stretch of time; a step that must span a
// number of frames whatever the frame rate (the monitor's hold logic counts
// frames, not seconds) also names that minimum.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Condition : uint8_t {
    Normal,          // finger on, clean pulse, beat bits
    Motion,          // finger moving: motion bit, the wave swings wildly
    NoFinger,        // sensor present, no finger
    NoSensor,        // sensor unplugged from the module
    NoSignal,        // finger on, pulse lost: no-signal bit, flat wave
    OverLimits,      // heart rate 501, SpO2 151: the monitor shows "---"
    AtLimits,        // heart rate 500, SpO2 150: still shown
    NibblesShown,    // nibbles above 9 whose weighted values are in range
    NibblesHidden,   // nibbles above 9 whose weighted values are out of range
    Silence,         // the module sends nothing; the port stays open
    Unplugged,       // the port itself goes away
};

struct ScriptStep {
    Condition condition;
    double seconds;
    uint32_t minFrames = 0;
};

struct ScenarioInfo {
    std::string_view name;
    std::string_view summary;  // one line for --list-scenarios
    std::vector<ScriptStep> script;
    bool noisyLine = false;    // damage the line between module and monitor
};

const std::vector<ScenarioInfo>& Scenarios();
const ScenarioInfo* FindScenario(std::string_view name);
std::string_view ConditionName(Condition c);

// Walks a scenario's script frame slot by frame slot, looping.
class CScript {
public:
    CScript(const ScenarioInfo& scenario, double slotRate);

    // The condition of the next slot, then advances.
    Condition Next();

    // Slots in one pass of the script at this slot rate.
    uint64_t LoopSlots() const { return m_loopSlots; }

private:
    std::vector<uint64_t> m_stepSlots;
    std::vector<Condition> m_conditions;
    uint64_t m_loopSlots = 0;
    size_t m_step = 0;
    uint64_t m_inStep = 0;
};

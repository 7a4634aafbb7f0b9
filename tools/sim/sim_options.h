#pragma once
// The command line of oxidesk-sim. Bad usage exits with kExitUsage
// (command_line.h), as in every OXIDESK program.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include "module_response.h"
#include "scenario.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntime = 1;

struct SimOptions {
    enum class Action { Run, Help, Version, ListScenarios };
    Action action = Action::Run;

    uint8_t port = 1;
    const ScenarioInfo* scenario = nullptr;
    uint32_t heartRate = 72;
    uint32_t spo2 = 98;
    uint32_t signal = 7;
    uint32_t gain = 3;
    std::optional<double> rate;  // frames per second, when given
    bool lineRate = false;
    uint64_t seed = 1;
    std::optional<uint64_t> frames;
    std::optional<double> seconds;
    std::string replayPath;
    bool loop = false;
    bool toStdout = false;
    bool quiet = false;
    std::vector<SetPoint> sequence;  // --sequence: the plateaus, in order
    std::string sequencePath;
    ReadingError error;

    std::string helpText;  // filled for Action::Help
};

// Parses argv. On bad usage returns false with a one-line message.
bool ParseSimOptions(const QStringList& args, SimOptions& options, std::string& error);

// Text of --list-scenarios.
std::string ScenarioListText();

#pragma once
// oxidesk-decode's command line: its options (and the expectation options
// it shares with oxidesk-report), with the rules about their values.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "judge_options.h"
#include "reference_options.h"
#include "session/line_format.h"
#include "station_options.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitIo = 1;

// --device opens a path, not a numbered port; the link names it COM0.
inline constexpr uint8_t kNoPortNumber = 0;

// What the command line asked for.
struct DecodeOptions {
    JudgeOptions judge;
    StationOptions station;
    ReferenceOptions reference;
    enum class Source { Stream, Port, Device, ListPorts };
    Source source = Source::Stream;
    QString file = QStringLiteral("-");
    uint8_t port = kNoPortNumber;
    std::string device;
    bool statsOnly = false;
    std::string rawOut;
    session::StreamFormat format = session::StreamFormat::JsonLines;
    uint64_t count = 0;    // 0: no frame limit
    double seconds = 0.0;  // 0: no time limit
};

// Fills options from the program's command line. Returns an exit code when
// the run ends here (help, version, bad usage), nothing when it goes on.
std::optional<int> ParseDecodeOptions(DecodeOptions& options);

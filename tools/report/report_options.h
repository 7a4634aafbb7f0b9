#pragma once
// oxidesk-report's command line: its options (and the expectation options
// it shares with oxidesk-decode), with the rules about their values.
#include <QSize>
#include <QString>
#include <QStringList>
#include <optional>

#include "judge_options.h"
#include "station_options.h"
#include "reference_options.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitIo = 1;

struct ReportOptions {
    QString file = QStringLiteral("-");
    bool raw = false;
    QString png;
    QString svg;
    QSize size{1200, 860};
    StationOptions station;  // --dut and the rest: the run stored as a record
    ReferenceOptions reference;
};

// Fills options and judge from args. Returns an exit code when the run ends
// here (help, version, bad usage), nothing when it goes on.
std::optional<int> ParseReportOptions(const QStringList& args, ReportOptions& options,
                                      JudgeOptions& judge);

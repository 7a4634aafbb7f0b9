#pragma once
// One report: the input read once, front to back, through the session
// reader; its summary table on standard output, the picture when asked for,
// the verdict and JUnit XML when judging. Errors go to standard error.
// Returns the program's exit code. Needs the application object (a
// QApplication when drawing).
#include "report_options.h"

int RunReport(const ReportOptions& options, const JudgeOptions& judge);

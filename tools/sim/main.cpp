// oxidesk-sim: the pulse-oximetry module on a pseudo-terminal (or on
// standard output), playing a scenario or replaying a capture.
#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "sim_options.h"
#include "sim_run.h"
#include "standard_streams.h"
#include "version.h"

int main(int argc, char** argv) {
    // A closed standard stream would hand its number to the pseudo-terminal
    // or a capture, and --stdout would write into it.
    HoldClosedStandardStreams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("oxidesk-sim");

    SimOptions options;
    std::string error;
    if (!ParseSimOptions(QCoreApplication::arguments(), options, error))
        return CommandLine::UsageError("oxidesk-sim", QString::fromStdString(error));
    switch (options.action) {
        case SimOptions::Action::Help:
            std::fputs(options.helpText.c_str(), stdout);
            return kExitOk;
        case SimOptions::Action::Version:
            std::fputs(VersionText("oxidesk-sim").c_str(), stdout);
            return kExitOk;
        case SimOptions::Action::ListScenarios:
            std::fputs(ScenarioListText().c_str(), stdout);
            return kExitOk;
        case SimOptions::Action::Run:
            break;
    }
    return RunSimulator(options);
}

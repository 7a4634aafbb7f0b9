#pragma once
// One run of the simulator as its options describe it: the scenario or the
// capture, paced or not, into the pseudo-terminal (registered in the port
// directory) or standard output, until its end or a stop signal (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, installed here). Notes go to standard error unless
// quiet. Returns the program's exit code.
#include "sim_options.h"

int RunSimulator(const SimOptions& options);

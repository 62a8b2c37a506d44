// chipsim --replay: a recorded run played again against a loader, with the report and verdict.
#pragma once

#include "command_line.h"

// Returns chipsim's exit status: 0 the same run (up to the recording's end, for a recording without
// the run's end), 1 diverged, 2 a trace or image that cannot be used.
int ReplayTrace(const CommandLine& line);

// The loader that chipsim runs: started with the terminal's path in its command line, watched
// until it ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "replay/player.h"

// Starts `program` with `port` in place of its argument `portIndex`. Returns its pid, or -1 after
// a message on standard error.
pid_t StartProgram(std::vector<std::string> program, std::size_t portIndex, const std::string& port);

// True once the child has ended (it is not reaped).
bool ChildGone(pid_t pid);

// Waits up to `allowedMs` for the child to end, then ends it with SIGTERM, and SIGKILL if that is
// not enough (*endedItself says whether it had to, when not null); reaps it and returns how it
// ended. `cpuNs`, when not null, gets the processor time (user and system) the whole process
// took, from start to end.
replay::LoaderExit ReapProgram(pid_t pid, int allowedMs, bool* endedItself = nullptr, long long* cpuNs = nullptr);

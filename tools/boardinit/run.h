// Runs the loader on the board and relays what it prints to the console, line by line, while
// the usb-serial latency timer is sampled whenever the loader holds the port open.
#pragma once

#include <string>
#include <vector>

namespace boardinit {

struct RunResult {
  bool started = false;
  bool exited = false;   // exited normally (status) rather than by a signal
  int status = 0;        // exit status, or the signal number
  bool killed = false;   // ended by the time limit
  unsigned long long ms = 0;
  // Latency timer values (-1: could not be read), in order: every one read while the loader
  // held the port open, and those read while it was inside the transfer (after its first
  // progress line, before its outcome line), well clear of its opening and its last close.
  std::vector<int> latencyWhileOpen;
  std::vector<int> latencyInTransfer;
};

// Starts `program` with `args` (args[0] is its name), stdout on a pseudo-terminal (a pipe when
// there is none) and stderr on a pipe, and relays
// every line as "out| ..." or "err| ..." (a carriage return ends a line too). The port
// `device` and the sysfs file `latencyPath` (may be empty) are watched while it runs; after
// `limitMs` it is ended with SIGTERM, then SIGKILL.
RunResult RunLoader(const std::string& program, const std::vector<std::string>& args, const std::string& device,
                    const std::string& latencyPath, int limitMs);

}  // namespace boardinit

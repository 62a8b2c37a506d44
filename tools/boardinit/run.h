// Runs the loaders on the board, one per port and all at once, and relays what they print to
// the console, line by line, while the usb-serial latency timer is sampled whenever a loader
// holds its port open. With several loaders it also watches that each stays on its own port.
#pragma once

#include <string>
#include <vector>

namespace boardinit {

struct LoaderRun {
  std::string label;              // empty for a lone loader; prefixes its lines otherwise
  std::vector<std::string> args;  // args[0] is the program's name
  std::string device;             // the port it is given
  std::string latencyPath;        // the port's latency_timer in sysfs (may be empty)
};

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
  // While the loaders ran: how often anyone opened this loader's port (inotify), and in how
  // many samples this loader held its own port and another loader held it.
  int opens = 0;
  int heldByOwn = 0;
  int heldByOther = 0;
};

// Starts `program` once for each run, stdout on a pseudo-terminal (a pipe when there is none)
// and stderr on a pipe, and relays every line as "out| ..." or "err| ..." ("LABEL out| ..."
// with a label; a carriage return ends a line too). After `limitMs` the loaders still running
// are ended with SIGTERM, then SIGKILL. One result per run, in order.
std::vector<RunResult> RunLoaders(const std::string& program, const std::vector<LoaderRun>& runs, int limitMs);

}  // namespace boardinit

// What the replay tests share: a download against the chip emulator recorded with the wire trace,
// and a recorded run played again against tarnstep.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "chipsim/replay.h"
#include "chipsim/session.h"
#include "support/child_process.h"

namespace replay_test {

inline bool Gone(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

struct Recorded {
  std::string port;
  ProgramResult program;
  chipsim::Report chip;
};

// tarnstep with `args` after the port, against a chip with `options`, traced into `tracePath`.
inline Recorded Record(const chipsim::Options& options, const std::string& tracePath,
                       const std::vector<std::string>& args) {
  Recorded run;
  chipsim::Session chip(options);
  run.port = chip.Open();
  EXPECT_FALSE(run.port.empty()) << chip.error();
  std::vector<std::string> command = {TARNSTEP_BIN, run.port};
  command.insert(command.end(), args.begin(), args.end());
  ChildProcess child;
  setenv("TARNSTEP_TRACE", tracePath.c_str(), 1);  // the child takes it along
  const bool started = child.Start(command);
  unsetenv("TARNSTEP_TRACE");
  EXPECT_TRUE(started);
  const pid_t pid = child.pid();
  run.chip = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Gone(pid); });
  run.program = child.Wait(40000);
  return run;
}

struct Replayed {
  std::string port;
  ProgramResult program;
  chipsim::ReplayResult result;
};

// The trace at `tracePath` played against tarnstep with `args` after the port; the data checked
// against `image` when it is not null. `verifyLineSpeed` as in chipsim::ReplayOptions.
inline Replayed Replay(const std::string& tracePath, const std::vector<std::string>& args,
                       const std::vector<std::uint8_t>* image, bool verifyLineSpeed) {
  Replayed run;
  chipsim::Trace trace;
  chipsim::Plan plan;
  std::string error;
  EXPECT_TRUE(chipsim::ReadTrace(tracePath, &trace, &error)) << error;
  EXPECT_TRUE(chipsim::BuildPlan(trace, image, &plan, &error)) << error;
  if (plan.items.empty()) return run;
  chipsim::ReplayOptions options;
  options.verifyLineSpeed = verifyLineSpeed;
  chipsim::Replay replay(plan, options);
  run.port = replay.Open();
  EXPECT_FALSE(run.port.empty()) << replay.error();
  std::vector<std::string> command = {TARNSTEP_BIN, run.port};
  command.insert(command.end(), args.begin(), args.end());
  ChildProcess child;
  EXPECT_TRUE(child.Start(command));
  const pid_t pid = child.pid();
  replay.SetLoaderPid(pid);
  run.result = replay.Run(chipsim::MonotonicMs() + 90000, [pid] { return Gone(pid); });
  if (run.result.diverged && !Gone(pid)) kill(pid, SIGTERM);  // nothing more to see
  run.program = child.Wait(40000);
  chipsim::LoaderExit exit;
  exit.exited = run.program.exitStatus >= 0;
  exit.status = exit.exited ? run.program.exitStatus : run.program.termSignal;
  chipsim::CheckEnd(plan, exit, &run.result);
  return run;
}

// tarnstep's output with what differs between two runs of the same download taken out: the
// terminal's path and the elapsed time.
inline std::string Comparable(const std::string& out, const std::string& port) {
  std::string text = out;
  for (std::size_t at; !port.empty() && (at = text.find(port)) != std::string::npos;) text.replace(at, port.size(), "PORT");
  return std::regex_replace(text, std::regex("time:[0-9]+"), "time:T");
}

}  // namespace replay_test

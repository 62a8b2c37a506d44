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

#include "chipsim/session.h"
#include "replay/player.h"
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
  replay::ReplayResult result;
};

// The trace at `tracePath` played against tarnstep with `args` after the port; the data checked
// against `image` when it is not null. `verifyLineSpeed` as in replay::ReplayOptions.
inline Replayed Replay(const std::string& tracePath, const std::vector<std::string>& args,
                       const std::vector<std::uint8_t>* image, bool verifyLineSpeed) {
  Replayed run;
  replay::Trace trace;
  replay::Plan plan;
  std::string error;
  EXPECT_TRUE(replay::ReadTrace(tracePath, &trace, &error)) << error;
  if (!replay::BuildPlan(trace, image, &plan, &error)) {
    ADD_FAILURE() << error;
    return run;
  }
  replay::ReplayOptions options;
  options.verifyLineSpeed = verifyLineSpeed;
  replay::Player player(plan, options);
  run.port = player.Open();
  EXPECT_FALSE(run.port.empty()) << player.error();
  std::vector<std::string> command = {TARNSTEP_BIN, run.port};
  command.insert(command.end(), args.begin(), args.end());
  ChildProcess child;
  EXPECT_TRUE(child.Start(command));
  const pid_t pid = child.pid();
  player.SetLoaderPid(pid);
  run.result = player.Run(chipsim::MonotonicMs() + 90000, [pid] { return Gone(pid); });
  // Nothing more to see after a difference, or where the recording ends.
  if ((run.result.diverged || run.result.recordingEndsAt > 0) && !Gone(pid)) kill(pid, SIGTERM);
  run.program = child.Wait(40000);
  replay::LoaderExit exit;
  exit.exited = run.program.exitStatus >= 0;
  exit.status = exit.exited ? run.program.exitStatus : run.program.termSignal;
  replay::CheckEnd(plan, exit, &run.result);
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

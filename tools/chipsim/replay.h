// A recorded run played again: the chip's side of a trace on a pseudo-terminal, against a loader,
// with the loader's answers checked against the recording.
//
//   chipsim::Replay replay(plan, options);
//   std::string port = replay.Open();              // hand `port` to the loader
//   replay.SetLoaderPid(pid);
//   chipsim::ReplayResult result = replay.Run(deadlineMs, [&] { return loaderGone(); });
//   chipsim::CheckEnd(plan, howTheLoaderEnded, &result);
//   result.Verdict();                              // "same run" or "diverged at event N"
//
// Run follows the plan (replay_plan.h) item by item: it waits for each of the loader's opens and
// reopens (raw, flow control, and the rate where it can be read back) and for each of its writes,
// comparing the bytes; writes the chip's bytes when they are due; closes the line where it was
// lost and sends the signal that ended the run. The first difference ends the replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

#include "chipsim/line.h"
#include "chipsim/options.h"
#include "chipsim/replay_plan.h"
#include "chipsim/report.h"

namespace chipsim {

struct ReplayOptions {
  // Compare the line's speed with the recorded rates; off where it cannot be read back
  // (qemu-user above 460800).
  bool verifyLineSpeed = true;
};

// How the loader ended: with an exit status, or killed by a signal.
struct LoaderExit {
  bool exited = true;
  int status = 0;  // the exit status, or the signal
};

struct ReplayResult {
  bool diverged = false;
  int event = 0;         // the trace event of the first difference (its line number)
  std::string stamp;     // its recorded time in ms, as the trace writes it
  std::string what;      // the event as the trace has it
  std::string expected;  // what the recording leads to expect there ...
  std::string got;       // ... and what came instead
  bool loaderEnded = false;  // the loader had ended there (CheckEnd says how)
  std::size_t chipWrites = 0;
  std::size_t loaderWrites = 0;
  std::vector<std::string> notes;

  // "same run", or "diverged at event N".
  std::string Verdict() const;
  // Where and what the first difference is, for the report.
  std::string Difference() const;
};

class Replay {
 public:
  Replay(const Plan& plan, const ReplayOptions& options);
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Opens the pseudo-terminal; returns the slave's path, or an empty string (see error()).
  std::string Open();
  const std::string& error() const { return error_; }
  // The loader's process, for a signal that ended the recorded run.
  void SetLoaderPid(int pid) { pid_ = pid; }

  // Plays the plan until its end, the first difference, `deadlineMs` (on MonotonicMs) or the
  // loader's end (`gone`, polled every few milliseconds) before the plan's end.
  ReplayResult Run(std::uint64_t deadlineMs, const std::function<bool()>& gone);

 private:
  bool Opened(const PlanItem& item);
  std::size_t SendFrom(std::size_t index);
  bool Expected(std::size_t index);
  bool Ended(const PlanItem& item);
  // Waits until `item` is due; false (with the difference noted) when the loader ended first or
  // time ran out.
  bool WaitDue(const PlanItem& item);
  // Reads what the loader wrote until `untilMs` into the queue.
  void Pump(std::uint64_t untilMs);
  std::int64_t DueNs(std::int64_t us) const;
  std::int64_t LimitNs(const PlanItem& item) const;
  bool Gone() const { return (*gone_) && (*gone_)(); }
  bool Diverge(const PlanItem& item, const std::string& expected, const std::string& got);
  bool Anchor(const PlanItem& item);

  const Plan& plan_;
  Options options_;
  Line line_;
  Report report_;
  std::string error_;
  int pid_ = 0;
  const std::function<bool()>* gone_ = nullptr;
  std::function<bool()> noStop_;
  std::deque<std::uint8_t> fromLoader_;
  termios settings_{};           // the line's settings at the loader's last open seen
  std::int64_t anchorUs_ = 0;    // the recorded time of the loader's last action the chip saw ...
  std::int64_t anchorNs_ = 0;    // ... and when the chip saw it (MonotonicNs)
  bool closed_ = false;
  ReplayResult result_;
};

// Compares how the loader ended with the end of the recorded run, and completes a difference
// that Run found when the loader had ended.
void CheckEnd(const Plan& plan, const LoaderExit& end, ReplayResult* result);

}  // namespace chipsim

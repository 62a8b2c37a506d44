// A recorded run played again: the chip's side of a trace on a pseudo-terminal, against a loader,
// with the loader's answers checked against the recording.
//
//   replay::Player player(plan, options);
//   std::string port = player.Open();              // hand `port` to the loader
//   player.SetLoaderPid(pid);
//   replay::ReplayResult result = player.Run(deadlineMs, [&] { return loaderGone(); });
//   replay::CheckEnd(plan, howTheLoaderEnded, &result);
//   result.Verdict();                              // "same run", "diverged at event N", or "same
//                                                  // run up to event N, where the recording ends"
//
// Run follows the plan (replay_plan.h) item by item: it waits for each of the loader's opens and
// reopens (raw, flow control, and the rate where it can be read back) and for each of its writes,
// comparing the bytes; writes the chip's bytes when they are due; closes the line where it was
// lost and sends the signal that ended the run. The first difference ends the replay, and so does
// the end of a recording without its run's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <termios.h>
#include <vector>

#include "ptyline/pty_line.h"
#include "replay/plan.h"

namespace replay {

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
  int recordingEndsAt = 0;   // the recording ends at this event, without the run's end (0: it has it)
  std::size_t chipWrites = 0;
  std::size_t loaderWrites = 0;
  std::vector<std::string> notes;

  // "same run", "diverged at event N" or "same run up to event N, where the recording ends".
  std::string Verdict() const;
  // Where and what the first difference is, for the report.
  std::string Difference() const;
};

class Player {
 public:
  Player(const Plan& plan, const ReplayOptions& options);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens the pseudo-terminal; returns the slave's path, or an empty string (see error()).
  std::string Open();
  const std::string& error() const { return error_; }
  // The loader's process, for a signal that ended the recorded run.
  void SetLoaderPid(int pid) { pid_ = pid; }

  // Plays the plan until its end, the first difference, `deadlineMs` (on ptyline::MonotonicMs) or
  // the loader's end (`gone`, polled every few milliseconds) before the plan's end.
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
  // The replay's time ran out, or the chip closed the line.
  bool Stopped() const { return closed_ || ptyline::MonotonicMs() >= deadlineMs_; }
  bool TimeUp() const { return ptyline::MonotonicMs() >= deadlineMs_; }
  bool Diverge(const PlanItem& item, const std::string& expected, const std::string& got);
  bool Anchor(const PlanItem& item);

  const Plan& plan_;
  ReplayOptions options_;
  ptyline::PtyLine line_;
  std::vector<std::string> lineErrors_;
  std::string error_;
  int pid_ = 0;
  std::uint64_t deadlineMs_ = 0;
  const std::function<bool()>* gone_ = nullptr;
  std::deque<std::uint8_t> fromLoader_;
  termios settings_{};           // the line's settings at the loader's last open seen
  std::int64_t anchorUs_ = 0;    // the recorded time of the loader's last action the chip saw ...
  std::int64_t anchorNs_ = 0;    // ... and when the chip saw it (ptyline::MonotonicNs)
  bool closed_ = false;
  ReplayResult result_;
};

// Compares how the loader ended with the end of the recorded run, and completes a difference
// that Run found when the loader had ended.
void CheckEnd(const Plan& plan, const LoaderExit& end, ReplayResult* result);

}  // namespace replay

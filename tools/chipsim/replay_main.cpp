#include "replay_main.h"

#include <cstdio>
#include <string>
#include <vector>

#include "chipsim/image.h"
#include "program.h"
#include "replay/player.h"

namespace {

// How long the loader has to end once the replay is over, when it diverged or the recording ended
// without the run's end.
constexpr int kLoaderEndMs = 2000;
constexpr std::uint64_t kSlackMs = 60000;  // beyond the recorded run's length

// The loader's arguments after the port, as the trace and as this command line give them.
std::string ArgumentsAfterPort(const std::vector<std::string>& args, std::size_t portIndex) {
  std::string text;
  for (std::size_t i = portIndex + 1; i < args.size(); ++i) text += (text.empty() ? "" : " ") + args[i];
  return text;
}

}  // namespace

int ReplayTrace(const CommandLine& line) {
  replay::Trace trace;
  std::string error;
  if (!replay::ReadTrace(line.replayPath, &trace, &error)) {
    std::fprintf(stderr, "chipsim: %s\n", error.c_str());
    return 2;
  }
  std::vector<std::uint8_t> image;
  if (!line.imagePath.empty() && !chipsim::ReadFile(line.imagePath, &image)) {
    std::fprintf(stderr, "chipsim: cannot read the image %s\n", line.imagePath.c_str());
    return 2;
  }
  replay::Plan plan;
  if (!replay::BuildPlan(trace, line.imagePath.empty() ? nullptr : &image, &plan, &error)) {
    std::fprintf(stderr, "chipsim: %s\n", error.c_str());
    return 2;
  }
  replay::ReplayOptions options;
  options.verifyLineSpeed = line.options.verifyLineSpeed;
  replay::Player player(plan, options);
  const std::string port = player.Open();
  if (port.empty()) {
    std::fprintf(stderr, "chipsim: %s\n", player.error().c_str());
    return 1;
  }
  const pid_t pid = StartProgram(line.program, line.portIndex, port);
  if (pid < 0) return 1;
  player.SetLoaderPid(pid);
  const std::uint64_t lengthMs = trace.events.empty() ? 0 : static_cast<std::uint64_t>(trace.events.back().us / 1000);
  const std::uint64_t deadline =
      ptyline::MonotonicMs() +
      (line.timeoutS > 0 ? 1000ull * static_cast<std::uint64_t>(line.timeoutS) : lengthMs + kSlackMs);
  replay::ReplayResult result = player.Run(deadline, [pid] { return ChildGone(pid); });
  // After a difference the loader waits for a chip that says no more, and so it does where the
  // recording ends without the run's end: it is ended.
  const bool cutShort = result.recordingEndsAt > 0;
  bool ended = false;
  const replay::LoaderExit exit = ReapProgram(pid, result.diverged || cutShort ? kLoaderEndMs : 0, &ended);
  replay::CheckEnd(plan, exit, &result);

  std::fflush(stdout);
  std::printf("chipsim: replay of %s: %zu events; %zu chip writes played, %zu loader writes checked",
              line.replayPath.c_str(), trace.events.size(), result.chipWrites, result.loaderWrites);
  if (line.imagePath.empty()) {
    std::printf(" (data: count and first 16 bytes; no image)\n");
  } else {
    std::printf(" (%zu data bytes against %s)\n", plan.imageBytesChecked, line.imagePath.c_str());
  }
  const std::size_t recordedPort = 1;
  if (trace.argv.size() > recordedPort &&
      ArgumentsAfterPort(trace.argv, recordedPort) != ArgumentsAfterPort(line.program, line.portIndex)) {
    std::printf("chipsim: note: the recorded run's arguments were: %s\n",
                ArgumentsAfterPort(trace.argv, recordedPort).c_str());
  }
  for (const std::string& note : result.notes) std::printf("chipsim: note: %s\n", note.c_str());
  if (result.diverged) std::printf("chipsim: first difference at %s\n", result.Difference().c_str());
  if (exit.exited) {
    std::printf("chipsim: tarnstep exited with status %d\n", exit.status);
  } else if (ended) {
    std::printf("chipsim: tarnstep ended by signal %d\n", exit.status);
  } else {
    std::printf("chipsim: tarnstep still ran %s; ended it\n",
                result.diverged ? "after the difference" : "where the recording ends");
  }
  std::printf("chipsim: verdict %s\n", result.Verdict().c_str());
  return result.diverged ? 1 : 0;
}

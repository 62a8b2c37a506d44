// chipsim: plays a chip's boot loader on a pseudo-terminal so that the loader can be tried
// without hardware, and builds firmware images to try it with.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "chipsim/image.h"
#include "chipsim/session.h"
#include "command_line.h"
#include "program.h"
#include "replay_main.h"
#include "verdict.h"

namespace {

// How long the loader has to end once the chip's run is over: it still runs its CTS watch after
// the last request. After an unplug it must notice the lost port and end within 5 s.
constexpr int kLoaderEndMs = 10000;
constexpr int kLoaderEndAfterUnplugMs = 6000;
constexpr int kUnplugLimitMs = 5000;

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

// Starts `command` with /bin/sh -c and does not wait for it: it runs as a grandchild, which
// the system reaps.
void RunDetached(const std::string& command) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

int MakeImage(const CommandLine& line) {
  std::vector<std::uint8_t> image;
  std::string error;
  if (!chipsim::MakeImage(static_cast<std::size_t>(line.size), line.options.seed, &image, &error)) {
    std::fprintf(stderr, "chipsim: %s\n", error.c_str());
    return 2;
  }
  if (!chipsim::WriteFile(line.makeImage, image)) {
    std::fprintf(stderr, "chipsim: cannot write %s: %s\n", line.makeImage.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

int ByHand(chipsim::Session& chip, const CommandLine& line, const std::string& port) {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  const chipsim::Options& options = line.options;
  std::printf("chipsim: chip waiting on %s (%s requests, %d baud); try\n  tarnstep %s %d 0 IMAGE\n", port.c_str(),
              options.protocol == chipsim::Protocol::kLengthRequest ? "length" : "offset", options.firstRate,
              port.c_str(), options.firstRate);
  std::fflush(stdout);
  const std::uint64_t deadline =
      chipsim::MonotonicMs() + 1000ull * static_cast<std::uint64_t>(line.timeoutS > 0 ? line.timeoutS : 600);
  const chipsim::Report report = chip.Run(deadline, [] { return interrupted != 0; });
  return Conclude(PrintReport(report, line.imagePath), LoaderEnd{});
}

int WithProgram(chipsim::Session& chip, CommandLine& line, const std::string& port) {
  const pid_t pid = StartProgram(line.program, line.portIndex, port);
  if (pid < 0) return 1;
  chip.SetLoaderPid(pid);
  const std::uint64_t deadline =
      chipsim::MonotonicMs() + 1000ull * static_cast<std::uint64_t>(line.timeoutS > 0 ? line.timeoutS : 120);
  const chipsim::Report report = chip.Run(deadline, [pid] { return ChildGone(pid); });
  // A loader left waiting by a chip that gave up, or that missed the unplug, is ended.
  const int allowedMs = report.unplugged ? kLoaderEndAfterUnplugMs : kLoaderEndMs;
  for (int waited = 0; waited < allowedMs && !ChildGone(pid); waited += 10) usleep(10000);
  const std::uint64_t endedMs = chipsim::MonotonicMs();
  const bool ended = ChildGone(pid);
  long long cpuNs = 0;
  const replay::LoaderExit exit = ReapProgram(pid, 0, nullptr, &cpuNs);
  std::fflush(stdout);
  const Seen seen = PrintReport(report, line.imagePath);
  std::printf("chipsim: loader process cpu_ms=%.3f\n", static_cast<double>(cpuNs) / 1e6);
  if (report.unplugged) {
    const auto afterMs = static_cast<long long>(endedMs - report.unpluggedMs);
    if (ended) {
      std::printf("chipsim: tarnstep ended %lld ms after the unplug%s\n", afterMs,
                  afterMs > kUnplugLimitMs ? " (more than 5 s)" : "");
    } else {
      std::printf("chipsim: tarnstep still ran %lld ms after the unplug; ended it\n", afterMs);
    }
  }
  LoaderEnd loader;
  loader.known = true;
  loader.exited = exit.exited;
  loader.status = exit.status;
  if (loader.exited) {
    std::printf("chipsim: tarnstep exited with status %d\n", loader.status);
  } else {
    std::printf("chipsim: tarnstep ended by signal %d\n", loader.status);
  }
  return Conclude(seen, loader);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  const int parsed = ParseCommandLine(argc, argv, &line);
  if (parsed >= 0) return parsed;
  if (!line.makeImage.empty()) return MakeImage(line);
  if (!line.replayPath.empty()) return ReplayTrace(line);

  struct stat image {};
  if (!line.imagePath.empty() && stat(line.imagePath.c_str(), &image) == 0) {
    line.options.imageSize = static_cast<std::size_t>(image.st_size);
  }
  if (!line.onTransfer.empty()) {
    line.options.atHalfImage = [command = line.onTransfer](std::size_t in) {
      std::printf("chipsim: %zu image bytes in: running %s\n", in, command.c_str());
      RunDetached(command);
    };
  }
  chipsim::Session chip(line.options);
  const std::string port = chip.Open();
  if (port.empty()) {
    std::fprintf(stderr, "chipsim: %s\n", chip.error().c_str());
    return 1;
  }
  return line.program.empty() ? ByHand(chip, line, port) : WithProgram(chip, line, port);
}

// chipsim: plays a chip's boot loader on a pseudo-terminal so that the loader can be tried
// without hardware, and builds firmware images to try it with.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "chipsim/image.h"
#include "chipsim/session.h"

namespace {

const char kHelp[] =
    "chipsim - a chip's boot loader on a pseudo-terminal, for trying tarnstep without hardware\n"
    "\n"
    "Usage:\n"
    "  chipsim [options] -- TARNSTEP [ARGS...]\n"
    "      Runs TARNSTEP against the emulated chip. The terminal's path is passed as its first\n"
    "      argument, or in place of an argument that is exactly {} (e.g. after an emulator such\n"
    "      as qemu-aarch64). Its BaudRate, FileName and Second BaudRate arguments are the\n"
    "      defaults of --rate, --image and --second-rate. Prints tarnstep's output, then the\n"
    "      chip's verdict.\n"
    "  chipsim [options]\n"
    "      Prints the terminal's path and waits for one download by hand, e.g.\n"
    "      tarnstep /dev/pts/N 115200 0 image.bin\n"
    "  chipsim --make-image FILE --size N [--seed S]\n"
    "      Writes a firmware image of exactly N bytes (0, 16, or 32 and more): load blocks with\n"
    "      payloads of up to 4096 bytes and a last block of payload length 0.\n"
    "\n"
    "Options:\n"
    "  --protocol length|offset  the boot loader's protocol: length requests (header 0xA5)\n"
    "                            or offset requests (header 0xA7); default length\n"
    "  --rate N                  the chip talks once the loader has opened the line at N baud\n"
    "                            (default 115200; 0: at any speed)\n"
    "  --second-rate N           the rate the loader's switch command must name (default: none\n"
    "                            expected; a switch is still followed)\n"
    "  --image FILE              compare the received image with FILE\n"
    "  --no-speed-check          do not compare the line's speed with the rates (for loaders\n"
    "                            under qemu-user, which does not pass speeds above 460800)\n"
    "  --retry-ms N              repeat an unanswered request after N ms (default 250)\n"
    "  --max-request N           offset requests ask for at most N bytes (default 4096)\n"
    "  --sync-requests N         offset requests: ask for the boot block N times (default 1)\n"
    "  --announce                offset requests: announce chip 0x1234 version 1 first\n"
    "  --seed S                  seed of the image maker\n"
    "  --fault NAME[,NAME...]    make the chip misbehave (may be repeated); each fault once per\n"
    "                            download, where it first applies (see Faults below)\n"
    "  --pace                    move bytes no faster than a UART at the line's rate, 10 bit\n"
    "                            times a byte, in both directions: the first rate, after a\n"
    "                            switch the rate it named (default: the pseudo-terminal's speed)\n"
    "  --timeout-s N             give up after N seconds (default 120; by hand 600)\n"
    "  -h, --help                show this text\n"
    "\n"
    "After a completed download a stats line, for scripts:\n"
    "  chipsim: stats elapsed_ms=T chip_to_loader=N loader_to_chip=N requests=N loader_cpu_ms=T|-\n"
    "          rate=N paced=0|1\n"
    "  of the steady transfer: from the chip's first request after the image's first block header\n"
    "  (synchronisation and switch are over then) to the answer to its last request, on the\n"
    "  monotonic clock. Every byte in each direction, the request frames written (repeats\n"
    "  included) and the CPU time (user and system) tarnstep used meanwhile; rate is the line's\n"
    "  rate in that time.\n"
    "\n"
    "The last line is the verdict, for scripts:\n"
    "  chipsim: verdict OUTCOME tarnstep=STATUS completed=0|1 match=0|1|- bytes=N errors=N\n"
    "  OUTCOME: ok (complete, bytes match, tarnstep 0), failed (tarnstep reported a failure and\n"
    "  the chip did not complete), lost (tarnstep reported success but the chip did not get the\n"
    "  image, or the chip completed with other bytes), or error (anything else, e.g. complete\n"
    "  with errors seen by the chip); STATUS is tarnstep's exit status, or sig:N.\n"
    "\n"
    "Exit status: 0 for ok; 1 for failed or error; 3 for lost; 2 for a wrong command line.\n";

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

bool ParseNumber(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

int Usage(const char* text) {
  std::fprintf(stderr, "chipsim: %s (try --help)\n", text);
  return 2;
}

void PrintFaults() {
  std::fputs("\nFaults:\n", stdout);
  for (unsigned i = 0; i < static_cast<unsigned>(chipsim::Fault::kCount); ++i) {
    const auto fault = static_cast<chipsim::Fault>(i);
    std::printf("  %-20s %s\n", chipsim::FaultName(fault), chipsim::FaultHelp(fault));
  }
}

bool ChildGone(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

struct Seen {
  bool completed = false;
  int match = -1;  // -1: no image to compare with
  std::size_t bytes = 0;
  std::size_t errors = 0;
};

// Prints what the chip saw.
Seen Verdict(const chipsim::Report& report, const std::string& imagePath) {
  Seen seen;
  seen.completed = report.completed;
  seen.errors = report.errors.size();
  seen.bytes = report.assembled.size();
  std::printf("chipsim: download %s (%u requests, %u repeated)\n", report.completed ? "completed" : "not completed",
              report.requests, report.repeats);
  if (report.stats.valid) {
    const chipsim::TransferStats& stats = report.stats;
    char cpu[32] = "-";
    if (stats.loaderCpuNs >= 0) std::snprintf(cpu, sizeof cpu, "%.3f", stats.loaderCpuNs / 1e6);
    std::printf("chipsim: stats elapsed_ms=%.3f chip_to_loader=%llu loader_to_chip=%llu requests=%u loader_cpu_ms=%s "
                "rate=%d paced=%d\n",
                stats.elapsedNs / 1e6, static_cast<unsigned long long>(stats.chipToLoader),
                static_cast<unsigned long long>(stats.loaderToChip), stats.requests, cpu, stats.rate,
                stats.paced ? 1 : 0);
  }
  if (report.switchSeen) {
    std::printf("chipsim: switched to %d baud%s\n", report.switchRate,
                report.switchPayloadFlushed ? " (payload flushed by the loader's reopening)" : "");
  }
  if (!report.faults.empty()) {
    std::string names;
    for (const chipsim::AppliedFault& fault : report.faults) {
      names += std::string(names.empty() ? "" : ",") + chipsim::FaultName(fault.fault);
    }
    std::printf("chipsim: faults applied: %s\n", names.c_str());
  }
  if (report.restarts > 0) std::printf("chipsim: image restarted %u times\n", report.restarts);
  if (!imagePath.empty()) {
    std::vector<std::uint8_t> image;
    if (!chipsim::ReadFile(imagePath, &image)) {
      std::printf("chipsim: cannot read %s\n", imagePath.c_str());
      seen.match = 0;
    } else if (image == report.assembled) {
      std::printf("chipsim: image bytes matched (%zu bytes)\n", image.size());
      seen.match = 1;
    } else {
      std::size_t first = 0;
      while (first < image.size() && first < report.assembled.size() && image[first] == report.assembled[first]) {
        ++first;
      }
      std::printf("chipsim: image bytes differ: received %zu of %zu, first difference at offset %zu\n",
                  report.assembled.size(), image.size(), first);
      seen.match = 0;
    }
  }
  for (const std::string& error : report.errors) std::printf("chipsim: error: %s\n", error.c_str());
  for (const std::string& note : report.notes) std::printf("chipsim: note: %s\n", note.c_str());
  return seen;
}

// The verdict line and the exit status (see --help).
int Conclude(const Seen& seen, bool exited, int status) {
  const bool loaderOk = exited && status == 0;
  const bool chipOk = seen.completed && seen.match != 0;
  const char* outcome = "error";
  int exitStatus = 1;
  if ((loaderOk && !chipOk) || (seen.completed && seen.match == 0)) {
    outcome = "lost";
    exitStatus = 3;
  } else if (loaderOk && chipOk && seen.errors == 0) {
    outcome = "ok";
    exitStatus = 0;
  } else if (!loaderOk && !seen.completed) {
    outcome = "failed";
  }
  const std::string loader = exited ? std::to_string(status) : "sig:" + std::to_string(status);
  const std::string match = seen.match < 0 ? "-" : std::to_string(seen.match);
  std::printf("chipsim: verdict %s tarnstep=%s completed=%d match=%s bytes=%zu errors=%zu\n", outcome,
              loader.c_str(), seen.completed ? 1 : 0, match.c_str(), seen.bytes, seen.errors);
  return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  enum {
    kProtocol = 1000, kRate, kSecondRate, kImage, kNoSpeedCheck, kRetryMs, kMaxRequest, kSyncRequests,
    kAnnounce, kSeed, kTimeout, kMakeImage, kSize, kFault, kPace
  };
  static const option kOptions[] = {
      {"protocol", required_argument, nullptr, kProtocol},
      {"rate", required_argument, nullptr, kRate},
      {"second-rate", required_argument, nullptr, kSecondRate},
      {"image", required_argument, nullptr, kImage},
      {"no-speed-check", no_argument, nullptr, kNoSpeedCheck},
      {"retry-ms", required_argument, nullptr, kRetryMs},
      {"max-request", required_argument, nullptr, kMaxRequest},
      {"sync-requests", required_argument, nullptr, kSyncRequests},
      {"announce", no_argument, nullptr, kAnnounce},
      {"seed", required_argument, nullptr, kSeed},
      {"timeout-s", required_argument, nullptr, kTimeout},
      {"make-image", required_argument, nullptr, kMakeImage},
      {"size", required_argument, nullptr, kSize},
      {"fault", required_argument, nullptr, kFault},
      {"pace", no_argument, nullptr, kPace},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  chipsim::Options options;
  std::string imagePath;
  std::string makeImage;
  long size = -1;
  long timeoutS = -1;
  bool rateGiven = false;
  bool secondRateGiven = false;
  long value = 0;
  for (int opt; (opt = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case kProtocol:
        if (std::strcmp(optarg, "length") == 0) {
          options.protocol = chipsim::Protocol::kLengthRequest;
        } else if (std::strcmp(optarg, "offset") == 0) {
          options.protocol = chipsim::Protocol::kOffsetRequest;
        } else {
          return Usage("--protocol takes length or offset");
        }
        break;
      case kRate:
        if (!ParseNumber(optarg, 0, 100000000, &value)) return Usage("--rate takes a number");
        options.firstRate = static_cast<std::int32_t>(value);
        rateGiven = true;
        break;
      case kSecondRate:
        if (!ParseNumber(optarg, 0, 100000000, &value)) return Usage("--second-rate takes a number");
        options.secondRate = static_cast<std::int32_t>(value);
        secondRateGiven = true;
        break;
      case kImage: imagePath = optarg; break;
      case kNoSpeedCheck: options.verifyLineSpeed = false; break;
      case kRetryMs:
        if (!ParseNumber(optarg, 1, 60000, &value)) return Usage("--retry-ms takes 1 to 60000");
        options.retryMs = static_cast<int>(value);
        break;
      case kMaxRequest:
        if (!ParseNumber(optarg, 1, 65535, &value)) return Usage("--max-request takes 1 to 65535");
        options.maxRequest = static_cast<std::uint16_t>(value);
        break;
      case kSyncRequests:
        if (!ParseNumber(optarg, 1, 100, &value)) return Usage("--sync-requests takes 1 to 100");
        options.syncRequests = static_cast<int>(value);
        break;
      case kAnnounce: options.announce = true; break;
      case kPace: options.pace = true; break;
      case kSeed:
        if (!ParseNumber(optarg, 0, 0xFFFFFFFFL, &value)) return Usage("--seed takes a number");
        options.seed = static_cast<std::uint32_t>(value);
        break;
      case kTimeout:
        if (!ParseNumber(optarg, 1, 86400, &timeoutS)) return Usage("--timeout-s takes 1 to 86400");
        break;
      case kMakeImage: makeImage = optarg; break;
      case kSize:
        if (!ParseNumber(optarg, 0, 0x7FFFFFFFL, &size)) return Usage("--size takes a byte count");
        break;
      case kFault: {
        std::string error;
        if (!chipsim::ParseFaults(optarg, &options.faults, &error)) return Usage(error.c_str());
        break;
      }
      case 'h':
        std::fputs(kHelp, stdout);
        PrintFaults();
        return 0;
      default: return 2;  // getopt_long has said why
    }
  }

  if (!makeImage.empty()) {
    if (size < 0) return Usage("--make-image needs --size");
    if (optind < argc) return Usage("--make-image takes no program");
    std::vector<std::uint8_t> image;
    std::string error;
    if (!chipsim::MakeImage(static_cast<std::size_t>(size), options.seed, &image, &error)) {
      std::fprintf(stderr, "chipsim: %s\n", error.c_str());
      return 2;
    }
    if (!chipsim::WriteFile(makeImage, image)) {
      std::fprintf(stderr, "chipsim: cannot write %s: %s\n", makeImage.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }

  // A program after "--" gets the port in place of {} or right after its name; its own
  // arguments give the chip's defaults.
  std::vector<std::string> program(argv + optind, argv + argc);
  std::size_t portIndex = 1;
  if (!program.empty()) {
    bool placed = false;
    for (std::size_t i = 1; i < program.size() && !placed; ++i) {
      if (program[i] == "{}") {
        portIndex = i;
        placed = true;
      }
    }
    if (!placed) program.insert(program.begin() + 1, "{}");
    auto argument = [&](std::size_t after) -> const char* {
      return portIndex + after < program.size() ? program[portIndex + after].c_str() : nullptr;
    };
    if (!rateGiven && argument(1) != nullptr) options.firstRate = std::atoi(argument(1));
    if (imagePath.empty() && argument(3) != nullptr) imagePath = argument(3);
    if (!secondRateGiven && argument(4) != nullptr) options.secondRate = std::atoi(argument(4));
  }

  chipsim::Session chip(options);
  const std::string port = chip.Open();
  if (port.empty()) {
    std::fprintf(stderr, "chipsim: %s\n", chip.error().c_str());
    return 1;
  }

  if (program.empty()) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::printf("chipsim: chip waiting on %s (%s requests, %d baud); try\n  tarnstep %s %d 0 IMAGE\n",
                port.c_str(), options.protocol == chipsim::Protocol::kLengthRequest ? "length" : "offset",
                options.firstRate, port.c_str(), options.firstRate);
    std::fflush(stdout);
    const std::uint64_t deadline =
        chipsim::MonotonicMs() + 1000ull * static_cast<std::uint64_t>(timeoutS > 0 ? timeoutS : 600);
    const chipsim::Report report = chip.Run(deadline, [] { return interrupted != 0; });
    const Seen seen = Verdict(report, imagePath);
    return seen.completed && seen.match != 0 && seen.errors == 0 ? 0 : 1;
  }
  program[portIndex] = port;

  std::vector<char*> args;
  for (std::string& arg : program) args.push_back(arg.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("chipsim: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(args[0], args.data());
    std::fprintf(stderr, "chipsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  chip.SetLoaderPid(pid);
  const std::uint64_t deadline = chipsim::MonotonicMs() + 1000ull * static_cast<std::uint64_t>(timeoutS > 0 ? timeoutS : 120);
  const chipsim::Report report = chip.Run(deadline, [pid] { return ChildGone(pid); });
  // The loader still runs its CTS watch after the last request; a loader left waiting by a chip
  // that gave up is ended.
  for (int waited = 0; waited < 200 && !ChildGone(pid); ++waited) usleep(50000);
  if (!ChildGone(pid)) kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::fflush(stdout);
  const Seen seen = Verdict(report, imagePath);
  const bool exited = WIFEXITED(status);
  if (exited) {
    std::printf("chipsim: tarnstep exited with status %d\n", WEXITSTATUS(status));
  } else {
    std::printf("chipsim: tarnstep ended by signal %d\n", WTERMSIG(status));
  }
  return Conclude(seen, exited, exited ? WEXITSTATUS(status) : WTERMSIG(status));
}

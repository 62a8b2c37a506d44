/*
 * Turns chipsim's arguments into a CommandLine. Options fill line->options and a few paths and
 * numbers. A bad word or an out-of-range value prints a one-line usage error and yields 2, --help
 * prints the text and the fault table and yields 0, and -1 tells the caller to go on. After the
 * options, --make-image needs only a size and no program. Otherwise everything left becomes the
 * program to run, with a port placeholder found or inserted; unless replaying, the arguments after
 * that placeholder fill in the first rate, the image path and the second rate that the options did
 * not give.
 */
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// Printed verbatim by PrintHelp, which appends the fault list generated from the Fault enum, so
// that part of the help follows the enum.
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
    "      SIGINT or SIGTERM ends the wait with the report and the verdict.\n"
    "  chipsim --make-image FILE --size N [--seed S]\n"
    "      Writes a firmware image of exactly N bytes (0, 16, or 32 and more): load blocks with\n"
    "      payloads of up to 4096 bytes and a last block of payload length 0.\n"
    "  chipsim --replay TRACE [--image FILE] [--no-speed-check] -- TARNSTEP [ARGS...]\n"
    "      Plays the chip's side of a run recorded with TARNSTEP_TRACE=TRACE against TARNSTEP:\n"
    "      every byte the chip sent, in the recorded order, each once the loader has done what came\n"
    "      before it and no sooner than its recorded distance from that, so that every wait that\n"
    "      ended without data is as long again; the line lost where it was; the signal that ended\n"
    "      the run. Checks the loader's opens and reopens (raw, flow control, rate) and its writes:\n"
    "      replies, headers, the switch command and zero padding byte for byte, data against FILE,\n"
    "      the recorded run's image (without it: the count and the first 16 bytes the trace holds).\n"
    "      Prints TARNSTEP's output, the first difference (the event, i.e. the trace's line number,\n"
    "      its time, what was expected, what came) and the verdict. A replay takes as long as the\n"
    "      recorded run: the loader's time limits are its own and cannot be shortened.\n"
    "\n"
    "Options:\n"
    "  --protocol length|offset  the boot loader's protocol: length requests (header 0xA5)\n"
    "                            or offset requests (header 0xA7); default length\n"
    "  --rate N                  the chip talks once the loader has opened the line at N baud\n"
    "                            (default 115200; 0: at any speed)\n"
    "  --second-rate N           the rate the loader's switch command must name (default: none\n"
    "                            expected; a switch is still followed)\n"
    "  --image FILE              compare the received image with FILE; its size sets the\n"
    "                            middle of the transfer (--unplug-at transfer)\n"
    "  --no-speed-check          do not compare the line's speed with the rates (for loaders\n"
    "                            under qemu-user, which does not pass speeds above 460800)\n"
    "  --retry-ms N              repeat an unanswered request after N ms (default 250)\n"
    "  --max-request N           offset requests ask for at most N bytes (default 4096)\n"
    "  --sync-requests N         offset requests: ask for the boot block N times (default 1)\n"
    "  --announce                offset requests: announce chip 0x1234 version 1 first\n"
    "  --seed S                  seed of the image maker\n"
    "  --fault NAME[,NAME...]    make the chip misbehave (may be repeated); each fault once per\n"
    "                            download, where it first applies (see Faults below)\n"
    "  --unplug-at sync|switch|transfer\n"
    "                            where the unplug fault closes the chip's end of the line\n"
    "                            (default transfer): sync: length: before the chip's first\n"
    "                            request; offset: once the boot block has arrived; switch: once\n"
    "                            the switch command's header has arrived; transfer: once half\n"
    "                            the image has arrived. The chip then stops and reports it\n"
    "  --pace                    move bytes no faster than a UART at the line's rate, 10 bit\n"
    "                            times a byte, in both directions: the first rate, after a\n"
    "                            switch the rate it named (default: the pseudo-terminal's speed)\n"
    "  --no-spin                 with --pace: every wait sleeps, none ends by spinning (spinning\n"
    "                            keeps the chip's own wake-up delay out of a lone download's\n"
    "                            figures; sleeping leaves the processors to the loaders when many\n"
    "                            chips share a few)\n"
    "  --adapter-latency MS      a USB serial adapter between chip and loader: the chip's bytes\n"
    "                            reach the loader only when 62 of them are waiting, or MS ms\n"
    "                            (1 to 255) after the first of them arrived, as the adapter's\n"
    "                            latency timer does (FTDI: 16 by default, 1 with the driver's\n"
    "                            low-latency flag); with --pace they arrive at the UART's pace\n"
    "  --uart                    the chip sits behind a real UART: an emulator (e.g. qemu with\n"
    "                            -chardev serial,path=/dev/pts/N) holds the terminal and passes\n"
    "                            the loader's rate on. Raw mode, flushes and the loader's close\n"
    "                            and reopening are not checked; the line's rate is the speed the\n"
    "                            emulator set. The chip speaks only while the line runs at its own\n"
    "                            rate (the first rate; after a switch the switch's rate, taken\n"
    "                            right after the payload) and ignores input meanwhile; with\n"
    "                            --no-speed-check it speaks at any rate\n"
    "  --start-marker RATE       with --uart: ignore the line and stay silent until its speed has\n"
    "                            been set to RATE once; then wait for the first rate as usual\n"
    "  --stale-input HEX         put these bytes (hex digits, e.g. a5a51000) on the line before\n"
    "                            the loader opens it, as a chip that was already talking left\n"
    "                            them; the loader's open must discard them\n"
    "  --on-transfer CMD         run CMD with /bin/sh -c, without waiting for it, once half of\n"
    "                            the image has arrived (as for --unplug-at transfer)\n"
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
    "  rate in that time. Then, when chipsim ran the loader, the processor time (user and\n"
    "  system) of its whole process, from start to end:\n"
    "  chipsim: loader process cpu_ms=T\n"
    "\n"
    "The last line is the verdict, for scripts:\n"
    "  chipsim: verdict OUTCOME tarnstep=STATUS completed=0|1 match=0|1|- bytes=N errors=N\n"
    "          [unplugged=sync|switch|transfer]\n"
    "  OUTCOME: ok (complete, bytes match, tarnstep 0), failed (tarnstep reported a failure and\n"
    "  the chip did not complete), lost (tarnstep reported success but the chip did not get the\n"
    "  image, or the chip completed with other bytes), or error (anything else, e.g. complete\n"
    "  with errors seen by the chip); STATUS is tarnstep's exit status, or sig:N, or - by hand,\n"
    "  where the chip's side alone decides (not completed: failed). unplugged= is there when the\n"
    "  chip unplugged the line, and names where.\n"
    "\n"
    "Exit status: 0 for ok; 1 for failed or error; 3 for lost; 2 for a wrong command line.\n"
    "\n"
    "With --replay the last line is\n"
    "  chipsim: verdict same run\n"
    "  chipsim: verdict diverged at event N\n"
    "and the exit status 0 for the same run; 1 for a run that diverged (or a loader that could not\n"
    "be started); 2 for a wrong command line, a trace that cannot be read, is not a trace or is cut\n"
    "off, or an image that is not the recorded run's.\n";

// Base-10 strtol. It rejects an empty text, trailing characters, overflow and values outside [min,
// max]; for example, "12x", or "70000" with max 65535, fail. *value is written only on success, so
// a caller's earlier value survives a failure.
bool ParseNumber(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  // strtol sets errno only on failure, so errno is cleared first to tell a real ERANGE from a
  // stale value.
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// Two hex digits a byte, at least one byte.
bool ParseHexBytes(const char* text, std::vector<std::uint8_t>* bytes) {
  // An empty text or an odd number of digits fails before anything is parsed. For example, "0aff"
  // gives the two bytes 0x0A and 0xFF.
  const std::size_t length = std::strlen(text);
  if (length == 0 || length % 2 != 0) return false;
  // *bytes is cleared only after the length check. A bad digit midway leaves the bytes parsed so
  // far in *bytes.
  bytes->clear();
  for (std::size_t i = 0; i < length; i += 2) {
    // Each pair is copied into its own terminated buffer so that strtoul reads exactly two digits.
    // The isxdigit test comes first because strtoul alone would accept a sign or spaces.
    const char pair[3] = {text[i], text[i + 1], '\0'};
    // The cast to unsigned char keeps the argument of isxdigit in its defined range for chars with
    // the high bit set.
    if (std::isxdigit(static_cast<unsigned char>(pair[0])) == 0 ||
        std::isxdigit(static_cast<unsigned char>(pair[1])) == 0) {
      return false;
    }
    bytes->push_back(static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  return true;
}

int Usage(const char* text) {
  // Returns 2, the status for a wrong command line, so callers can return its result directly.
  std::fprintf(stderr, "chipsim: %s (try --help)\n", text);
  return 2;
}

void PrintHelp() {
  std::fputs(kHelp, stdout);
  std::fputs("\nFaults:\n", stdout);
  // Walks every Fault from 0 up to kCount, with each name left-aligned in 20 columns and followed
  // by its help text.
  for (unsigned i = 0; i < static_cast<unsigned>(chipsim::Fault::kCount); ++i) {
    const auto fault = static_cast<chipsim::Fault>(i);
    std::printf("  %-20s %s\n", chipsim::FaultName(fault), chipsim::FaultHelp(fault));
  }
}

}  // namespace

// Returns 0 after --help, 2 on a bad command line, and -1 when the caller is to go on with line
// filled in.
int ParseCommandLine(int argc, char** argv, CommandLine* line) {
  // The long-only option codes start at 1000, clear of character codes such as 'h' and '?' that
  // getopt_long may return.
  enum {
    kProtocol = 1000, kRate, kSecondRate, kImage, kNoSpeedCheck, kRetryMs, kMaxRequest, kSyncRequests,
    kAnnounce, kSeed, kTimeout, kMakeImage, kSize, kFault, kPace, kNoSpin, kUnplugAt,
    kAdapterLatency, kUart, kStartMarker, kOnTransfer, kStaleInput, kReplay
  };
  // The all-null entry ends the table, as getopt_long requires.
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
      {"unplug-at", required_argument, nullptr, kUnplugAt},
      {"pace", no_argument, nullptr, kPace},
      {"no-spin", no_argument, nullptr, kNoSpin},
      {"adapter-latency", required_argument, nullptr, kAdapterLatency},
      {"uart", no_argument, nullptr, kUart},
      {"start-marker", required_argument, nullptr, kStartMarker},
      {"on-transfer", required_argument, nullptr, kOnTransfer},
      {"stale-input", required_argument, nullptr, kStaleInput},
      {"replay", required_argument, nullptr, kReplay},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  chipsim::Options& options = line->options;
  // These flags record whether a rate option was given, so the program's own arguments can fill in
  // only the rates that were not.
  bool rateGiven = false;
  bool secondRateGiven = false;
  long value = 0;
  // The leading '+' stops parsing at the first non-option, so the loader's own arguments after its
  // name are not taken as chipsim's.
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
        // Rate 0 is allowed here, meaning any speed; --start-marker below requires at least 1.
        if (!ParseNumber(optarg, 0, 100000000, &value)) return Usage("--rate takes a number");
        options.firstRate = static_cast<std::int32_t>(value);
        rateGiven = true;
        break;
      case kSecondRate:
        if (!ParseNumber(optarg, 0, 100000000, &value)) return Usage("--second-rate takes a number");
        options.secondRate = static_cast<std::int32_t>(value);
        secondRateGiven = true;
        break;
      case kImage: line->imagePath = optarg; break;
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
      case kNoSpin: options.spin = false; break;
      case kUart: options.uart = true; break;
      case kStartMarker:
        if (!ParseNumber(optarg, 1, 100000000, &value)) return Usage("--start-marker takes a baud rate");
        options.startMarker = static_cast<std::int32_t>(value);
        break;
      case kOnTransfer: line->onTransfer = optarg; break;
      case kReplay: line->replayPath = optarg; break;
      case kStaleInput:
        if (!ParseHexBytes(optarg, &options.staleInput)) return Usage("--stale-input takes pairs of hex digits");
        break;
      case kAdapterLatency:
        if (!ParseNumber(optarg, 1, 255, &value)) return Usage("--adapter-latency takes 1 to 255 (ms)");
        options.adapterLatencyMs = static_cast<int>(value);
        break;
      case kSeed:
        // The whole 32-bit range is accepted and then narrowed to uint32_t.
        if (!ParseNumber(optarg, 0, 0xFFFFFFFFL, &value)) return Usage("--seed takes a number");
        options.seed = static_cast<std::uint32_t>(value);
        break;
      case kTimeout:
        // The timeout and the size are parsed straight into line's long fields, with no narrowing.
        if (!ParseNumber(optarg, 1, 86400, &line->timeoutS)) return Usage("--timeout-s takes 1 to 86400");
        break;
      case kMakeImage: line->makeImage = optarg; break;
      case kSize:
        if (!ParseNumber(optarg, 0, 0x7FFFFFFFL, &line->size)) return Usage("--size takes a byte count");
        break;
      case kFault: {
        std::string error;
        // On failure, the message comes from ParseFaults and is shown as the usage text.
        if (!chipsim::ParseFaults(optarg, &options.faults, &error)) return Usage(error.c_str());
        break;
      }
      case kUnplugAt:
        if (!chipsim::ParseUnplugPoint(optarg, &options.unplugAt)) {
          return Usage("--unplug-at takes sync, switch or transfer");
        }
        break;
      case 'h': PrintHelp(); return 0;
      default: return 2;  // getopt_long has said why
    }
  }

  // This is checked after the loop, so the order of --start-marker and --uart does not matter.
  if (options.startMarker != 0 && !options.uart) return Usage("--start-marker needs --uart");
  // --make-image ends parsing here: no program may follow, and neither the replay nor the default
  // rates apply.
  if (!line->makeImage.empty()) {
    // A negative size means --size was not given; ParseNumber never yields one, since it takes
    // only 0 and up.
    if (line->size < 0) return Usage("--make-image needs --size");
    if (optind < argc) return Usage("--make-image takes no program");
    return -1;
  }

  // A replay plays against a loader, so a command after the options is required.
  if (!line->replayPath.empty() && optind == argc) return Usage("--replay needs the loader's command after --");
  // A program after "--" gets the port in place of {} or right after its name; its own
  // arguments give the chip's defaults (not in a replay: the trace gives them).
  line->program.assign(argv + optind, argv + argc);
  std::vector<std::string>& program = line->program;
  if (!program.empty()) {
    bool placed = false;
    // The search starts at index 1, so the program's own name is never taken as the placeholder,
    // and only the first {} counts.
    for (std::size_t i = 1; i < program.size() && !placed; ++i) {
      if (program[i] == "{}") {
        line->portIndex = i;
        placed = true;
      }
    }
    // Without a {}, one is inserted right after the program name; for example, "loader 115200 0
    // image.bin" becomes "loader {} 115200 0 image.bin".
    if (!placed) program.insert(program.begin() + 1, "{}");
    // argument(n) is the nth argument after the placeholder, or null past the end. With "run
    // loader {} 115200 0 image.bin 921600", the port sits at index 3, argument(1) is 115200,
    // argument(3) is image.bin and argument(4) is 921600; argument(2) is never read.
    auto argument = [&](std::size_t after) -> const char* {
      return line->portIndex + after < program.size() ? program[line->portIndex + after].c_str() : nullptr;
    };
    // A replay returns here, after the placeholder has been placed, so the trace alone sets the
    // rates and the image.
    if (!line->replayPath.empty()) return -1;
    // atoi gives 0 for a non-number, which for the first rate means any speed and for the second
    // rate means none expected.
    if (!rateGiven && argument(1) != nullptr) options.firstRate = std::atoi(argument(1));
    if (line->imagePath.empty() && argument(3) != nullptr) line->imagePath = argument(3);
    if (!secondRateGiven && argument(4) != nullptr) options.secondRate = std::atoi(argument(4));
  }
  return -1;
}

// What tarnstep's end-to-end tests share: tarnstep started on the chip emulator's terminal, the
// texts it prints, and what the chip received.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "chipsim/image.h"
#include "chipsim/session.h"
#include "support/child_process.h"
#include "support/generated_image.h"

namespace e2e {

#ifdef E2E_UNDER_QEMU
constexpr bool kUnderQemu = true;
#else
constexpr bool kUnderQemu = false;
#endif

using Bytes = std::vector<std::uint8_t>;
using chipsim::Protocol;

constexpr std::size_t kImageSize = 256 * 1024;

// A bare pseudo-terminal's master, its slave ready to open (ptsname), or -1: a board that never
// answers.
inline int OpenMaster() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
    close(master);
    return -1;
  }
  return master;
}

inline const char* Name(Protocol protocol) { return protocol == Protocol::kLengthRequest ? "length" : "offset"; }

inline bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

inline std::string Banner(const std::string& port, const std::string& file, const char* second = nullptr) {
  std::string text = "Protocol: Quenvar Proprietary\nTarnstep Version: M322\nComPort : " + port +
                     "\nBaudRate: 115200\nFlowControl: 0\nFilename: " + file + "\n";
  if (second != nullptr) text += std::string("Second BaudRate: ") + second + "\n";
  return text;
}

inline std::string ProgressLine(std::size_t sent, std::size_t size) {
  char line[64];
  std::snprintf(line, sizeof line, "File downloaded: %8u:%8ld\r", static_cast<unsigned>(sent), static_cast<long>(size));
  return line;
}

// The progress lines of a complete download: one per block in the length-request protocol, one
// per request in the offset-request protocol (headers, then payloads in pieces of at most
// `maxRequest`; the chip's last request, for 0 bytes, gets none).
inline std::string Progress(const Bytes& image, Protocol protocol, std::size_t maxRequest) {
  std::vector<chipsim::ImageBlock> blocks;
  EXPECT_TRUE(chipsim::ParseImage(image, &blocks));
  std::string text;
  for (const chipsim::ImageBlock& block : blocks) {
    if (protocol == Protocol::kLengthRequest) {
      text += ProgressLine(block.offset + block.size(), image.size());
      continue;
    }
    text += ProgressLine(block.offset + chipsim::kHeaderSize, image.size());
    for (std::size_t done = 0; done < block.size() - chipsim::kHeaderSize;) {
      done += std::min(maxRequest, block.size() - chipsim::kHeaderSize - done);
      text += ProgressLine(block.offset + chipsim::kHeaderSize + done, image.size());
    }
  }
  return text;
}

inline std::string Failure(int code) { return "\nDownload Error\nError code is " + std::to_string(code) + "\n"; }

// The end of a complete download on a pty: TIOCMGET fails there, so CTS reads as not asserted.
inline void ExpectCompleteOutput(const std::string& out, const std::string& before) {
  ASSERT_GE(out.size(), before.size());
  EXPECT_EQ(before, out.substr(0, before.size()));
  const std::string tail = out.substr(before.size());
  EXPECT_TRUE(std::regex_match(tail, std::regex("\nDownload Complete\ntime:[0-9]+\nCTS is high\nError code is 0\n")))
      << tail;
}

struct DownloadRun {
  std::string port;
  ProgramResult program;
  chipsim::Report chip;
};

class TarnstepE2e : public testing::Test {
 protected:
  // Writes `image` as the image file; the chip compares what it receives with it.
  std::string UseImage(const Bytes& image) {
    image_ = image;
    const std::string path = dir_.File("image.bin");
    EXPECT_TRUE(chipsim::WriteFile(path, image_));
    return path;
  }

  std::string WriteImage(std::size_t size, std::uint32_t seed) {
    const std::string path = dir_.File("image.bin");
    EXPECT_TRUE(WriteGeneratedImage(path, size, seed, &image_));
    return path;
  }

  // Starts tarnstep on the emulator's terminal with `args` after the port and plays the chip
  // until the download ends or tarnstep exits; `stdoutOnPipe`: its output goes into a pipe.
  DownloadRun Download(const chipsim::Options& options, const std::vector<std::string>& args,
                       bool stdoutOnPipe = false) {
    DownloadRun run;
    chipsim::Session chip(options);
    run.port = chip.Open();
    EXPECT_FALSE(run.port.empty()) << chip.error();
    if (run.port.empty()) return run;
    std::vector<std::string> command = {TARNSTEP_BIN, run.port};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess child;
    EXPECT_TRUE(child.Start(command, "", stdoutOnPipe));
    const pid_t pid = child.pid();
    run.chip = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
    run.program = child.Wait(30000);
    return run;
  }

  static chipsim::Options ChipOptions(Protocol protocol, std::int32_t secondRate = 0) {
    chipsim::Options options;
    options.protocol = protocol;
    options.secondRate = secondRate;
    // qemu-user 7.2 passes speeds above B460800 to the host untranslated, so they cannot be
    // read back from the line under the cross build; flow control still shows the reopening.
    options.verifyLineSpeed = !(kUnderQemu && secondRate > 460800);
    return options;
  }

  void ExpectImageReceived(const DownloadRun& run) {
    EXPECT_TRUE(run.chip.completed);
    EXPECT_TRUE(run.chip.errors.empty()) << run.chip.errors.front();
    EXPECT_EQ(image_.size(), run.chip.assembled.size());
    EXPECT_TRUE(image_ == run.chip.assembled) << "the chip received other bytes than the image holds";
  }

  TempDir dir_;
  Bytes image_;
};

}  // namespace e2e

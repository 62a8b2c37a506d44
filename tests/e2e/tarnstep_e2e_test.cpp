// tarnstep as a user runs it, against the chip emulator on a pseudo-terminal: the exact standard
// output (only the elapsed time varies), the exit status, and what the chip received.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "support/loader_texts.h"

namespace {

using namespace e2e;

TEST_F(TarnstepE2e, CompleteDownloadAtTheFirstRate) {
  struct Case {
    const char* name;
    Protocol protocol;
    bool announce;           // chip identifier and version before the first request
    int syncRequests;        // requests for the boot block
    std::uint16_t maxRequest;  // payloads asked for in pieces, at offsets inside a block
  };
  const Case cases[] = {
      {"length", Protocol::kLengthRequest, false, 1, 4096},
      {"offset", Protocol::kOffsetRequest, false, 1, 4096},
      {"offset_announced_pieces", Protocol::kOffsetRequest, true, 3, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = WriteImage(kImageSize, 11);
    chipsim::Options options = ChipOptions(c.protocol);
    options.announce = c.announce;
    options.syncRequests = c.syncRequests;
    options.maxRequest = c.maxRequest;
    const DownloadRun run = Download(options, {"115200", "0", file});
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    const std::string announcement = c.announce ? "\nChipID is : 1234, Version is : 1\n" : "";
    ExpectCompleteOutput(run.program.out,
                         Banner(run.port, file) + announcement + Progress(image_, c.protocol, options.maxRequest));
    ExpectImageReceived(run);
    EXPECT_FALSE(run.chip.switchSeen);
    if (c.protocol == Protocol::kOffsetRequest) {
      EXPECT_TRUE(run.chip.synced);
    }
  }
}

TEST_F(TarnstepE2e, CompleteDownloadAfterSwitchingToTheSecondRate) {
  struct Case {
    Protocol protocol;
    const char* rate;
  };
  const Case cases[] = {
      {Protocol::kLengthRequest, "3000000"},
      {Protocol::kLengthRequest, "115200"},
      {Protocol::kOffsetRequest, "3000000"},
      {Protocol::kOffsetRequest, "115200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.protocol)) + " to " + c.rate);
    const std::string file = WriteImage(kImageSize, 23);
    const chipsim::Options options = ChipOptions(c.protocol, std::stoi(c.rate));
    const DownloadRun run = Download(options, {"115200", "0", file, c.rate});
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectCompleteOutput(run.program.out,
                         Banner(run.port, file, c.rate) + Progress(image_, c.protocol, options.maxRequest));
    ExpectImageReceived(run);
    EXPECT_TRUE(run.chip.switchSeen);
    EXPECT_EQ(std::stoi(c.rate), run.chip.switchRate);
    // The pty may drop the 52 payload bytes when tarnstep reopens the port right after writing
    // them (a UART would have sent them before the close returned); otherwise they are checked.
    EXPECT_TRUE(run.chip.switchPayloadChecked || run.chip.switchPayloadFlushed);
    EXPECT_TRUE(run.chip.secondLineOk) << "not reopened raw with flow control at the second rate";
  }
}

constexpr std::size_t kFaultImageSize = 20000;
constexpr std::uint32_t kFaultImageSeed = 5;
constexpr std::uint16_t kFaultMaxRequest = 1000;

chipsim::Options FaultOptions(Protocol protocol, std::int32_t secondRate, const char* faults) {
  chipsim::Options options;
  options.protocol = protocol;
  options.secondRate = secondRate;
  options.verifyLineSpeed = !(kUnderQemu && secondRate > 460800);
  options.maxRequest = kFaultMaxRequest;
  // Repeats of an unanswered request wait longer than a loaded machine (sanitizers, qemu-user,
  // two tests at once) may take to answer: a repeat that crosses a late answer is a fault of its
  // own, which these cases do not ask for.
  options.retryMs = 1000;
  std::string error;
  EXPECT_TRUE(chipsim::ParseFaults(faults, &options.faults, &error)) << error;
  return options;
}

// Length requests whatever the chip does wrong: every block still goes out once per block, so
// the output is exact; a request that no rule serves adds its line before its block's progress.
TEST_F(TarnstepE2e, LengthRequestFaultsStillDeliverTheImage) {
  struct Case {
    const char* faults;
    const char* second;     // second rate, or null
    const char* line;       // printed by the loader for the fault, or null
  };
  const Case cases[] = {
      {"header-again", nullptr, nullptr},
      {"payload-again", nullptr, nullptr},
      {"damaged-request", nullptr, nullptr},
      {"damaged-first", nullptr, nullptr},
      {"queued-2", nullptr, nullptr},
      {"queued-3", nullptr, nullptr},
      {"noise", nullptr, nullptr},
      {"filler-frame", nullptr, nullptr},
      {"damaged-end", nullptr, nullptr},
      {"aa-first", nullptr, nullptr},
      {"aa-first", "3000000", nullptr},
      {"odd-count", nullptr, "\nNon-empty terminating else statement\n"},
      {"even-count", nullptr, "\nNon-empty else statement\n"},
      {"damaged-first,noise,queued-3,filler-frame,damaged-request,payload-again", "115200", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.faults) + (c.second != nullptr ? std::string(" to ") + c.second : ""));
    const std::string file = WriteImage(kFaultImageSize, kFaultImageSeed);
    const chipsim::Options options =
        FaultOptions(Protocol::kLengthRequest, c.second != nullptr ? std::stoi(c.second) : 0, c.faults);
    std::vector<std::string> args = {"115200", "0", file};
    if (c.second != nullptr) args.push_back(c.second);
    const DownloadRun run = Download(options, args);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectImageReceived(run);
    ASSERT_FALSE(run.chip.faults.empty()) << "no fault applied";
    for (const chipsim::AppliedFault& applied : run.chip.faults) {
      EXPECT_NE(std::string::npos, std::string(c.faults).find(chipsim::FaultName(applied.fault)));
    }
    EXPECT_EQ(std::count(c.faults, c.faults + std::strlen(c.faults), ',') + 1,
              static_cast<std::ptrdiff_t>(run.chip.faults.size()))
        << "a fault found no place to apply";
    std::string progress = Progress(image_, Protocol::kLengthRequest, options.maxRequest);
    if (c.line != nullptr) {
      const int block = run.chip.faults.front().block;
      ASSERT_GE(block, 0);
      std::size_t at = 0;
      for (int i = 0; i < block; ++i) at = progress.find('\r', at) + 1;
      progress.insert(at, c.line);
    }
    ExpectCompleteOutput(run.program.out, Banner(run.port, file, c.second) + progress);
    if (c.second != nullptr) {
      EXPECT_TRUE(run.chip.switchPayloadChecked || run.chip.switchPayloadFlushed);
      EXPECT_TRUE(run.chip.secondLineOk);
    }
  }
}

// The progress lines of a clean offset-request download, by image block: the header's line,
// then one per payload piece.
std::vector<std::vector<std::string>> OffsetProgressByBlock(const Bytes& image, std::size_t maxRequest) {
  std::vector<chipsim::ImageBlock> blocks;
  EXPECT_TRUE(chipsim::ParseImage(image, &blocks));
  std::vector<std::vector<std::string>> lines;
  for (const chipsim::ImageBlock& block : blocks) {
    std::vector<std::string> own = {ProgressLine(block.offset + chipsim::kHeaderSize, image.size())};
    const std::size_t payload = block.size() - chipsim::kHeaderSize;
    for (std::size_t done = 0; done < payload;) {
      done += std::min(maxRequest, payload - done);
      own.push_back(ProgressLine(block.offset + chipsim::kHeaderSize + done, image.size()));
    }
    lines.push_back(own);
  }
  return lines;
}

// Offset requests whatever the chip does wrong. Every pass prints a progress line, a refused
// request included, except one that ends in an announcement; the expected output is the clean
// one edited where the chip applied its fault.
TEST_F(TarnstepE2e, OffsetRequestFaultsStillDeliverTheImage) {
  enum class Edit {
    kNone,
    kLineAgainAfterHeader,      // a refused request: the header's line once more
    kLineAgainAfterFirstPiece,  // the first piece served again
    kChipIdAfterHeader,
    kChipIdFirst,
    kRestartAfterHeader,        // a pass at 0, then the whole image again
    kProbesAtEnd,               // 8 zeros + 24 bytes (progress 24), 8 bytes + 32 zeros (size + 32)
    kHalfBeforeFirstPiece,      // the first piece's first half, then the piece whole
  };
  struct Case {
    const char* faults;
    const char* second;
    Edit edit;
  };
  const Case cases[] = {
      {"bad-crc8", nullptr, Edit::kLineAgainAfterHeader},
      {"error-resend", "3000000", Edit::kLineAgainAfterHeader},
      {"damaged-end", nullptr, Edit::kLineAgainAfterHeader},
      {"repeat-offset", nullptr, Edit::kLineAgainAfterFirstPiece},
      {"repeat-longer", nullptr, Edit::kHalfBeforeFirstPiece},
      {"announce-sync", nullptr, Edit::kChipIdFirst},
      {"announce-transfer", nullptr, Edit::kChipIdAfterHeader},
      {"announce-transfer", "3000000", Edit::kChipIdAfterHeader},
      {"sync-errors", nullptr, Edit::kNone},
      {"sync-errors", "115200", Edit::kNone},
      {"noise", nullptr, Edit::kNone},
      {"error-restart", nullptr, Edit::kRestartAfterHeader},
      {"error-restart-data", "3000000", Edit::kRestartAfterHeader},
      {"outside-image", nullptr, Edit::kProbesAtEnd},
      {"outside-image", "3000000", Edit::kProbesAtEnd},
  };
  const std::string chipId = "\nChipID is : 1234, Version is : 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.faults) + (c.second != nullptr ? std::string(" to ") + c.second : ""));
    const std::string file = WriteImage(kFaultImageSize, kFaultImageSeed);
    const chipsim::Options options =
        FaultOptions(Protocol::kOffsetRequest, c.second != nullptr ? std::stoi(c.second) : 0, c.faults);
    std::vector<std::string> args = {"115200", "0", file};
    if (c.second != nullptr) args.push_back(c.second);
    const DownloadRun run = Download(options, args);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectImageReceived(run);
    ASSERT_EQ(1u, run.chip.faults.size()) << "the fault found no place to apply";
    const int at = run.chip.faults.front().block;

    const std::vector<std::vector<std::string>> blocks = OffsetProgressByBlock(image_, kFaultMaxRequest);
    std::vector<chipsim::ImageBlock> parsed;
    ASSERT_TRUE(chipsim::ParseImage(image_, &parsed));
    std::vector<std::size_t> blockOffsets, blockSizes;
    for (const chipsim::ImageBlock& block : parsed) {
      blockOffsets.push_back(block.offset);
      blockSizes.push_back(block.size());
    }
    std::string clean;
    for (const auto& lines : blocks) {
      for (const std::string& line : lines) clean += line;
    }
    std::string expected = c.edit == Edit::kChipIdFirst ? chipId : "";
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const bool here = static_cast<int>(b) == at;
      for (std::size_t l = 0; l < blocks[b].size(); ++l) {
        expected += blocks[b][l];
        if (!here) continue;
        if ((c.edit == Edit::kLineAgainAfterHeader && l == 0) || (c.edit == Edit::kLineAgainAfterFirstPiece && l == 1)) {
          expected += blocks[b][l];
        }
        if (c.edit == Edit::kHalfBeforeFirstPiece && l == 0) {
          const std::size_t header = chipsim::kHeaderSize;
          const std::size_t piece = std::min<std::size_t>(kFaultMaxRequest, blockSizes[b] - header);
          expected += ProgressLine(blockOffsets[b] + header + piece / 2, image_.size());
        }
        if (c.edit == Edit::kChipIdAfterHeader && l == 0) expected += chipId;
        if (c.edit == Edit::kRestartAfterHeader && l == 0) {
          expected += ProgressLine(0, image_.size()) + clean;
          b = blocks.size();
          break;
        }
      }
    }
    if (c.edit == Edit::kProbesAtEnd) {
      ASSERT_EQ(static_cast<int>(blocks.size()) - 1, at);
      expected += ProgressLine(24, image_.size()) + ProgressLine(image_.size() + 32, image_.size());
    }
    ExpectCompleteOutput(run.program.out, Banner(run.port, file, c.second) + expected);
    EXPECT_EQ(c.edit == Edit::kRestartAfterHeader ? 1u : 0u, run.chip.restarts);
    EXPECT_EQ(std::string(c.faults) != "sync-errors", run.chip.synced);
  }
}

// Faults during the baud-rate switch: refused requests, an announcement and a short payload
// request; the switch still completes and the image follows at the second rate.
TEST_F(TarnstepE2e, SwitchFaultsStillSwitchAndDeliver) {
  struct Case {
    Protocol protocol;
    const char* faults;
    const char* rate;
    const char* line;  // printed by the loader during the switch, or null
  };
  const Case cases[] = {
      {Protocol::kLengthRequest, "switch-reject", "3000000", nullptr},
      {Protocol::kLengthRequest, "switch-payload-20", "115200", "\nNon-empty else statement\n"},
      {Protocol::kOffsetRequest, "switch-reject", "115200", nullptr},
      {Protocol::kOffsetRequest, "switch-announce", "3000000", "\nChipID is : 1234, Version is : 1\n"},
      {Protocol::kOffsetRequest, "switch-payload-20", "3000000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.protocol)) + " " + c.faults + " to " + c.rate);
    const std::string file = WriteImage(kFaultImageSize, kFaultImageSeed);
    const chipsim::Options options = FaultOptions(c.protocol, std::stoi(c.rate), c.faults);
    const DownloadRun run = Download(options, {"115200", "0", file, c.rate});
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectImageReceived(run);
    EXPECT_EQ(1u, run.chip.faults.size()) << "the fault found no place to apply";
    EXPECT_TRUE(run.chip.switchSeen);
    EXPECT_EQ(std::stoi(c.rate), run.chip.switchRate);
    EXPECT_TRUE(run.chip.switchPayloadChecked || run.chip.switchPayloadFlushed);
    EXPECT_TRUE(run.chip.secondLineOk);
    // The switch's own message comes before any progress; the progress is that of a clean
    // download (the chip's offsets after a 20-byte payload are mapped back to the image).
    const std::string before = Banner(run.port, file, c.rate) + (c.line != nullptr ? c.line : "");
    ExpectCompleteOutput(run.program.out, before + Progress(image_, c.protocol, options.maxRequest));
  }
}

TEST_F(TarnstepE2e, UnsupportedSecondRateFailsAfterSynchronisation) {
  for (Protocol protocol : {Protocol::kLengthRequest, Protocol::kOffsetRequest}) {
    SCOPED_TRACE(Name(protocol));
    const std::string file = WriteImage(4096, 3);
    const DownloadRun run = Download(ChipOptions(protocol), {"115200", "0", file, "9600"});
    EXPECT_EQ(6, run.program.exitStatus);
    EXPECT_EQ(Banner(run.port, file, "9600") +
                  "\nSecond baud rate 9600 is not support\n"
                  "\nTarnstep only supports the baud rate as 115200  3000000 \n" +
                  Failure(6),
              run.program.out);
    EXPECT_FALSE(run.chip.switchSeen);
    EXPECT_FALSE(run.chip.completed);
    if (protocol == Protocol::kOffsetRequest) {
      EXPECT_TRUE(run.chip.synced);
    }
  }
}

TEST_F(TarnstepE2e, EmptyImageFailsAfterSynchronisation) {
  for (Protocol protocol : {Protocol::kLengthRequest, Protocol::kOffsetRequest}) {
    SCOPED_TRACE(Name(protocol));
    const std::string file = WriteImage(0, 1);
    const DownloadRun run = Download(ChipOptions(protocol), {"115200", "0", file});
    EXPECT_EQ(3, run.program.exitStatus);
    EXPECT_EQ(Banner(run.port, file) + "\nError:Download Size is 0\n" + Failure(3), run.program.out);
    EXPECT_EQ("Image file " + file + " cannot be used: its size is 0\n", run.program.err);
    EXPECT_FALSE(run.chip.completed);
    if (protocol == Protocol::kOffsetRequest) {
      EXPECT_TRUE(run.chip.synced);
    }
  }
}

// A FIFO or a device opens like a file and fails only once the chip has answered, with the fixed
// text and status; standard error names the file and why.
TEST_F(TarnstepE2e, ImageWithoutASizeFailsAfterSynchronisationAndIsNamed) {
  const std::string fifo = dir_.File("image.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Holding the write end lets tarnstep's read-only open return at once.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct Case {
    std::string image;
    int status;
    const char* out;
    const char* reason;
  };
  const Case cases[] = {
      {fifo, 2, "\nfseek failed\n", "Illegal seek; it is a FIFO, not a regular file"},
      {"/dev/zero", 3, "\nError:Download Size is 0\n", "its size is 0; it is a character device, not a regular file"},
      // A regular file whose end cannot be sought (procfs) is not refused at the open; its size
      // reads as 0 when it is loaded.
      {"/proc/version", 3, "\nError:Download Size is 0\n", "its size is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const DownloadRun run = Download(ChipOptions(Protocol::kOffsetRequest), {"115200", "0", c.image});
    EXPECT_EQ(c.status, run.program.exitStatus);
    EXPECT_EQ(Banner(run.port, c.image) + c.out + Failure(c.status), run.program.out);
    EXPECT_EQ("Image file " + c.image + " cannot be used: " + c.reason + "\n", run.program.err);
    EXPECT_TRUE(run.chip.synced);
  }
  close(writer);
}

TEST_F(TarnstepE2e, PortThatCannotBeOpenedFails) {
  const std::string file = WriteImage(4096, 3);
  const std::string port = dir_.File("no-such-tty");
  const ProgramResult result = RunProgram({TARNSTEP_BIN, port, "115200", "0", file});
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ(Banner(port, file) + "\nPort is not open or file not found\n" + Failure(1), result.out);
  EXPECT_EQ("Can't open serial port: No such file or directory\nSerial port " + port +
                " cannot be opened: No such file or directory\n",
            result.err);
}

TEST_F(TarnstepE2e, CommandLineErrorsEndBeforeTheBanner) {
  const std::string file = WriteImage(4096, 3);
  const std::string usage = kUsage;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"three_arguments", {"/dev/null", "115200", "0"}, usage},
      {"six_arguments", {"/dev/null", "115200", "0", file, "3000000", "x"}, usage},
      {"no_arguments", {}, usage},
      {"flow_control_256",
       {"/dev/null", "115200", "256", file},
       kFlowUsage},
      {"missing_image", {"/dev/null", "115200", "0", dir_.File("missing.bin")}, "\nError in getting file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {TARNSTEP_BIN};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const ProgramResult result = RunProgram(command);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(c.out, result.out);
  }
}

}  // namespace

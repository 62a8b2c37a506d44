// tarnstep started as a user would: command-line checks, banner, outcome and exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/child_process.h"
#include "support/loader_texts.h"

namespace {

const char* const kMissingPort = "/nonexistent-dir/ttyNone0";

class TarnstepCliTest : public testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.File("image.bin");
    WriteFileBytes(image_, std::string(32, '\x07'));
  }
  ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), TARNSTEP_BIN);
    return RunProgram(args, dir_.path());
  }

  TempDir dir_;
  std::string image_;
};

TEST_F(TarnstepCliTest, RefusedCommandLinesEndBeforeTheBanner) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* out;
  } kCases[] = {
      {"no arguments", {}, kUsage},
      {"three arguments", {kMissingPort, "115200", "0"}, kUsage},
      {"six arguments", {kMissingPort, "115200", "0", "image.bin", "3000000", "x"}, kUsage},
      {"flow control 256", {kMissingPort, "115200", "256", "image.bin"}, kFlowUsage},
      {"flow control -1", {kMissingPort, "115200", "-1", "image.bin", "3000000"}, kFlowUsage},
      {"missing image", {kMissingPort, "115200", "1", "absent.bin"}, "\nError in getting file descriptor"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = Run(c.args);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(c.out, result.out);
    EXPECT_EQ("", result.err);
  }
}

// A port that cannot be opened ends the download with result 1, after the banner.
TEST_F(TarnstepCliTest, BannerThenDownloadErrorAsExitStatus) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* banner;
  } kCases[] = {
      {"flow control 255",
       {kMissingPort, "115200", "255", "image.bin"},
       "ComPort : /nonexistent-dir/ttyNone0\nBaudRate: 115200\nFlowControl: 255\nFilename: image.bin\n"},
      {"non-numeric flow control, second rate 0",
       {kMissingPort, "9600", "abc", "image.bin", "0"},
       "ComPort : /nonexistent-dir/ttyNone0\nBaudRate: 9600\nFlowControl: 0\nFilename: image.bin\n"
       "Second BaudRate: 0\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = Run(c.args);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(std::string("Protocol: Quenvar Proprietary\nTarnstep Version: M322\n") + c.banner +
                  "\nPort is not open or file not found\n"
                  "\nDownload Error\n"
                  "Error code is 1\n",
              result.out);
    EXPECT_EQ("Can't open serial port: No such file or directory\n", result.err);
  }
}

// The exit status carries the driver's result code. The chip is a pty master that keeps sending
// the header byte 0xa5 (the port's reconfiguration flushes what comes too early); an empty image
// then ends the download after synchronisation with result 3.
TEST_F(TarnstepCliTest, DriverResultCodeBecomesExitStatus) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  const std::string slave = ptsname(master);
  const int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);  // keeps the master from reading EIO
  ASSERT_GE(hold, 0);
  WriteFileBytes(dir_.File("empty.bin"), "");

  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, slave, "115200", "0", "empty.bin"}, dir_.path()));
  std::atomic<bool> done{false};
  std::thread chip([&] {
    const unsigned char header = 0xa5;
    while (!done) {
      if (write(master, &header, 1) != 1) break;
      usleep(50000);
    }
  });
  const ProgramResult result = child.Wait(30000);
  done = true;
  chip.join();
  close(hold);
  close(master);

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(3, result.exitStatus);
  EXPECT_EQ("Protocol: Quenvar Proprietary\nTarnstep Version: M322\nComPort : " + slave +
                "\nBaudRate: 115200\nFlowControl: 0\nFilename: empty.bin\n"
                "\nError:Download Size is 0\n"
                "\nDownload Error\n"
                "Error code is 3\n",
            result.out);
  EXPECT_EQ("", result.err);
}

}  // namespace

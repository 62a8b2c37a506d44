// tarnstep started as a user would: command-line checks, banner, outcome and exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
  // Sparse: the chip's 32-bit offsets reach 4 GiB less one byte, no further.
  WriteFileBytes(dir_.File("4g.bin"), "");
  ASSERT_EQ(0, truncate(dir_.File("4g.bin").c_str(), 4294967296LL)) << std::strerror(errno);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    std::string err;
  } kCases[] = {
      {"no arguments", {}, kUsage, ""},
      {"three arguments", {kMissingPort, "115200", "0"}, kUsage, ""},
      {"six arguments", {kMissingPort, "115200", "0", "image.bin", "3000000", "x"}, kUsage, ""},
      {"--help with more", {"--help", "115200", "0"}, kUsage, ""},
      {"flow control 256", {kMissingPort, "115200", "256", "image.bin"}, kFlowUsage,
       "FlowControl \"256\" is above 255; give 0 (off) or 1 to 255 (RTS/CTS on)\n"},
      {"missing image", {kMissingPort, "115200", "1", "absent.bin"}, "\nError in getting file descriptor",
       "Image file absent.bin cannot be opened: No such file or directory\n"},
      {"directory as image", {kMissingPort, "115200", "1", "."}, "\nError in getting file descriptor",
       "Image file . cannot be used: Is a directory\n"},
      {"image of 4 GiB", {kMissingPort, "115200", "1", "4g.bin"}, "\nError in getting file descriptor",
       "Image file 4g.bin cannot be used: File too large (4294967296 bytes; the chip's 32-bit offsets reach "
       "4294967295)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = Run(c.args);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(c.out, result.out);
    EXPECT_EQ(c.err, result.err);
  }
}

// A watch on the directory that holds the port and the image: which of its files were opened.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool Ready() const { return fd_ >= 0; }
  // The names opened since the last call, in order.
  std::vector<std::string> Opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return names;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

// The three numbers are whole decimal numbers (BaudRate one of the speed table's rates), or the
// run ends before the banner with a line that names the argument, and neither the port nor the
// image is opened. The forms that were always accepted still reach the port.
TEST_F(TarnstepCliTest, NumbersThatAreNotNumbersAreRefusedBeforeAnythingIsOpened) {
  const std::string port = dir_.File("ttyWatched");
  ASSERT_EQ(0, mkfifo(port.c_str(), 0600));
  OpenWatch watch(dir_.path());
  ASSERT_TRUE(watch.Ready());
  const std::string rates =
      "9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000 and "
      "3000000";
  const std::string noNumber = " is not a whole decimal number";
  enum Argument { kBaud = 2, kFlow = 3, kSecond = 5 };
  for (const Argument which : {kBaud, kFlow, kSecond}) {
    for (const std::string value : {"11520", "115k", "abc", "", "-1", "0x1c200", "115200abc", "4294967296"}) {
      if (value == "11520" && which != kBaud) continue;  // a number, and no rate: only BaudRate refuses it
      SCOPED_TRACE(std::to_string(which) + " \"" + value + "\"");
      std::vector<std::string> args = {port, "115200", "0", "image.bin", "3000000"};
      args[static_cast<std::size_t>(which) - 1] = value;
      std::string err, out;
      const bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      switch (which) {
        case kBaud:
          err = "BaudRate \"" + value + "\"" + (number ? " is not a rate the line can run at" : noNumber) +
                "; give one of " + rates;
          break;
        case kFlow:
          err = "FlowControl \"" + value + "\" is " + (number ? "above 255" : "not a whole decimal number") +
                "; give 0 (off) or 1 to 255 (RTS/CTS on)";
          // Above 255 as a number, or as the old conversion read them: they always got the usage line.
          if (number || value == "-1" || value == "115200abc") out = kFlowUsage;
          break;
        case kSecond:
          err = "Second BaudRate \"" + value + "\"" + noNumber + " that fits; give 115200 or 3000000, or 0 for no switch";
          break;
      }
      const ProgramResult result = Run(args);
      EXPECT_EQ(1, result.exitStatus);
      EXPECT_EQ(out, result.out);
      EXPECT_EQ(err + "\n", result.err);
      EXPECT_EQ(std::vector<std::string>{}, watch.Opened()) << "a file was opened";
    }
  }
  // Accepted as they always were: the image opens, then the port (which here is no terminal). The
  // largest image the offsets reach is no refusal either.
  ASSERT_EQ(0, truncate(dir_.File("image.bin").c_str(), 4294967295LL)) << std::strerror(errno);
  watch.Opened();
  const std::vector<std::vector<std::string>> kAccepted = {
      {port, "115200", "255", "image.bin"}, {port, "9600", "0", "image.bin", "0"},
      {port, "3000000", "007", "image.bin", "2000000"}};
  for (const std::vector<std::string>& accepted : kAccepted) {
    SCOPED_TRACE(accepted[2]);
    const ProgramResult result = Run(accepted);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_NE(std::string::npos, result.out.find("FlowControl: " + std::to_string(std::stoi(accepted[2])) + "\n"));
    EXPECT_NE(std::string::npos, result.out.find("\nPort is not open or file not found\n"));
    EXPECT_EQ((std::vector<std::string>{"image.bin", "ttyWatched"}), watch.Opened());
  }
}

// The first things people type: each alone answers on standard output with status 0, and text
// that cannot be written is a failure.
TEST_F(TarnstepCliTest, HelpAndVersion) {
  const ProgramResult help = Run({"--help"});
  EXPECT_EQ(0, help.exitStatus);
  EXPECT_EQ(kUsage, help.out);
  EXPECT_EQ("", help.err);
  const ProgramResult version = Run({"--version"});
  EXPECT_EQ(0, version.exitStatus);
  EXPECT_EQ(std::string("tarnstep ") + PROJECT_VERSION + "\n", version.out);
  EXPECT_EQ("", version.err);
  if (!TestEmulator().empty()) GTEST_SKIP() << "the shell that points standard output at /dev/full is a host program";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const ProgramResult full =
        RunProgram({"/bin/sh", "-c", std::string("exec \"$0\" ") + option + " >/dev/full", TARNSTEP_BIN});
    EXPECT_EQ(1, full.exitStatus);
    EXPECT_EQ("tarnstep: cannot write standard output: No space left on device\n", full.err);
  }
}

// A port that does not open ends the download with result 1, after the banner; it is named,
// with the reason, after the fixed perror line.
TEST_F(TarnstepCliTest, BannerThenDownloadErrorAsExitStatus) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* banner;
  } kCases[] = {
      {"flow control 255",
       {kMissingPort, "115200", "255", "image.bin"},
       "ComPort : /nonexistent-dir/ttyNone0\nBaudRate: 115200\nFlowControl: 255\nFilename: image.bin\n"},
      {"second rate 0",
       {kMissingPort, "9600", "0", "image.bin", "0"},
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
    EXPECT_EQ(std::string("Can't open serial port: No such file or directory\nSerial port ") + kMissingPort +
                  " cannot be opened: No such file or directory\n",
              result.err);
  }
}

// A port the user may not open is named with the group whose members may, and the remedy; only
// where that group may read and write it, and never root's group.
TEST_F(TarnstepCliTest, APortWithoutPermissionNamesItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "runs tarnstep as nobody, which takes root";
  if (!TestEmulator().empty()) GTEST_SKIP() << "setpriv is a host program";
  const group* const dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout";
  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool advice;
  };
  const Case cases[] = {
      {"dialout may read and write", dialout->gr_gid, 0660, true},
      {"dialout may not", dialout->gr_gid, 0600, false},
      {"root's group", 0, 0660, false},
  };
  const std::string port = dir_.File("ttyLocked");
  WriteFileBytes(port, "");
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(image_.c_str(), 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, chown(port.c_str(), 0, c.group));
    ASSERT_EQ(0, chmod(port.c_str(), c.mode));
    const ProgramResult result = RunProgram(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", TARNSTEP_BIN, port, "115200", "0", image_});
    EXPECT_EQ(1, result.exitStatus);
    const std::string advice =
        "; it belongs to group dialout: add your user to it (sudo usermod -aG dialout USER) and log in again";
    EXPECT_EQ("Can't open serial port: Permission denied\nSerial port " + port + " cannot be opened: Permission denied" +
                  (c.advice ? advice : "") + "\n",
              result.err);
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
  EXPECT_EQ("Image file empty.bin cannot be used: its size is 0\n", result.err);
}

}  // namespace

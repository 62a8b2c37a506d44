// The port goes away under tarnstep (a USB adapter unplugged, the line hung up), or another
// program holds it: tarnstep ends with a message instead of waiting for ever.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

std::string LostLine(const std::string& port) { return "Lost serial port " + port + ": Input/output error\n"; }

// Synchronisation waits for the chip without end; the adapter going away ends that wait.
TEST_F(TarnstepE2e, PortLostWhileWaitingForTheChipEndsWithStatus7) {
  const std::string file = WriteImage(4096, 3);
  auto chip = std::make_unique<chipsim::Session>(chipsim::Options{});  // opened, never run: a silent chip
  const std::string port = chip->Open();
  ASSERT_FALSE(port.empty()) << chip->error();
  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
  usleep(1000000);  // tarnstep is in its header wait by now
  const std::uint64_t unplugged = chipsim::MonotonicMs();
  chip.reset();
  const ProgramResult result = child.Wait(30000);
  EXPECT_LT(chipsim::MonotonicMs() - unplugged, 5000u);
  EXPECT_EQ(7, result.exitStatus);
  EXPECT_EQ(LostLine(port), result.err);
  EXPECT_EQ(Banner(port, file) + Failure(7), result.out);
}

// The line hangs up while the device stays, so its port could be opened again: a loader that
// "reconnected" after the loss would put bytes on it. Here the chip has just been sent the
// switch command's header when the line goes; tarnstep must end with 7 and send nothing more,
// neither on its old descriptor nor by reopening the port for the switch. Hanging a terminal up
// takes CAP_SYS_ADMIN (CI runs as root); without it the test is skipped.
TEST_F(TarnstepE2e, HungUpLineGetsNothingMoreThoughItCouldBeReopened) {
  const std::string file = WriteImage(4096, 3);
  const int master = OpenMaster();
  ASSERT_GE(master, 0);
  const std::string port = ptsname(master);
  const int chipSide = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // to hang the line up with
  ASSERT_GE(chipSide, 0);
  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file, "3000000"}));
  usleep(1000000);  // tarnstep has set the line up and waits for the chip

  const std::uint8_t request16[] = {0xA5, 0x10, 0x00, 0xEF, 0xFF};
  ASSERT_EQ(5, write(master, request16, 5));  // its 0xA5 ends synchronisation
  usleep(200000);
  ASSERT_EQ(5, write(master, request16, 5));  // the switch's first request: ACK and the header
  Bytes answer;
  pollfd entry{master, POLLIN, 0};
  while (answer.size() < 17 && poll(&entry, 1, 5000) > 0) {
    std::uint8_t chunk[64];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    answer.insert(answer.end(), chunk, chunk + n);
  }
  ASSERT_EQ(17u, answer.size()) << "the switch command's header did not come";

  if (ioctl(chipSide, TIOCVHANGUP) != 0) {
    close(chipSide);
    close(master);
    GTEST_SKIP() << "cannot hang the line up here: " << std::strerror(errno);
  }
  const std::uint64_t hungUp = chipsim::MonotonicMs();
  // Everything that reaches the line until tarnstep has been gone a while; with no terminal open
  // on the line the master reads EIO, which is not a byte.
  Bytes after;
  std::uint64_t goneAt = 0;
  while (chipsim::MonotonicMs() - hungUp < 8000) {
    if (goneAt == 0 && Exited(child.pid())) goneAt = chipsim::MonotonicMs();
    if (goneAt != 0 && chipsim::MonotonicMs() - goneAt > 300) break;
    std::uint8_t chunk[64];
    const ssize_t n = poll(&entry, 1, 50) > 0 ? read(master, chunk, sizeof chunk) : 0;
    if (n > 0) {
      after.insert(after.end(), chunk, chunk + n);
    } else {
      usleep(20000);
    }
  }
  const ProgramResult result = child.Wait(5000);
  close(chipSide);
  close(master);
  EXPECT_NE(0u, goneAt) << "tarnstep still ran 8 s after the line hung up";
  EXPECT_LT(goneAt - hungUp, 5000u);
  EXPECT_EQ(7, result.exitStatus);
  EXPECT_EQ(LostLine(port), result.err);
  EXPECT_TRUE(after.empty()) << after.size() << " bytes reached the line after it hung up";
}

// A second program reading the same port (a getty, a modem manager, a forgotten terminal) takes
// some of the chip's bytes. A read that then finds nothing is no data, not a lost port: tarnstep
// keeps waiting in synchronisation, as it would for a silent chip.
TEST_F(TarnstepE2e, SecondReaderTakingBytesIsNoLostPort) {
  const std::string file = WriteImage(4096, 3);
  const int master = OpenMaster();
  ASSERT_GE(master, 0);
  const std::string port = ptsname(master);
  const int reader = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // takes no lock, as they don't
  ASSERT_GE(reader, 0);
  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
  usleep(500000);  // tarnstep has set the line up (raw, VTIME 6 s) and waits for the chip

  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread other([&] {
    // Always waiting in read, as a getty is: it is first in line for every byte.
    while (!done) {
      std::uint8_t byte = 0;
      if (read(reader, &byte, 1) == 1) ++taken;
    }
  });
  // A chip that is not ready yet: a byte that is no header, twice a second, for longer than the
  // line's 6 s read timer.
  const std::uint64_t start = chipsim::MonotonicMs();
  while (chipsim::MonotonicMs() - start < 7000 && !Exited(child.pid())) {
    const std::uint8_t noise = 0x00;
    ASSERT_EQ(1, write(master, &noise, 1));
    usleep(500000);
  }
  const bool stillWaiting = !Exited(child.pid());
  kill(child.pid(), SIGTERM);
  const ProgramResult result = child.Wait(5000);
  done = true;
  close(master);  // ends the reader's wait
  other.join();
  close(reader);
  EXPECT_TRUE(stillWaiting) << "tarnstep ended with status " << result.exitStatus << ": " << result.err;
  EXPECT_GT(taken.load(), 0) << "the second reader took none of the chip's bytes";
  EXPECT_EQ(SIGTERM, result.termSignal);
  EXPECT_EQ("", result.err);
}

// The chip's last request has been answered: a port that goes away during the CTS watch does not
// turn the complete download into a failure.
TEST_F(TarnstepE2e, PortLostAfterTheLastRequestLeavesTheDownloadComplete) {
  for (const Protocol protocol : {Protocol::kLengthRequest, Protocol::kOffsetRequest}) {
    SCOPED_TRACE(Name(protocol));
    const std::string file = WriteImage(8192, 9);
    auto chip = std::make_unique<chipsim::Session>(ChipOptions(protocol));
    const std::string port = chip->Open();
    ASSERT_FALSE(port.empty()) << chip->error();
    ChildProcess child;
    ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
    const pid_t pid = child.pid();
    const chipsim::Report report = chip->Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
    EXPECT_TRUE(report.completed);
    chip.reset();  // tarnstep now pauses before its CTS watch
    const ProgramResult result = child.Wait(30000);
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_EQ("", result.err);
    ExpectCompleteOutput(result.out, Banner(port, file) + Progress(image_, protocol, 4096));
  }
}

TEST_F(TarnstepE2e, PortLockedByAnotherProgramEndsBeforeAnyByte) {
  const std::string file = WriteImage(4096, 3);
  chipsim::Session chip(chipsim::Options{});
  const std::string port = chip.Open();
  ASSERT_FALSE(port.empty()) << chip.error();
  const int other = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  const ProgramResult result = RunProgram({TARNSTEP_BIN, port, "115200", "0", file});
  close(other);
  EXPECT_EQ(1, result.exitStatus);
  EXPECT_EQ("Serial port " + port + " is in use: another process holds its lock\n", result.err);
  EXPECT_EQ(Banner(port, file) + "\nPort is not open or file not found\n" + Failure(1), result.out);
}

}  // namespace

namespace {

// The switch's reopening meets no port: the adapter's node is gone (its link dangles), or
// another file stands in the port's place. Either ends the run at once, 7 for the one and 6 for
// the other, instead of waiting out the time-outs on a port that is not there.
TEST_F(TarnstepE2e, ReopeningThatFailsEndsTheRunAtOnce) {
  const std::string file = WriteImage(4096, 3);
  const std::string other = dir_.File("not-a-tty");
  WriteFileBytes(other, "a file");
  const struct {
    const char* name;
    std::string target;
    int status;
    std::string err;  // after the port's name
  } kCases[] = {
      {"the device gone", dir_.File("gone"), 7, ": No such file or directory\n"},
      {"another file in its place", other, 6, " could not be reopened at 3000000 baud: Inappropriate ioctl for device\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    chipsim::Session chip(ChipOptions(Protocol::kOffsetRequest, 3000000));
    const std::string pty = chip.Open();
    ASSERT_FALSE(pty.empty()) << chip.error();
    const std::string port = dir_.File("ttyLINK");
    unlink(port.c_str());
    ASSERT_EQ(0, symlink(pty.c_str(), port.c_str()));
    setenv("TARNSTEP_SWAP_PATH", port.c_str(), 1);
    setenv("TARNSTEP_SWAP_TO", c.target.c_str(), 1);
    setenv("TARNSTEP_SWAP_AT", "2", 1);
    ChildProcess child;
    const bool started = child.Start({TARNSTEP_SWAP_BIN, port, "115200", "0", file, "3000000"});
    for (const char* name : {"TARNSTEP_SWAP_PATH", "TARNSTEP_SWAP_TO", "TARNSTEP_SWAP_AT"}) unsetenv(name);
    ASSERT_TRUE(started);
    const pid_t pid = child.pid();
    std::uint64_t flippedMs = 0, exitedMs = 0;
    chip.Run(chipsim::MonotonicMs() + 30000, [&] {
      char target[4096] = {};
      if (flippedMs == 0 && readlink(port.c_str(), target, sizeof target - 1) > 0 && c.target == target) {
        flippedMs = chipsim::MonotonicMs();
      }
      if (!Exited(pid)) return false;
      exitedMs = chipsim::MonotonicMs();
      return true;
    });
    const ProgramResult result = child.Wait(30000);
    ASSERT_NE(0u, flippedMs) << "the port never flipped";
    EXPECT_LT(exitedMs - flippedMs, 1000u) << "ms from the failed reopening to the end of the run";
    EXPECT_EQ(c.status, result.exitStatus);
    EXPECT_EQ(Failure(c.status), result.out.substr(result.out.size() - std::min(result.out.size(), Failure(c.status).size())));
    EXPECT_EQ(std::string::npos, result.out.find("Non-empty")) << result.out;
    const std::string named = c.status == 7 ? "Lost serial port " + port + c.err : "Serial port " + port + c.err;
    EXPECT_TRUE(result.err.size() >= named.size() && result.err.compare(result.err.size() - named.size(), named.size(), named) == 0)
        << result.err;
  }
}

}  // namespace

// The port goes away under tarnstep (a USB adapter unplugged, the line hung up), or another
// program holds it: tarnstep ends with a message instead of waiting for ever.
#include <fcntl.h>
#include <sys/file.h>

#include <memory>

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

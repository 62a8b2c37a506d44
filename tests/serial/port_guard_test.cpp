// What the port services do besides setting the line: low latency on the driver and giving it
// back, the speed read back after setting it, and the lock that keeps a second program off the
// port.
#include <csignal>
#include <cstring>
#include <sys/file.h>
#include <sys/resource.h>

#include <vector>

#include "fake_driver.h"
#include "pty_fixture.h"
#include "support/child_bound.h"
#include "serial/low_latency.h"
#include "serial/port_record.h"

namespace {

class PortGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    fw_upload_ForgetPort();
    if (!pty_.Open()) GTEST_SKIP() << "no pseudo-terminal available";
    driver_.Install();
  }
  void TearDown() override {
    fw_upload_RestoreLatency(fw_upload_LatencyChangedFd());  // a port a test closed by hand
    FakeDriver::Uninstall();
    fw_upload_ForgetPort();
  }

  std::int32_t Open(std::int32_t rate = 115200, std::uint8_t flow = 0) {
    return fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), rate, 0, 1, 8, flow);
  }

  Pty pty_;
  FakeDriver driver_;
};

TEST_F(PortGuardTest, LowLatencyIsAskedForOnEveryOpenAndGivenBackOnClose) {
  const std::int32_t first = Open();
  ASSERT_LE(first, PORT_HANDLE_MAX);
  EXPECT_TRUE(driver_.LowLatency(first));
  EXPECT_EQ(first, fw_upload_LatencyChangedFd());

  // The baud-rate switch: close, then open again.
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(first));
  EXPECT_FALSE(driver_.LowLatency(first)) << "the earlier setting comes back before the close";
  EXPECT_EQ(-1, fw_upload_LatencyChangedFd());
  const std::int32_t second = Open(3000000, 1);
  ASSERT_LE(second, PORT_HANDLE_MAX);
  EXPECT_TRUE(driver_.LowLatency(second));

  fw_upload_RestoreLatency(second);
  EXPECT_FALSE(driver_.LowLatency(second));
  EXPECT_EQ(4, driver_.sets);  // on, off at the close, on again, off
  close(second);
}

TEST_F(PortGuardTest, DriversWithoutLowLatencyAreLeftAloneQuietly) {
  struct Case {
    const char* name;
    int getError;
    int setError;
    int initialFlags;
  };
  const Case cases[] = {
      {"no serial settings (a pseudo-terminal)", ENOTTY, 0, 0},
      {"low latency refused", 0, EINVAL, 0},
      {"not permitted", 0, EPERM, 0},
      {"already on: nothing to give back", 0, 0, ASYNC_LOW_LATENCY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = FakeDriver{};
    driver_.getError = c.getError;
    driver_.setError = c.setError;
    driver_.initialFlags = c.initialFlags;
    testing::internal::CaptureStderr();
    const std::int32_t port = Open();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_LE(port, PORT_HANDLE_MAX) << "the download goes on";
    EXPECT_EQ(-1, fw_upload_LatencyChangedFd());
    EXPECT_EQ(0, driver_.sets);
    EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
    EXPECT_EQ(0, driver_.sets) << "nothing is given back that was not changed";
  }
}

// Every signal whose default action ends the process and that can be caught.
std::vector<int> SignalsThatEndTheProcess() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                              SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGXCPU, SIGXFSZ, SIGILL,  SIGTRAP,
                              SIGABRT, SIGBUS,  SIGFPE,  SIGSEGV, SIGSYS};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef TARNSTEP_TESTS_UNDER_QEMU
  // qemu-user has no host signal left to carry the target's last two real-time signals.
  const int lastRealTime = SIGRTMAX - 2;
#else
  const int lastRealTime = SIGRTMAX;
#endif
  for (int sig = SIGRTMIN; sig <= lastRealTime; ++sig) signals.push_back(sig);
  return signals;
}

// Whether `sig` had an action other than the default before the port was opened (a sanitizer's
// handler for the faults): the hooks leave such a signal as it is.
bool ActionIsNotTheDefault(int sig) {
  struct sigaction current {};
  sigaction(sig, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
}

// A stack overflow: each call keeps a page of its own until the stack runs out.
volatile int recursionLimit = 1 << 30;  // far past any stack
[[gnu::noinline]] int RecurseWithoutEnd(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return depth < recursionLimit ? RecurseWithoutEnd(depth + 1) + frame[0] : 0;
}

// In a child process: the driver's last word about the flag shows on standard error. A child
// that does not end stops the test at its bound (ASSERT): the next ones would wait as long each.
TEST_F(PortGuardTest, PortIsReleasedWhenTheProcessEnds) {
  driver_.announceSets = true;
  const auto openThen = [this](auto end) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (Open() > PORT_HANDLE_MAX) std::_Exit(99);
    end();
    std::_Exit(98);
  };
  // A normal exit keeps the output for the chip; a signal discards what flow control holds back.
  const char* const restored = "^driver: low latency on\ndriver: low latency off\n$";
  const char* const discardedAndRestored =
      "^driver: low latency on\ndriver: output discarded\ndriver: low latency off\n$";
  EXPECT_EXIT(Bounded([&] { openThen([] { std::exit(4); }); }), testing::ExitedWithCode(4), restored);
  // (qemu-user adds a line of its own for a signal that dumps core.)
  const std::string discardedAndRestoredThenQemu =
      std::string(discardedAndRestored, std::strlen(discardedAndRestored) - 1) + "(qemu: uncaught target signal [^\n]*\n)?$";
  for (const int sig : SignalsThatEndTheProcess()) {
    SCOPED_TRACE(testing::Message() << "signal " << sig << " (" << strsignal(sig) << ")");
    if (ActionIsNotTheDefault(sig)) continue;
    ASSERT_EXIT(Bounded([&] { openThen([sig] { std::raise(sig); }); }), testing::KilledBySignal(sig),
                discardedAndRestoredThenQemu);
  }
  // A real fault, not a raised one: the handler gives the flag back, then the fault recurs and
  // ends the process. A stack overflow needs the handler's own stack.
  if (!ActionIsNotTheDefault(SIGSEGV)) {
    const auto overflow = [&] { openThen([] { RecurseWithoutEnd(0); }); };
    EXPECT_EXIT(Bounded(overflow), testing::KilledBySignal(SIGSEGV), discardedAndRestoredThenQemu);
  }
  // Without low latency to give back, a signal still discards the held-back output.
  driver_.getError = ENOTTY;
  EXPECT_EXIT(Bounded([&] { openThen([] { std::raise(SIGTERM); }); }), testing::KilledBySignal(SIGTERM),
              "^driver: output discarded\n$");
}

// A signal in the narrow windows around the change: while the driver is setting the flag (a USB
// control transfer on an adapter), and while it is being given back at the switch's close. The
// flag must end as it was before the run. A child that does not end stops the test at its bound.
TEST_F(PortGuardTest, SignalWhileTheFlagChangesLeavesItAsItWas) {
  struct Case {
    const char* name;
    int call;  // 1: the get before setting, 2: the set, 3: the get before clearing
  };
  const Case cases[] = {{"during the setting", 2}, {"just before the clearing", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_ = FakeDriver{};
    driver_.Install();
    driver_.announceSets = true;
    driver_.raiseSignal = SIGTERM;
    driver_.raiseAtCall = c.call;
    const auto run = [this] {
      const std::int32_t port = Open();
      if (port > PORT_HANDLE_MAX) std::_Exit(99);
      fw_upload_ComClosePort_Linux(port);
      std::_Exit(98);
    };
    ASSERT_EXIT(Bounded(run), testing::KilledBySignal(SIGTERM),
                "^driver: low latency on\ndriver: output discarded\ndriver: low latency off\n$");
  }
}

// CTS as the driver reports it; a driver that reports no modem lines reads as CTS not asserted.
TEST_F(PortGuardTest, CtsIsReadFromTheDriversModemLines) {
  const std::int32_t port = Open();
  ASSERT_LE(port, PORT_HANDLE_MAX);
  struct Case {
    const char* name;
    bool reported;
    int lines;
    std::int32_t ctsHigh;
  };
  const Case cases[] = {
      {"CTS asserted", true, TIOCM_CTS | TIOCM_DSR, 0},
      {"CTS not asserted, the other lines up", true, TIOCM_DSR | TIOCM_CD | TIOCM_RI | TIOCM_RTS | TIOCM_DTR, 1},
      {"no modem lines from the driver (a pseudo-terminal)", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.reportLines = c.reported;
    driver_.lines = c.lines;
    EXPECT_EQ(c.ctsHigh, fw_upload_ComCtsHigh_Linux(port));
  }
  close(port);
}

TEST_F(PortGuardTest, RateTheDriverCannotDoEndsTheFirstOpenAndIsReportedAtTheSwitch) {
  driver_.chosenSpeed = B9600;  // a 16550 whose base is 115200, asked for 3000000
  const std::string expected = "Serial port " + pty_.slavePath + " cannot run at 3000000 baud: the driver chose 9600\n";

  testing::internal::CaptureStderr();
  EXPECT_EQ(INVALID_PORT, Open(3000000));
  EXPECT_EQ(expected, testing::internal::GetCapturedStderr());
  EXPECT_EQ(-1, fw_upload_LatencyChangedFd()) << "a port given up is not changed";

  // At the switch's reopening the port stays open: the fallback to the first rate follows.
  driver_.chosenSpeed = B0;
  const std::int32_t first = Open(115200);
  ASSERT_LE(first, PORT_HANDLE_MAX);
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(first));
  driver_.chosenSpeed = B9600;
  testing::internal::CaptureStderr();
  const std::int32_t reopened = Open(3000000, 1);
  EXPECT_EQ(expected, testing::internal::GetCapturedStderr());
  EXPECT_LE(reopened, PORT_HANDLE_MAX);
  close(reopened);
}

TEST_F(PortGuardTest, SpeedReadBackThatSaysNothingIsNotReported) {
  struct Case {
    const char* name;
    std::int32_t rate;
    speed_t readBack;  // B0: as set
  };
  const Case cases[] = {
      {"the rate the driver took", 115200, B0},
      {"a rate outside the table: the hang-up setting asked for", 2000000, B115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.chosenSpeed = c.readBack;
    testing::internal::CaptureStderr();
    const std::int32_t port = Open(c.rate);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_LE(port, PORT_HANDLE_MAX);
    close(port);
  }
}

// flock belongs to the open file, so the switch's close lets go of it. A program that takes it
// before the reopening ends the run at once as a failed switch, with no wait on a port that is
// not there and no word that blames the chip.
TEST_F(PortGuardTest, LockTakenAtTheSwitchEndsTheRunAtOnce) {
  const std::int32_t first = Open();
  ASSERT_LE(first, PORT_HANDLE_MAX);
  ASSERT_EQ(0, fw_upload_ComClosePort_Linux(first));
  const int other = open(pty_.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  const timespec start = StartClock();
  EXPECT_EXIT(Bounded([&] { Open(3000000, 1); }), testing::ExitedWithCode(6),
              "^Serial port " + pty_.slavePath + " is in use: another process holds its lock\n$");
  EXPECT_LT(ElapsedMs(start), 2000);
  close(other);
}

TEST_F(PortGuardTest, PortLockedByAnotherProgramIsRefusedBeforeAnyByte) {
  const int other = open(pty_.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  termios raw{};
  ASSERT_EQ(0, tcgetattr(other, &raw));
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 5;
  ASSERT_EQ(0, tcsetattr(other, TCSANOW, &raw));
  pty_.Send({0x11, 0x22});  // input the other program has not read yet

  testing::internal::CaptureStderr();
  EXPECT_EQ(INVALID_PORT, Open());
  EXPECT_EQ("Serial port " + pty_.slavePath + " is in use: another process holds its lock\n",
            testing::internal::GetCapturedStderr());
  std::uint8_t left[4];
  EXPECT_EQ(2, read(other, left, sizeof left)) << "the other program's input was not flushed";
  EXPECT_EQ(-1, fw_upload_LatencyChangedFd());

  // Once the other program lets go, the port opens and is locked in turn.
  close(other);
  const std::int32_t port = Open();
  ASSERT_LE(port, PORT_HANDLE_MAX);
  const int third = open(pty_.slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(third, 0);
  EXPECT_EQ(-1, flock(third, LOCK_EX | LOCK_NB));
  EXPECT_EQ(EWOULDBLOCK, errno);
  close(third);
  close(port);
}

}  // namespace

// The CTS watch after a complete download, on a line whose driver can wait for a change of the
// modem lines and counts them (tarnstep_modem), with CTS never asserted: the watch ends within its
// window whatever signals tarnstep inherits blocked or ignored, and a signal that ends the process
// by default still ends it during the watch.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

// The 500 ms pause and the 500 ms window with time to spare, from the chip's last request on.
constexpr int kWatchBoundMs = 5000;

const std::regex kNotAsserted("\nDownload Complete\ntime:[0-9]+\nCTS is high\nError code is 0\n$");

class CtsWatchE2e : public TarnstepE2e {
 protected:
  void SetUp() override {
    if (!TestEmulator().empty()) GTEST_SKIP() << "run natively only: the wrappers are the host's programs";
    file_ = WriteImage(4096, 3);
  }

  // tarnstep_modem on the chip's line, started through `wrapper`'s command (if any); once the
  // chip's exchange has ended, `duringWatch` (if any) is called with its process.
  ProgramResult Run(const std::vector<std::string>& wrapper, const std::function<void(pid_t)>& duringWatch = {}) {
    chipsim::Session chip(ChipOptions(Protocol::kLengthRequest));
    const std::string port = chip.Open();
    EXPECT_FALSE(port.empty()) << chip.error();
    std::vector<std::string> command = wrapper;
    command.insert(command.end(), {TARNSTEP_MODEM_BIN, port, "115200", "0", file_});
    ChildProcess child;
    if (!child.Start(command)) {
      ADD_FAILURE() << "tarnstep_modem did not start";
      return {};
    }
    const pid_t pid = child.pid();
    const chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 30000, [pid] { return Exited(pid); });
    EXPECT_TRUE(report.completed) << "the download did not complete";
    if (duringWatch) duringWatch(pid);
    return child.Wait(kWatchBoundMs);
  }

  std::string file_;
};

TEST_F(CtsWatchE2e, TheWatchEndsWithinItsWindowWhateverSignalsItInherits) {
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
  };
  const Case cases[] = {
      {"signals as a shell leaves them", {}},
      {"every signal blocked", {"env", "--block-signal"}},
      {"every signal ignored", {"env", "--ignore-signal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = Run(c.wrapper);
    EXPECT_FALSE(result.timedOut) << "the watch was still running " << kWatchBoundMs << " ms after the chip's last request";
    EXPECT_EQ(0, result.exitStatus) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, kNotAsserted)) << result.out;
  }
}

// The watch's window has begun (its first look at the driver's counters) and lasts 500 ms: a
// signal sent now arrives while it waits.
TEST_F(CtsWatchE2e, ARealTimeSignalDuringTheWatchEndsTheProcess) {
  const std::string watched = dir_.File("watched");
  setenv("MODEM_SHIM_WATCHED", watched.c_str(), 1);
  bool sent = false;
  const ProgramResult result = Run({}, [&](pid_t pid) {
    struct stat st {};
    for (int i = 0; i < kWatchBoundMs / 2 && stat(watched.c_str(), &st) != 0; ++i) usleep(1000);
    sent = stat(watched.c_str(), &st) == 0 && kill(pid, SIGRTMIN) == 0;
  });
  unsetenv("MODEM_SHIM_WATCHED");
  ASSERT_TRUE(sent) << "the watch never began";
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(SIGRTMIN, result.termSignal) << "exit status " << result.exitStatus << "; " << result.out;
}

}  // namespace

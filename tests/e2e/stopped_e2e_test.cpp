// tarnstep stopped by a signal in the middle of a transfer, its standard output on a pipe as in a
// factory script: the log keeps every whole line printed before the signal, and the status
// still shows the signal.
#include <csignal>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

TEST_F(TarnstepE2e, StoppedBySigtermKeepsEveryWholeLineOnAPipe) {
  // Small enough that its progress lines up to the middle cannot fill a stdio buffer, which
  // would write the earlier lines out anyway.
  constexpr std::size_t kSmallImage = 16 * 1024;
  const std::string file = WriteImage(kSmallImage, 21);
  chipsim::Options options = ChipOptions(Protocol::kOffsetRequest);
  options.announce = true;  // a whole line printed during the download: "ChipID is : ..."
  options.imageSize = kSmallImage;
  pid_t pid = -1;
  bool stopped = false;
  options.atHalfImage = [&](std::size_t) { stopped = kill(pid, SIGTERM) == 0; };
  chipsim::Session chip(options);
  const std::string port = chip.Open();
  ASSERT_FALSE(port.empty()) << chip.error();

  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}, "", true));
  pid = child.pid();
  const chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
  const ProgramResult result = child.Wait(30000);

  ASSERT_TRUE(stopped) << "the chip never reached the middle of the transfer";
  EXPECT_FALSE(report.completed);
  EXPECT_EQ(SIGTERM, result.termSignal);
  const std::string lines = Banner(port, file) + "\nChipID is : 1234, Version is : 1\n";
  ASSERT_GE(result.out.size(), lines.size()) << result.out;
  EXPECT_EQ(lines, result.out.substr(0, lines.size()));
  // Whatever follows is progress, cut where the signal came.
  EXPECT_EQ(std::string::npos, result.out.find('\n', lines.size())) << result.out;
}

}  // namespace

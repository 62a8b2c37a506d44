// The unplug fault with tarnstep on the line: the chip closes its end at each point, and the
// loader must notice the lost port, say so and end with result 7 within 5 s.
#include "e2e_fixture.h"

namespace {

using namespace e2e;
using chipsim::UnplugPoint;

constexpr int kLossLimitMs = 5000;  // from the loss of the port to the loader's exit
// Slack for timing noise: with the 5000 ms limit, the loader may end up to 5200 ms after the
// chip's recorded unplug time.
constexpr int kMeasureSlackMs = 200;

using Unplug = TarnstepE2e;

// Each case pairs a protocol with an unplug point, and some add a second rate, so the loss is hit
// during synchronisation, rate switch and transfer.
TEST_F(Unplug, TheLoaderEndsWithResult7WhereverTheLineIsLost) {
  const std::string file = WriteImage(20000, 5);
  struct Case {
    Protocol protocol;
    UnplugPoint at;
    // Null means no sixth argument is passed and the chip gets second rate 0.
    const char* second;  // second rate, or null
  };
  const Case cases[] = {
      {Protocol::kLengthRequest, UnplugPoint::kSync, nullptr},
      {Protocol::kLengthRequest, UnplugPoint::kSwitch, "3000000"},
      {Protocol::kLengthRequest, UnplugPoint::kTransfer, nullptr},
      {Protocol::kOffsetRequest, UnplugPoint::kSync, "115200"},
      {Protocol::kOffsetRequest, UnplugPoint::kSwitch, "115200"},
      {Protocol::kOffsetRequest, UnplugPoint::kTransfer, "3000000"},
  };
  for (const Case& c : cases) {
    const bool length = c.protocol == Protocol::kLengthRequest;
    SCOPED_TRACE(std::string(length ? "length" : "offset") + " at " + chipsim::UnplugPointName(c.at) +
                 (c.second != nullptr ? std::string(" to ") + c.second : ""));
    chipsim::Options options;
    options.protocol = c.protocol;
    // For example "3000000" becomes 3000000, and a null second rate becomes 0.
    options.secondRate = c.second != nullptr ? std::stoi(c.second) : 0;
    // Line-speed checking is dropped only under QEMU above 460800, so the 3000000 cases skip it
    // there while the 115200 cases keep it.
    options.verifyLineSpeed = !(kUnderQemu && options.secondRate > 460800);
    options.faults = chipsim::FaultBit(chipsim::Fault::kUnplug);
    options.unplugAt = c.at;
    options.imageSize = image_.size();
    chipsim::Session chip(options);
    const std::string port = chip.Open();
    ASSERT_FALSE(port.empty()) << chip.error();
    std::vector<std::string> command = {TARNSTEP_BIN, port, "115200", "0", file};
    if (c.second != nullptr) command.push_back(c.second);
    ChildProcess child;
    ASSERT_TRUE(child.Start(command));
    const pid_t pid = child.pid();
    // The chip runs until the loader exits or 60 s pass, whichever comes first.
    const chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
    ASSERT_TRUE(report.unplugged) << "the chip never reached its unplug point";
    EXPECT_EQ(c.at, report.unpluggedAt);
    EXPECT_FALSE(report.completed);
    // A shorter assembled image shows the unplug cut the transfer before the end.
    EXPECT_LT(report.assembled.size(), image_.size());
    // One second beyond the limit, so an overdue exit is reported by the check below rather than
    // left waiting.
    const ProgramResult result = child.Wait(kLossLimitMs + 1000);
    const std::uint64_t endedMs = chipsim::MonotonicMs();

    if (result.timedOut) {
      ADD_FAILURE() << "tarnstep still ran " << kLossLimitMs + 1000 << " ms after the chip unplugged";
      // A timed-out result has no exit status or output worth checking, so the case stops here.
      continue;
    }
    // The end time is read after Wait returns and so includes its latency, which the slack
    // absorbs.
    EXPECT_LE(endedMs - report.unpluggedMs, static_cast<std::uint64_t>(kLossLimitMs + kMeasureSlackMs));
    EXPECT_EQ(7, result.exitStatus);
    EXPECT_EQ(0u, result.out.find("Protocol: Quenvar Proprietary\n")) << result.out;
    const std::string failure = "\nDownload Error\nError code is 7\n";
    // The size test comes first so that compare never gets a start position past the end of short
    // output.
    EXPECT_TRUE(result.out.size() >= failure.size() &&
                result.out.compare(result.out.size() - failure.size(), failure.size(), failure) == 0)
        << result.out;
    // One line, naming the port and the system's reason.
    EXPECT_EQ("Lost serial port " + port + ": Input/output error\n", result.err);
  }
}

// A point that the download never passes: the fault is not applied and the image arrives.
TEST_F(Unplug, AtASwitchThatDoesNotComeTheDownloadCompletes) {
  const std::string file = WriteImage(4096, 5);
  chipsim::Options options;
  options.faults = chipsim::FaultBit(chipsim::Fault::kUnplug);
  // No second rate is given, so no switch takes place and the unplug point is never reached.
  options.unplugAt = UnplugPoint::kSwitch;
  chipsim::Session chip(options);
  const std::string port = chip.Open();
  ASSERT_FALSE(port.empty()) << chip.error();
  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
  const pid_t pid = child.pid();
  const chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
  const ProgramResult result = child.Wait(30000);
  EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
  EXPECT_TRUE(report.completed);
  EXPECT_FALSE(report.unplugged);
  // An empty fault list shows the unplug was never applied.
  EXPECT_TRUE(report.faults.empty());
  EXPECT_TRUE(image_ == report.assembled);
}

}  // namespace

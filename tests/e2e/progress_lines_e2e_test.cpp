// TARNSTEP_PROGRESS=lines: tarnstep's progress as a journal or a job's log holds it, written into
// a pipe. Of the lines a terminal gets, those a second apart, each ending in a newline, and
// always the last one.
#include <stdlib.h>

#include <regex>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

// Sets TARNSTEP_PROGRESS for the programs this test starts.
class ProgressVariable {
 public:
  explicit ProgressVariable(const char* value) { setenv("TARNSTEP_PROGRESS", value, 1); }
  ~ProgressVariable() { unsetenv("TARNSTEP_PROGRESS"); }
  ProgressVariable(const ProgressVariable&) = delete;
  ProgressVariable& operator=(const ProgressVariable&) = delete;
};

std::vector<std::string> Split(const std::string& text, char end) {
  std::vector<std::string> pieces;
  for (std::size_t from = 0, at; (at = text.find(end, from)) != std::string::npos; from = at + 1) {
    pieces.push_back(text.substr(from, at - from));
  }
  return pieces;
}

// The progress lines between the banner and `outcome`, after checking that nothing else is there
// and that each ends in a newline.
std::vector<std::string> LogLines(const std::string& out, const std::string& banner, const std::string& outcome) {
  EXPECT_EQ(std::string::npos, out.find('\r')) << "a carriage return in: " << out;
  EXPECT_EQ(0u, out.find(banner)) << out;
  const std::size_t end = out.find(outcome);
  if (out.find(banner) != 0 || end == std::string::npos || end < banner.size()) {
    ADD_FAILURE() << "no " << outcome << " after the banner in: " << out;
    return {};
  }
  const std::string progress = out.substr(banner.size(), end - banner.size());
  EXPECT_TRUE(progress.empty() || progress.back() == '\n') << progress;
  return Split(progress, '\n');
}

// `lines` are some of the terminal's `terminal` lines, in their order, the last among them.
void ExpectTerminalLinesWithTheLast(const std::vector<std::string>& lines, const std::vector<std::string>& terminal) {
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(terminal.empty());
  std::size_t next = 0;
  for (const std::string& line : lines) {
    while (next < terminal.size() && terminal[next] != line) ++next;
    ASSERT_LT(next, terminal.size()) << "not a progress line of the download, or out of order: " << line;
    ++next;
  }
  EXPECT_EQ(terminal.back(), lines.back());
}

// The chip moves bytes at 115200 baud, so the download takes about 4 s.
TEST_F(TarnstepE2e, ProgressForALogIsALineASecondAndTheLast) {
  const ProgressVariable lines("lines");
  for (const Protocol protocol : {Protocol::kLengthRequest, Protocol::kOffsetRequest}) {
    SCOPED_TRACE(Name(protocol));
    const std::string file = WriteImage(48 * 1024, 17);
    chipsim::Options options = ChipOptions(protocol);
    options.pace = true;
    options.spin = false;  // the loader's timing is not measured here; leave the processor to it
    const DownloadRun run = Download(options, {"115200", "0", file}, true);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectImageReceived(run);
    const std::vector<std::string> got = LogLines(run.program.out, Banner(run.port, file), "\nDownload Complete\n");
    ExpectTerminalLinesWithTheLast(got, Split(Progress(image_, protocol, options.maxRequest), '\r'));
    std::smatch time;
    ASSERT_TRUE(std::regex_search(run.program.out, time, std::regex("\ntime:([0-9]+)\nCTS is high\nError code is 0\n$")))
        << run.program.out;
    // tarnstep's own clock: a line at its start, one a second at most, and the held last one.
    const std::size_t seconds = std::stoul(time[1]) / 1000;
    EXPECT_LE(got.size(), seconds + 2) << run.program.out;
    EXPECT_GE(got.size(), 3u) << "no line between the first and the last in " << seconds << " s";
  }
}

// The progress line held back when the port goes away is the last line before the outcome.
TEST_F(TarnstepE2e, ProgressForALogEndsWithTheStateAtALostPort) {
  const ProgressVariable lines("lines");
  const std::string file = WriteImage(kImageSize, 19);
  chipsim::Options options = ChipOptions(Protocol::kOffsetRequest);
  options.faults = chipsim::FaultBit(chipsim::Fault::kUnplug);
  options.unplugAt = chipsim::UnplugPoint::kTransfer;
  options.imageSize = image_.size();
  const DownloadRun run = Download(options, {"115200", "0", file}, true);
  ASSERT_TRUE(run.chip.unplugged);
  EXPECT_EQ(7, run.program.exitStatus) << run.program.err;
  const std::vector<std::string> got = LogLines(run.program.out, Banner(run.port, file), Failure(7));
  ASSERT_FALSE(got.empty());
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(got.back(), counts, std::regex("File downloaded: +([0-9]+): +([0-9]+)")));
  // The chip unplugs once half the image has arrived; the loader had served at least that.
  EXPECT_GE(std::stoul(counts[1]), kImageSize / 2) << run.program.out;
  EXPECT_EQ(std::to_string(kImageSize), counts[2].str());
}

// Only the exact value asks for lines: anything else gets the terminal's output byte for byte.
TEST_F(TarnstepE2e, ProgressForATerminalUnlessTheValueIsExactlyLines) {
  for (const char* value : {"", "LINES", "lines "}) {
    SCOPED_TRACE(std::string("TARNSTEP_PROGRESS='") + value + "'");
    const ProgressVariable other(value);
    const std::string file = WriteImage(20000, 21);
    const chipsim::Options options = ChipOptions(Protocol::kOffsetRequest);
    const DownloadRun run = Download(options, {"115200", "0", file}, true);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectCompleteOutput(run.program.out,
                         Banner(run.port, file) + Progress(image_, Protocol::kOffsetRequest, options.maxRequest));
  }
}

}  // namespace

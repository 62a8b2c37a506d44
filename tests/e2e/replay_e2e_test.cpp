// A faulted download recorded with the wire trace and played again by the chip emulator: against
// the same tarnstep it is the same run (the same output, exit status and verdict); against a
// loader that answers otherwise it diverges at the event where the answer first differs.
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"
#include "trace_replay.h"

namespace {

using namespace e2e;
using chipsim::Fault;
using replay_test::Comparable;

struct FaultedRun {
  const char* name;
  Protocol protocol;
  Fault fault;
  const char* second;  // second rate, or null
  int status;          // tarnstep's exit status, in the recording and the replay
};

// The six faults of the trace's own tests. switch_silent and silent wait out the loader's
// 20000 ms limit twice, once recorded and once replayed.
const FaultedRun kFaultedRuns[] = {
    {"bad_crc8", Protocol::kOffsetRequest, Fault::kBadCrc8, "3000000", 0},
    {"error_resend", Protocol::kOffsetRequest, Fault::kErrorResend, nullptr, 0},
    {"queued_3", Protocol::kLengthRequest, Fault::kQueued3, nullptr, 0},
    {"switch_silent", Protocol::kLengthRequest, Fault::kSwitchSilent, "3000000", 0},
    {"silent", Protocol::kOffsetRequest, Fault::kSilent, nullptr, 4},
    {"unplug", Protocol::kLengthRequest, Fault::kUnplug, "115200", 7},
};

void PrintTo(const FaultedRun& run, std::ostream* out) { *out << run.name; }

class FaultedReplay : public TarnstepE2e, public testing::WithParamInterface<FaultedRun> {};

TEST_P(FaultedReplay, IsTheSameRun) {
  const FaultedRun& c = GetParam();
  const std::string file = WriteImage(20000, 7);
  const std::string trace = dir_.File("trace.txt");
  std::vector<std::string> args = {"115200", "0", file};
  if (c.second != nullptr) args.push_back(c.second);
  chipsim::Options options = ChipOptions(c.protocol, c.second != nullptr ? std::stoi(c.second) : 0);
  options.faults = chipsim::FaultBit(c.fault);
  options.imageSize = image_.size();

  const replay_test::Recorded recorded = replay_test::Record(options, trace, args);
  ASSERT_EQ(c.status, recorded.program.exitStatus) << recorded.program.out << recorded.program.err;
  ASSERT_EQ(1u, recorded.chip.faults.size()) << "the fault was not applied";

  const replay_test::Replayed replayed = replay_test::Replay(trace, args, &image_, !kUnderQemu);
  EXPECT_EQ("same run", replayed.result.Verdict()) << replayed.result.Difference();
  EXPECT_EQ(c.status, replayed.program.exitStatus);
  EXPECT_EQ(Comparable(recorded.program.out, recorded.port), Comparable(replayed.program.out, replayed.port));
  EXPECT_EQ(Comparable(recorded.program.err, recorded.port), Comparable(replayed.program.err, replayed.port));
  EXPECT_GT(replayed.result.chipWrites, 0u);
  EXPECT_GT(replayed.result.loaderWrites, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultedReplay, testing::ValuesIn(kFaultedRuns),
                         [](const testing::TestParamInfo<FaultedRun>& info) { return std::string(info.param.name); });

// The trace's line numbers, as the replay counts events.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = {""};  // line 0: none
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line after `from` that begins, after the time, with `text`.
int LineAfter(const std::vector<std::string>& lines, int from, const std::string& text) {
  for (int i = from + 1; i < static_cast<int>(lines.size()); ++i) {
    const std::size_t at = lines[static_cast<std::size_t>(i)].find_first_not_of(" 0123456789.");
    if (at != std::string::npos && lines[static_cast<std::size_t>(i)].compare(at, text.size(), text) == 0) return i;
  }
  return -1;
}

// The range of the offset protocol that holds image offset `offset`: its line, and in *first and
// *count its first image offset and its length.
int RangeHolding(const std::vector<std::string>& lines, long long offset, long long* first, unsigned long* count) {
  for (int i = 1; i < static_cast<int>(lines.size()); ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i)];
    const std::size_t at = line.find("= range: chip offset ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "= range: chip offset %*u is image offset %lld, %lu bytes;", first, count) == 2 &&
        *first <= offset && offset < *first + static_cast<long long>(*count)) {
      return i;
    }
  }
  return -1;
}

TEST_F(TarnstepE2e, ALoaderThatAnswersOtherwiseDivergesWhereItsAnswerDiffers) {
  const std::string file = WriteImage(20000, 9);
  const Bytes recordedImage = image_;
  const std::string trace = dir_.File("trace.txt");
  const std::vector<std::string> args = {"115200", "0", file};
  chipsim::Options options = ChipOptions(Protocol::kOffsetRequest);
  options.faults = chipsim::FaultBit(Fault::kBadCrc8);
  const replay_test::Recorded recorded = replay_test::Record(options, trace, args);
  ASSERT_EQ(0, recorded.program.exitStatus) << recorded.program.out;
  const std::string text = ReadFileBytes(trace);
  const std::vector<std::string> lines = Lines(text);

  // The CRC error reply, 7c 80, recorded as 7c 81: a loader whose reply differs.
  const int crcReply = LineAfter(lines, LineAfter(lines, 0, "= reply CRC error"), "> tx 1: 80");
  ASSERT_GT(crcReply, 0) << text;
  std::vector<std::string> edited = lines;
  edited[static_cast<std::size_t>(crcReply)].replace(edited[static_cast<std::size_t>(crcReply)].size() - 2, 2, "81");
  // A run that ended otherwise: the exit status recorded as 3.
  std::vector<std::string> otherEnd = lines;
  otherEnd.back().replace(otherEnd.back().size() - 1, 1, "3");

  // A loader that sends one image byte otherwise: past the first 16 bytes of its piece only the
  // image tells, among them the trace does too. The piece is answered by the write after it.
  long long first = 0;
  unsigned long count = 0;
  const int range = RangeHolding(lines, 5000, &first, &count);
  ASSERT_GT(range, 0) << text;
  ASSERT_GT(count, 32u);
  const int piece = LineAfter(lines, range, "> tx ");
  struct Case {
    const char* name;
    std::vector<std::string> trace;  // the lines of the trace played
    long long changedByte;           // image offset changed for the loader, or -1
    bool withImage;
    int event;                       // where the replay diverges, or 0 for the same run
  };
  const Case cases[] = {
      {"reply", edited, -1, true, crcReply},
      {"exit status", otherEnd, -1, true, static_cast<int>(lines.size()) - 1},
      {"data byte past the trace's", lines, first + 20, true, piece},
      {"data byte past the trace's, no image", lines, first + 20, false, 0},
      {"data byte among the trace's, no image", lines, first + 3, false, piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string played;
    for (std::size_t i = 1; i < c.trace.size(); ++i) played += c.trace[i] + "\n";
    const std::string playedPath = dir_.File("played.txt");
    WriteFileBytes(playedPath, played);
    Bytes loaderImage = recordedImage;
    if (c.changedByte >= 0) loaderImage[static_cast<std::size_t>(c.changedByte)] ^= 0x5A;
    ASSERT_TRUE(chipsim::WriteFile(file, loaderImage));

    const replay_test::Replayed replayed = replay_test::Replay(playedPath, args, c.withImage ? &recordedImage : nullptr, !kUnderQemu);
    if (c.event == 0) {
      EXPECT_EQ("same run", replayed.result.Verdict()) << replayed.result.Difference();
      continue;
    }
    ASSERT_GT(c.event, 1);
    EXPECT_EQ("diverged at event " + std::to_string(c.event), replayed.result.Verdict()) << replayed.result.Difference();
    EXPECT_EQ(c.event, replayed.result.event);
    EXPECT_FALSE(replayed.result.expected.empty());
    EXPECT_FALSE(replayed.result.got.empty());
  }
}

// A run killed where it could not say so (a watchdog's SIGKILL, a power cut) leaves its trace
// without its end. Cut after its first line, in the switch and in the transfer (and there in the
// middle of a line), it is the same run up to its last whole event, where the recording ends.
TEST_F(TarnstepE2e, ARecordingCutShortIsTheSameRunUpToWhereItEnds) {
  const std::string file = WriteImage(20000, 4);
  const std::string trace = dir_.File("trace.txt");
  const std::vector<std::string> args = {"115200", "0", file, "115200"};
  chipsim::Options options = ChipOptions(Protocol::kOffsetRequest, 115200);
  const replay_test::Recorded recorded = replay_test::Record(options, trace, args);
  ASSERT_EQ(0, recorded.program.exitStatus) << recorded.program.out;
  const std::string text = ReadFileBytes(trace);
  const std::vector<std::string> lines = Lines(text);
  const int reopening = LineAfter(lines, 0, "= switch: reopening the port at 115200");
  const int range = LineAfter(lines, LineAfter(lines, LineAfter(lines, 0, "= range: "), "= range: "), "> tx ");
  ASSERT_GT(reopening, 1) << text;
  ASSERT_GT(range, reopening) << text;
  struct Case {
    const char* name;
    int lines;        // whole lines kept
    std::size_t part;  // characters of the next line kept
  };
  const Case cases[] = {
      {"after the first line", 1, 0},
      {"in the switch", reopening, 0},
      {"in the transfer", range, 0},
      {"in the middle of a line", range, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut;
    for (int i = 1; i <= c.lines; ++i) cut += lines[static_cast<std::size_t>(i)] + "\n";
    cut += lines[static_cast<std::size_t>(c.lines) + 1].substr(0, c.part);
    const std::string cutPath = dir_.File("cut.txt");
    WriteFileBytes(cutPath, cut);
    const replay_test::Replayed replayed = replay_test::Replay(cutPath, args, &image_, !kUnderQemu);
    EXPECT_EQ("same run up to event " + std::to_string(c.lines) + ", where the recording ends",
              replayed.result.Verdict())
        << replayed.result.Difference();
    EXPECT_FALSE(replayed.program.timedOut) << "tarnstep was not ended";
  }
}

}  // namespace

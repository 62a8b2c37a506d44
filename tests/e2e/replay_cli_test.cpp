// chipsim --replay as a user runs it: the report and verdict after tarnstep's output, the exit
// status, and a clear message with exit status 2 for a trace or image it cannot use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chipsim/image.h"
#include "support/generated_image.h"
#include "trace_replay.h"

namespace {

// Fixture whose SetUp records one download with an error-resend fault into trace_ and keeps its
// text in text_; each test plays that trace, or an edited or shortened copy of it, through Replay
// and checks chipsim's exit status and its last line of output.
class ReplayCli : public testing::Test {
 protected:
  void SetUp() override {
    // Writes the image file and keeps its bytes in image_, which the image test alters to build an
    // image that differs from the recorded run's.
    ASSERT_TRUE(WriteGeneratedImage(file_, 6000, 3, &image_));
    chipsim::Options options;
    options.protocol = chipsim::Protocol::kOffsetRequest;
    options.faults = chipsim::FaultBit(chipsim::Fault::kErrorResend);
    // The recording must end in exit status 0, so every test starts from a whole trace of a
    // finished run.
    const replay_test::Recorded recorded = replay_test::Record(options, trace_, {"115200", "0", file_});
    ASSERT_EQ(0, recorded.program.exitStatus) << recorded.program.out;
    text_ = ReadFileBytes(trace_);
  }

  // chipsim --replay `trace` [--image `image`] -- tarnstep 115200 0 IMAGE.
  ProgramResult Replay(const std::string& trace, const std::string& image) {
    std::vector<std::string> args = {CHIPSIM_BIN, "--replay", trace};
    // An empty `image` leaves out --image, so the replay runs without comparing image bytes.
    if (!image.empty()) args.insert(args.end(), {"--image", image});
    args.push_back("--");
    // Any emulator command goes between "--" and the tarnstep binary, so tarnstep runs under it.
    for (const std::string& part : TestEmulator()) args.push_back(part);
    args.insert(args.end(), {TARNSTEP_BIN, "{}", "115200", "0", file_});
    return RunProgram(args, "", 60000);
  }

  // Returns the last line with its newline: for "a\nbc\n" the end is 4, rfind from 3 finds the
  // newline at 1, and the result is "bc\n". With no earlier newline it returns all of `out`, and
  // for empty `out` it returns "".
  static std::string LastLine(const std::string& out) {
    const std::size_t end = out.size() > 0 ? out.size() - 1 : 0;
    const std::size_t start = out.rfind('\n', end > 0 ? end - 1 : 0);
    return out.substr(start == std::string::npos ? 0 : start + 1);
  }

  TempDir dir_;
  std::vector<std::uint8_t> image_;
  // Declared after dir_ because members are initialised in declaration order, and dir_ must exist
  // before File is called.
  const std::string file_ = dir_.File("image.bin");
  const std::string trace_ = dir_.File("trace.txt");
  std::string text_;
};

TEST_F(ReplayCli, TheSameRunExitsWith0AndADivergedOneWith1) {
  const ProgramResult same = Replay(trace_, file_);
  EXPECT_EQ(0, same.exitStatus) << same.out << same.err;
  EXPECT_EQ(0u, same.out.find("Protocol: Quenvar Proprietary\n")) << same.out;
  EXPECT_EQ("chipsim: verdict same run\n", LastLine(same.out)) << same.out;
  EXPECT_EQ("", same.err);

  // The NAK's offset recorded one higher: the loader's NAK differs there.
  const std::size_t nak = text_.find("= reply NAK for offset ");
  ASSERT_NE(std::string::npos, nak) << text_;
  // The "> tx 4: " line after the NAK note is where the loader wrote the NAK's offset.
  const std::size_t offsetLine = text_.find("> tx 4: ", nak);
  ASSERT_NE(std::string::npos, offsetLine);
  std::string edited = text_;
  // Index 8 is the first character after "> tx 4: ". Swapping 9 and 8 always changes that
  // character, whatever it was.
  edited[offsetLine + 8] = edited[offsetLine + 8] == '9' ? '8' : '9';
  // The replay counts events by trace line, so the event is the edited line's 1-based number: with
  // 10 newlines before it, the event is 11.
  const int event = static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<long>(offsetLine), '\n')) + 1;
  const std::string editedPath = dir_.File("edited.txt");
  WriteFileBytes(editedPath, edited);
  const ProgramResult diverged = Replay(editedPath, "");
  EXPECT_EQ(1, diverged.exitStatus) << diverged.out << diverged.err;
  const std::string verdict = "chipsim: verdict diverged at event " + std::to_string(event) + "\n";
  EXPECT_EQ(verdict, LastLine(diverged.out)) << diverged.out;
  EXPECT_NE(std::string::npos, diverged.out.find("chipsim: first difference at event " + std::to_string(event) + " ("))
      << diverged.out;
}

TEST_F(ReplayCli, ATraceOrImageThatCannotBeUsedGivesAMessageAndExitStatus2) {
  // Cuts just after a whole line near the middle, so linesKept lines come before the inserted
  // text.
  const std::size_t cut = text_.find('\n', text_.size() / 2) + 1;
  const int linesKept = static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<long>(cut), '\n'));
  std::vector<std::uint8_t> otherImage = image_;
  otherImage[20] ^= 1;  // in the first block's payload, which the trace holds whole
  const std::string otherImagePath = dir_.File("other.bin");
  ASSERT_TRUE(chipsim::WriteFile(otherImagePath, otherImage));
  std::string badLine = text_;
  // The inserted line becomes line linesKept + 1, the line that the expected message names.
  badLine.insert(cut, "   12.5 < rx a5\n");
  std::string unknownStep = text_;
  unknownStep.insert(cut, "       12.500 = a step of another loader\n");

  struct Case {
    const char* name;
    std::string content;  // of the trace file; absent when empty and `missing`
    bool missing;
    std::string image;
    std::string message;  // after "chipsim: " on standard error
  };
  const std::string path = dir_.File("played.txt");
  const std::string line = ", line " + std::to_string(linesKept + 1) + ": not an event of a version 2 trace: ";
  const Case cases[] = {
      {"missing", "", true, "", "cannot read " + path + ": No such file or directory"},
      {"empty", "", false, "", path + " is empty: not a tarnstep trace"},
      {"an image", std::string(image_.begin(), image_.end()), false, "",
       path + " is not a tarnstep trace: its first line is "},
      {"another version", "# tarnstep trace 1: tarnstep\n", false, "", path + " is a trace of version 1; this chipsim reads version 2"},
      {"a line that is no event", badLine, false, "", path + line + "\"   12.5 < rx a5\""},
      {"an event of no kind", unknownStep, false, "", path + line + "\"       12.500 = a step of another loader\""},
      {"another image", text_, false, otherImagePath, "the image is not the recorded run's: at event "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes any file a previous case wrote, so "missing" really finds no file.
    unlink(path.c_str());
    if (!c.missing) WriteFileBytes(path, c.content);
    const ProgramResult result = Replay(path, c.image);
    EXPECT_EQ(2, result.exitStatus);
    EXPECT_EQ("", result.out);  // tarnstep was not started
    EXPECT_EQ(0u, result.err.find("chipsim: " + c.message)) << result.err;
    // The message must be a single line.
    EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
  }
}

// A recording without the run's end (the run was killed where it could not say so) is played up
// to its last whole line: the verdict says the recording ends there, tarnstep is ended, exit 0.
TEST_F(ReplayCli, ARecordingWithoutItsEndIsTheSameRunUpToWhereItEnds) {
  const std::size_t cut = text_.find('\n', text_.size() / 2) + 1;
  const int linesKept = static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<long>(cut), '\n'));
  const std::string path = dir_.File("played.txt");
  // With 0 the cut falls on a line boundary; with 5 the first 5 characters of the next line are
  // kept, making a partial last line.
  for (const std::size_t partOfNext : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(partOfNext == 0 ? "cut after a line" : "cut inside a line");
    WriteFileBytes(path, text_.substr(0, cut + partOfNext));
    const ProgramResult result = Replay(path, file_);
    EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
    EXPECT_EQ("chipsim: verdict same run up to event " + std::to_string(linesKept) + ", where the recording ends\n",
              LastLine(result.out))
        << result.out;
    EXPECT_NE(std::string::npos, result.out.find("chipsim: tarnstep still ran where the recording ends; ended it\n"))
        << result.out;
    // Only a cut inside a line should report the partial line as left out.
    EXPECT_EQ(partOfNext > 0, result.out.find(" is cut in its middle: left out\n") != std::string::npos) << result.out;
    EXPECT_EQ("", result.err);
  }
}

}  // namespace

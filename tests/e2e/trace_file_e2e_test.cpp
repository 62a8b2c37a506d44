// The trace's file is one of tarnstep's own (the image, the port, standard output), or is named
// on a command line that is refused: the file is left as it was, the refusal is said once, and
// the download runs as it would untraced.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

std::string Refused(const std::string& path, const char* reason) {
  return "Trace file " + path + " cannot be written: " + reason + "; the download runs without a trace\n";
}

class TraceFileE2e : public TarnstepE2e {
 protected:
  // tarnstep (or `program`) on the chip's line with `args` after the port, TARNSTEP_TRACE=`trace`
  // (empty: the port) and `env` set for it alone; started by `wrapper`'s command, if any, with
  // tarnstep's as its arguments.
  DownloadRun Traced(const std::string& trace, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     const char* program = TARNSTEP_BIN, const std::vector<std::string>& wrapper = {}) {
    DownloadRun run;
    chipsim::Session chip(ChipOptions(Protocol::kOffsetRequest));
    run.port = chip.Open();
    EXPECT_FALSE(run.port.empty()) << chip.error();
    std::vector<std::string> command = wrapper;
    command.insert(command.end(), {program, run.port});
    command.insert(command.end(), args.begin(), args.end());
    setenv("TARNSTEP_TRACE", trace.empty() ? run.port.c_str() : trace.c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    ChildProcess child;
    const bool started = child.Start(command);
    unsetenv("TARNSTEP_TRACE");
    for (const auto& entry : env) unsetenv(entry.first.c_str());
    EXPECT_TRUE(started);
    const pid_t pid = child.pid();
    run.chip = chip.Run(chipsim::MonotonicMs() + 30000, [pid] { return Exited(pid); });
    run.program = child.Wait(10000);
    return run;
  }
};

// The image under another name, the port, standard output (a file here, where tarnstep would
// write at two offsets, one of them cut back) or standard error.
TEST_F(TraceFileE2e, ARunsOwnFileIsRefusedAndLeftAsItWas) {
  const std::string file = WriteImage(20000, 5);
  const Bytes image = image_;
  const std::string link = dir_.File("image-link.bin");
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  const std::vector<std::string> args = {"115200", "0", file};
  struct Case {
    const char* name;
    std::string path;  // empty: the port
    const char* reason;
  };
  const Case cases[] = {
      {"the image through a link", link, "it is the image file"},
      {"the serial port", "", "it is the serial port"},
      {"standard output on a file", "/dev/stdout", "it is standard output"},
      {"standard error on a file", "/dev/stderr", "it is standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadRun run = Traced(c.path, args);
    const std::string path = c.path.empty() ? run.port : c.path;
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    EXPECT_EQ(Refused(path, c.reason), run.program.err);
    ExpectImageReceived(run);
    // Nothing was written into tarnstep's own output: the banner whole, the end as untraced, no
    // trace line between them.
    EXPECT_EQ(0u, run.program.out.find(Banner(run.port, file))) << run.program.out;
    EXPECT_TRUE(std::regex_search(run.program.out, std::regex("\nDownload Complete\ntime:[0-9]+\nCTS is high\n"
                                                               "Error code is 0\n$")))
        << run.program.out;
    EXPECT_EQ(std::string::npos, run.program.out.find("tarnstep trace")) << run.program.out;
    EXPECT_EQ(std::string::npos, run.program.out.find(" = ")) << run.program.out;
    EXPECT_TRUE(chipsim::ReadFile(file, &image_) && image_ == image) << "the image file was changed";
  }
}

// Where the refusal's line would go when the trace's file is the port under another name (the
// terminal's /dev/tty, the port being tarnstep's controlling terminal), or when standard output
// and error are closed (the image and the port would take their numbers): never onto the chip's
// line.
TEST_F(TraceFileE2e, NothingButTheDownloadReachesTheChip) {
  // The wrappers are the host's programs, which an emulator prefix would be asked to run.
  if (!TestEmulator().empty()) GTEST_SKIP() << "the wrappers run natively only";
  const std::string file = WriteImage(20000, 8);
  struct Case {
    const char* name;
    std::string trace;
    std::vector<std::string> wrapper;
    std::string err;
  };
  const Case cases[] = {
      {"/dev/tty, the port being the controlling terminal", "/dev/tty",
       {"setsid", "--wait", "sh", "-c", "exec 3<>\"$1\" && exec 3>&- && exec \"$0\" \"$@\""},
       Refused("/dev/tty", "it is the serial port")},
      {"standard output and error closed, a trace that cannot be written", "/dev/full",
       {"sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadRun run = Traced(c.trace, {"115200", "0", file}, {}, TARNSTEP_BIN, c.wrapper);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    EXPECT_EQ(c.err, run.program.err);
    ExpectImageReceived(run);
  }
}

// A trace whose writer cannot start (no descriptor left for it under `ulimit -n 6`: the standard
// three, the image, the port and the trace's file) is given up with the earlier trace as it was.
TEST_F(TraceFileE2e, ATraceThatCannotStartLeavesTheEarlierFileAsItWas) {
  if (!TestEmulator().empty()) GTEST_SKIP() << "the wrapper runs natively only";
  const std::string file = WriteImage(20000, 9);
  const std::string trace = dir_.File("trace.txt");
  const std::string earlier = "an earlier trace, still wanted\n";
  WriteFileBytes(trace, earlier);
  // Descriptors 3 to 9 that the test process lets through are closed first.
  const DownloadRun run = Traced(trace, {"115200", "0", file}, {}, TARNSTEP_BIN,
                                 {"sh", "-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n 6 && exec \"$0\" \"$@\""});
  EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
  EXPECT_EQ(Refused(trace, std::strerror(EMFILE)), run.program.err);
  ExpectImageReceived(run);
  EXPECT_EQ(earlier, ReadFileBytes(trace));
}

// A trace into /dev/null while the output goes there too harms nothing: no refusal is said.
TEST_F(TraceFileE2e, TheNullDeviceSharedWithTheOutputIsNoRefusal) {
  if (!TestEmulator().empty()) GTEST_SKIP() << "the wrapper runs natively only";
  const std::string file = WriteImage(20000, 8);
  const DownloadRun run =
      Traced("/dev/null", {"115200", "0", file}, {}, TARNSTEP_BIN, {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null"});
  EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
  EXPECT_EQ("", run.program.err);
  ExpectImageReceived(run);
}

// The path flips to a link to the image at the moment tarnstep opens it (a program that looked
// at it before its open would have seen an ordinary file): the check on what was opened finds
// the image.
TEST_F(TraceFileE2e, APathThatBecomesTheImageAsItIsOpenedIsRefused) {
  const std::string file = WriteImage(20000, 6);
  const Bytes image = image_;
  const std::string trace = dir_.File("trace.txt");
  WriteFileBytes(trace, "an older trace\n");
  const DownloadRun run = Traced(trace, {"115200", "0", file}, {{"TARNSTEP_SWAP_PATH", trace}, {"TARNSTEP_SWAP_TO", file}},
                                 TARNSTEP_SWAP_BIN);
  EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
  EXPECT_EQ(Refused(trace, "it is the image file"), run.program.err);
  struct stat link {};
  ASSERT_EQ(0, lstat(trace.c_str(), &link));
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the path never flipped";
  ExpectImageReceived(run);
  EXPECT_TRUE(chipsim::ReadFile(file, &image_) && image_ == image) << "the image file was changed";
}

// A command line that is refused, or whose port does not open (a mistyped name, a file that is no
// serial line), touches no file: not the image it names as the trace, not a trace file that does
// not exist yet, not an earlier trace.
TEST_F(TraceFileE2e, ARefusedCommandLineTouchesNoFile) {
  const std::string file = WriteImage(4096, 7);
  const Bytes image = image_;
  const std::string absent = dir_.File("new-trace.txt");
  const std::string earlier = dir_.File("earlier-trace.txt");
  const std::string earlierText = "an earlier trace, still wanted\n";
  WriteFileBytes(earlier, earlierText);
  const std::string missingPort = dir_.File("ttyMISSING");
  const std::string noSuchPort = "Can't open serial port: No such file or directory\nSerial port " + missingPort +
                                 " cannot be opened: No such file or directory\n";
  struct Case {
    const char* name;
    std::string trace;
    std::vector<std::string> args;  // after the program
    std::string err;                // the refusal or the port's own complaint, and nothing about the trace
  };
  const Case cases[] = {
      {"the flow control left out, the trace naming the image", file, {"/dev/null", "115200", file}, ""},
      {"a flow control above 255", file, {"/dev/null", "115200", "256", file},
       "FlowControl \"256\" is above 255; give 0 (off) or 1 to 255 (RTS/CTS on)\n"},
      {"an image that cannot be opened", absent, {"/dev/null", "115200", "0", dir_.File("missing.bin")},
       "Image file " + dir_.File("missing.bin") + " cannot be opened: No such file or directory\n"},
      {"a port that does not exist", absent, {missingPort, "115200", "0", file}, noSuchPort},
      {"a port that is no serial line", earlier, {"/dev/null", "115200", "0", file},
       "Can't get port settings: Inappropriate ioctl for device\n"
       "Serial port /dev/null cannot be used as a serial port: Inappropriate ioctl for device\n"},
      {"a port that does not exist, the trace naming the image", file, {missingPort, "115200", "0", file},
       noSuchPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {TARNSTEP_BIN};
    command.insert(command.end(), c.args.begin(), c.args.end());
    setenv("TARNSTEP_TRACE", c.trace.c_str(), 1);
    const ProgramResult result = RunProgram(command);
    unsetenv("TARNSTEP_TRACE");
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ(c.err, result.err);
    EXPECT_TRUE(chipsim::ReadFile(file, &image_) && image_ == image) << "the image file was changed";
    EXPECT_NE(0, access(absent.c_str(), F_OK)) << "a trace file was created";
    Bytes kept;
    EXPECT_TRUE(chipsim::ReadFile(earlier, &kept) && kept == Bytes(earlierText.begin(), earlierText.end()))
        << "the earlier trace was changed";
  }
}

}  // namespace

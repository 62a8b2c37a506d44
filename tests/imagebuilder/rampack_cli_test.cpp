// rampack run as a user runs it: in a working directory holding tools/trialdeck.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/child_process.h"

namespace {

class RampackTest : public testing::Test {
 protected:
  void SetUp() override { mkdir(dir_.File("tools").c_str(), 0755); }

  void MakeTrialdeck(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
    WriteFileBytes(dir_.File("tools/trialdeck"), data);
  }

  ProgramResult Rampack(std::vector<std::string> args) {
    args.insert(args.begin(), RAMPACK_BIN);
    return RunProgram(args, dir_.path());
  }

  bool Exists(const std::string& name) { return access(dir_.File(name).c_str(), F_OK) == 0; }

  // Runs a shell command line in the test directory (host tools such as cpio and bsdtar).
  int Shell(const std::string& command) {
    return std::system(("cd '" + dir_.path() + "' && " + command).c_str());
  }

  TempDir dir_;
};

const char kHelp[] =
    "rampack - CPIO image creation utility\nUsage:\n"
    "\trampack [options]\n"
    "Options:\n\t-o, --output <image>   Output CPIO image\n\t-h, --help             Show help options\n";

TEST_F(RampackTest, ArchiveSizeFollowsTheSource) {
  struct Case { const char* name; long size; std::size_t archive; };  // size -1: no trialdeck
  const Case cases[] = {{"1000 bytes", 1000, 1240}, {"1001 bytes", 1001, 1244},
                        {"empty", 0, 240}, {"missing", -1, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dir_.File("tools/trialdeck").c_str());
    if (c.size >= 0) MakeTrialdeck(static_cast<std::size_t>(c.size));
    const ProgramResult r = Rampack({"-o", "out.img"});
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ("", r.out + r.err);
    EXPECT_EQ(c.archive, ReadFileBytes(dir_.File("out.img")).size());
  }
}

TEST_F(RampackTest, TwoRunsAreByteIdentical) {
  MakeTrialdeck(1000);
  ASSERT_EQ(0, Rampack({"-o", "a.img"}).exitStatus);
  sleep(1);  // a time stamp, were one written, would now differ
  ASSERT_EQ(0, Rampack({"--output=b.img"}).exitStatus);
  const std::string a = ReadFileBytes(dir_.File("a.img"));
  EXPECT_EQ(1240u, a.size());
  EXPECT_EQ(a, ReadFileBytes(dir_.File("b.img")));
}

TEST_F(RampackTest, OptionForms) {
  struct Case { const char* name; std::vector<std::string> args; int status; std::string out, err;
                std::vector<std::string> created; };
  const Case cases[] = {
      {"no arguments", {}, 1, "", "Failed to specify output file\n", {}},
      {"left-over argument", {"-o", "a.img", "b.img"}, 1, "", "Invalid command line parameters\n", {}},
      {"version after -o", {"-o", "a.img", "-v"}, 0, "5.78\n", "", {}},
      {"version before -o", {"-v", "-o", "a.img"}, 0, "5.78\n", "", {}},
      {"long version", {"--version"}, 0, "5.78\n", "", {}},
      {"help", {"-h", "-o", "a.img"}, 0, kHelp, "", {}},
      {"long help", {"--help"}, 0, kHelp, "", {}},
      {"later -o wins", {"-o", "a.img", "-o", "b.img"}, 0, "", "", {"b.img"}},
      {"attached argument", {"-oa.img"}, 0, "", "", {"a.img"}},
      {"long option", {"--output", "a.img"}, 0, "", "", {"a.img"}},
      {"abbreviated long option", {"--out=a.img"}, 0, "", "", {"a.img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dir_.File("a.img").c_str());
    unlink(dir_.File("b.img").c_str());
    const ProgramResult r = Rampack(c.args);
    EXPECT_EQ(c.status, r.exitStatus);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    for (const char* name : {"a.img", "b.img"}) {
      const bool expected = std::find(c.created.begin(), c.created.end(), name) != c.created.end();
      EXPECT_EQ(expected, Exists(name)) << name;
    }
  }
}

TEST_F(RampackTest, GetoptErrorsExitOneWithTheirOwnMessage) {
  for (const char* option : {"-x", "-o", "--bogus"}) {
    SCOPED_TRACE(option);
    const ProgramResult r = Rampack({option});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("rampack")) << r.err;
  }
}

TEST_F(RampackTest, OutputFailuresAreReported) {
  MakeTrialdeck(1000);
  struct Case { const char* name; std::string path; };
  const Case cases[] = {{"directory missing", "/missing-dir/x"}, {"disk full", "/dev/full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult r = Rampack({"-o", c.path});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.path)) << r.err;
  }
  // Disk full with more data than the stream buffer holds, so the write itself fails.
  MakeTrialdeck(1 << 20);
  EXPECT_EQ(1, Rampack({"-o", "/dev/full"}).exitStatus);
}

// A regular file as the output, where the kernel copies the data, and a file size limit that
// stops the copy part way: the same failure as a full disk on any other path.
TEST_F(RampackTest, WriteErrorInTheKernelCopyIsReported) {
  MakeTrialdeck(1 << 20);
  rlimit old_limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  rlimit limit = old_limit;
  limit.rlim_cur = 64 * 1024;
  // Both are inherited by rampack: EFBIG instead of the signal that would end it.
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const ProgramResult r = Rampack({"-o", "out.img"});
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("error writing out.img")) << r.err;
  EXPECT_EQ(static_cast<std::size_t>(limit.rlim_cur), ReadFileBytes(dir_.File("out.img")).size());
}

TEST_F(RampackTest, SourceTooLargeForTheFormatWritesNoArchive) {
  MakeTrialdeck(0);
  ASSERT_EQ(0, truncate(dir_.File("tools/trialdeck").c_str(), 0x100000000LL));  // sparse 4 GiB
  WriteFileBytes(dir_.File("old.img"), "previous archive");
  const ProgramResult r = Rampack({"-o", "old.img"});
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_NE(std::string::npos, r.err.find("tools/trialdeck")) << r.err;
  EXPECT_EQ("previous archive", ReadFileBytes(dir_.File("old.img")));
}

// The archive must be readable by the usual tools, with init executable and intact.
TEST_F(RampackTest, GnuCpioAndBsdtarExtractInit) {
  MakeTrialdeck(1001);
  ASSERT_EQ(0, Rampack({"-o", "out.img"}).exitStatus);
  const std::string source = ReadFileBytes(dir_.File("tools/trialdeck"));
  struct Case { const char* name; const char* command; };
  const Case cases[] = {
      {"GNU cpio", "mkdir -p x-cpio && cd x-cpio && cpio -idv --quiet < ../out.img 2>listing"},
      {"bsdtar", "mkdir -p x-bsdtar && cd x-bsdtar && bsdtar -xvf ../out.img 2>listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = std::string(c.name) == "bsdtar" ? "x-bsdtar" : "x-cpio";
    ASSERT_EQ(0, Shell(c.command));
    EXPECT_NE(std::string::npos, ReadFileBytes(dir_.File(out + "/listing")).find("init"));
    EXPECT_EQ(source, ReadFileBytes(dir_.File(out + "/init")));
    struct stat st {};
    ASSERT_EQ(0, stat(dir_.File(out + "/init").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0555u, st.st_mode & 07777);
  }
  EXPECT_EQ(0, Shell("cpio -it < out.img > names 2>/dev/null"));
  EXPECT_EQ("init\n", ReadFileBytes(dir_.File("names")));
}

}  // namespace

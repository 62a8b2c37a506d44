// All or nothing against failures that only a failing system call shows: rampack_fault makes one
// of rampack's output calls fail (fault_shim.cpp), at the new file's creation, at the copy of
// the access control list onto it, at its sync, at its close, at its rename and at the
// directory's sync; a file that another process makes under a new output's name meanwhile; and a
// signal while the new file exists.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "rampack_fixture.h"

namespace {

class RampackFaultTest : public RampackTest {
 protected:
  // `fault`: "CALL ERRNO[,CALL ERRNO...]" (fault_shim.cpp).
  ProgramResult RampackFault(const std::string& fault, std::vector<std::string> args) {
    args.insert(args.begin(), RAMPACK_FAULT_BIN);
    setenv("RAMPACK_FAULT", fault.c_str(), 1);
    ProgramResult r = RunProgram(args, dir_.path());
    unsetenv("RAMPACK_FAULT");
    return r;
  }
};

std::string Fault(const char* call, int err) { return std::string(call) + " " + std::to_string(err); }

// Every failure ends the run with exit 1 and one line, and leaves the earlier archive byte for
// byte (its inode, its access list) and no new file beside it. Only a refusal to let a new file
// be made (the directory may not be written) leads to a write in place, where a close that
// reports lost data is an error all the same.
TEST_F(RampackFaultTest, FailuresKeepTheEarlierArchive) {
  enum class Outcome { kKept, kWrittenInPlace, kFailedInPlace };
  struct Case {
    std::string fault;
    const char* message;
    Outcome outcome;
  };
  const Case cases[] = {
      {Fault("create", ENOSPC), "cannot create a new file in . for out.img: No space left on device", Outcome::kKept},
      {Fault("create", EDQUOT), "cannot create a new file in . for out.img: Disk quota exceeded", Outcome::kKept},
      {Fault("create", EIO), "cannot create a new file in . for out.img: Input/output error", Outcome::kKept},
      {Fault("create", EMFILE), "cannot create a new file in . for out.img: Too many open files", Outcome::kKept},
      {Fault("acl", ENOSPC), "cannot create a new file in . for out.img: No space left on device", Outcome::kKept},
      {Fault("acl", EDQUOT), "cannot create a new file in . for out.img: Disk quota exceeded", Outcome::kKept},
      {Fault("acl", EIO), "cannot create a new file in . for out.img: Input/output error", Outcome::kKept},
      {Fault("sync", EIO), "error writing out.img: Input/output error", Outcome::kKept},
      {Fault("close", EIO), "error writing out.img: Input/output error", Outcome::kKept},
      {Fault("close", EDQUOT), "error writing out.img: Disk quota exceeded", Outcome::kKept},
      {Fault("create", EACCES), "", Outcome::kWrittenInPlace},
      {Fault("create", EACCES) + "," + Fault("close", EIO), "error writing out.img: Input/output error",
       Outcome::kFailedInPlace},
  };
  const std::string data = MakeTrialdeck(3000);
  // version 2, then (tag, permissions, id): user::rw-, user:65534:rw-, group::r--, mask::rw-, other::r--
  const std::uint32_t acl[] = {2,          0x00060001, 0xFFFFFFFF, 0x00060002, kNobody,   0x00040004,
                               0xFFFFFFFF, 0x00060010, 0xFFFFFFFF, 0x00040020, 0xFFFFFFFF};
  const std::string out = dir_.File("out.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string earlier = Archive("an earlier init " + c.fault);
    WriteFileBytes(out, earlier);
    ASSERT_EQ(0, chmod(out.c_str(), 0640));
    const bool with_acl = setxattr(out.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    if (c.fault.rfind("acl", 0) == 0 && !with_acl) GTEST_SKIP() << "no access control lists here";
    struct stat before {};
    ASSERT_EQ(0, stat(out.c_str(), &before));

    const ProgramResult r = RampackFault(c.fault, {"-o", "out.img"});

    EXPECT_EQ("", r.out);
    struct stat after {};
    ASSERT_EQ(0, stat(out.c_str(), &after));
    if (c.outcome == Outcome::kWrittenInPlace) {
      EXPECT_EQ(0, r.exitStatus) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_TRUE(Archive(data) == ReadFileBytes(out)) << "not the archive";
    } else {
      EXPECT_EQ(1, r.exitStatus);
      EXPECT_EQ("rampack: " + std::string(c.message) + "\n", r.err);
    }
    if (c.outcome == Outcome::kKept) {
      EXPECT_TRUE(earlier == ReadFileBytes(out)) << "the earlier archive changed";
    }
    EXPECT_EQ(before.st_ino, after.st_ino) << "the output was replaced";
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
  }
}

// A new output: the same failures leave nothing under its name, nor beside it.
TEST_F(RampackFaultTest, FailuresLeaveNoNewOutput) {
  MakeTrialdeck(3000);
  for (const char* call : {"create", "sync", "close"}) {
    SCOPED_TRACE(call);
    const ProgramResult r = RampackFault(Fault(call, EIO), {"-o", "new.img"});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_NE(std::string::npos, r.err.find("new.img: Input/output error")) << r.err;
    EXPECT_EQ((std::set<std::string>{"tools"}), Names());
  }
}

// A new output takes its name only where no file is: renamed so that it never replaces one, or,
// where the file system does not know that rename (EINVAL, ENOSYS), linked to its name and then
// unlinked from its first. A file that another process makes under the name while the archive is
// written is never replaced: exit 1, that file as it was. Nothing is left beside it either way.
TEST_F(RampackFaultTest, NewOutputNeverLandsOnAFileThatAppeared) {
  struct Case {
    std::string fault;
    bool appeared;
  };
  const Case cases[] = {
      {"appear 0", true},
      {"appear 0," + Fault("noreplace", EINVAL), true},
      {"appear 0," + Fault("noreplace", ENOSYS), true},
      {Fault("noreplace", EINVAL), false},
      {Fault("noreplace", ENOSYS), false},
  };
  const std::string data = MakeTrialdeck(3000);
  setenv("RAMPACK_APPEAR", "new.img", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    unlink(dir_.File("new.img").c_str());
    const ProgramResult r = RampackFault(c.fault, {"-o", "new.img"});
    if (c.appeared) {
      EXPECT_EQ(1, r.exitStatus);
      EXPECT_EQ("rampack: cannot replace new.img: File exists\n", r.err);
      EXPECT_EQ("appeared", ReadFileBytes(dir_.File("new.img")));
    } else {
      EXPECT_EQ(0, r.exitStatus) << r.err;
      EXPECT_EQ("", r.err);
      EXPECT_TRUE(Archive(data) == ReadFileBytes(dir_.File("new.img"))) << "not the archive";
    }
    EXPECT_EQ((std::set<std::string>{"new.img", "tools"}), Names());
  }
  unsetenv("RAMPACK_APPEAR");
}

// An output that may be written but not replaced (the rename refused, as over a mounted file)
// gets the new file's data from the descriptor that rampack holds: another file put under the new
// file's name meanwhile is not what the output receives. A longer earlier archive is cut to the
// new one's length.
TEST_F(RampackFaultTest, RefusedRenameCopiesWhatWasWritten) {
  const std::string data = MakeTrialdeck(3000);
  WriteFileBytes(dir_.File("out.img"), Archive(std::string(5000, 'e')));
  struct stat before {};
  ASSERT_EQ(0, stat(dir_.File("out.img").c_str(), &before));
  const ProgramResult r = RampackFault(Fault("refuse", EXDEV), {"-o", "out.img"});
  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(Archive(data) == ReadFileBytes(dir_.File("out.img"))) << "the output did not get the archive";
  struct stat after {};
  ASSERT_EQ(0, stat(dir_.File("out.img").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "replaced, not written in place";
  EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
}

// The directory is synced after the rename, so that the new name survives a crash: where that
// sync fails, the run fails with one line that says so (exit 1), the archive under its name.
TEST_F(RampackFaultTest, FailedDirectorySyncIsReported) {
  const std::string data = MakeTrialdeck(3000);
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "an earlier archive" : "a new output");
    if (earlier) WriteFileBytes(dir_.File("out.img"), Archive("an earlier init"));
    else unlink(dir_.File("out.img").c_str());
    const ProgramResult r = RampackFault(Fault("dirsync", EIO), {"-o", "out.img"});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("rampack: cannot sync the directory . for out.img: Input/output error\n", r.err);
    EXPECT_TRUE(Archive(data) == ReadFileBytes(dir_.File("out.img"))) << "not the archive";
    EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
  }
}

// Ended by a signal while the new file exists (here while it is held in its sync): the new file
// goes too, and an earlier archive stays. A fault's signal (SEGV, BUS, FPE, ILL) that another
// process sends is such a signal.
TEST_F(RampackFaultTest, SignalLeavesTheEarlierArchiveAndNoNewFile) {
  MakeTrialdeck(1000);
  const std::string earlier = Archive("an earlier init");
  rlimit old_core {};
  ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &old_core));
  rlimit no_core = old_core;
  no_core.rlim_cur = 0;
  ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &no_core));  // inherited: no core file beside the archive
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGALRM, SIGRTMIN + 3, SIGSEGV, SIGBUS, SIGFPE,
                        SIGILL}) {
    SCOPED_TRACE(strsignal(sig));
    WriteFileBytes(dir_.File("out.img"), earlier);
    ChildProcess child;
    setenv("RAMPACK_FAULT", "hold 0", 1);
    ASSERT_TRUE(child.Start({RAMPACK_FAULT_BIN, "-o", "out.img"}, dir_.path()));
    unsetenv("RAMPACK_FAULT");
    std::size_t names = 0;
    for (int i = 0; i < 2000 && (names = Names().size()) < 3; ++i) usleep(10000);
    EXPECT_EQ(3u, names) << "no new file beside out.img";
    kill(child.pid(), sig);
    const ProgramResult r = child.Wait(30000);
    EXPECT_EQ(sig, r.termSignal);
    EXPECT_TRUE(earlier == ReadFileBytes(dir_.File("out.img"))) << "the earlier archive changed";
    EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
  }
  setrlimit(RLIMIT_CORE, &old_core);
}

}  // namespace

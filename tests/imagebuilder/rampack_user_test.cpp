// rampack against another user: the kernel's protections in sticky directories
// (fs.protected_symlinks, fs.protected_regular) refuse it exactly where they refuse the shell, a
// link that leads to nothing is refused (in a user namespace too), a name that another user keeps
// swapping between a file and a link never makes root's rampack write the file the link names,
// and a replaced output keeps its group for a member of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "output_file.h"
#include "rampack_fixture.h"

namespace {

// A sysctl set for the length of a test, then put back; ok() is false where it cannot be set.
// These are the machine's own: the test keeps the window short.
class Sysctl {
 public:
  Sysctl(const std::string& name, const std::string& value) : path_("/proc/sys/fs/" + name) {
    old_ = ReadFileBytes(path_);
    if (old_.empty()) return;
    ok_ = Write(value);
  }
  ~Sysctl() {
    if (ok_) Write(old_);
  }
  bool ok() const { return ok_; }

 private:
  bool Write(const std::string& value) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return done;
  }
  std::string path_;
  std::string old_;
  bool ok_ = false;
};

constexpr gid_t kStaff = 50001;  // a group of the test's own, that `nobody` may be given
constexpr uid_t kDaemon = 1;

class RampackProtectionTest : public RampackUserTest {
 protected:
  // `loop` run as `nobody` in `dir` by a child process, which the test kills; -1 if none started.
  template <typename Loop>
  static pid_t AsNobodyIn(const std::string& dir, Loop loop) {
    const pid_t child = fork();
    if (child != 0) return child;
    alarm(120);  // never outlives the test
    const gid_t group = kNobody;
    if (setgroups(1, &group) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0 || chdir(dir.c_str()) != 0) {
      _exit(1);
    }
    loop();
    _exit(0);
  }

  void SetUp() override {
    RampackUserTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: other users' files, and the kernel's protections";
    // ctest runs tests side by side: one test's sysctls must not be another's.
    const std::string lock = std::filesystem::temp_directory_path().string() + "/rampack-tests-sysctl.lock";
    lock_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0) << std::strerror(errno);
    ASSERT_EQ(0, flock(lock_, LOCK_EX));
    // Everyone may reach the test's directory; its subdirectory is shared as /tmp is.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(dir_.File("tools").c_str(), 0755));
    MakeTrialdeck(2000);
    ASSERT_EQ(0, chmod(dir_.File("tools/trialdeck").c_str(), 0644));
    ASSERT_EQ(0, mkdir(dir_.File("shared").c_str(), 0755));
  }

  void TearDown() override {
    if (lock_ >= 0) close(lock_);
  }

  void Own(const std::string& name, uid_t uid, gid_t gid) {
    ASSERT_EQ(0, lchown(dir_.File(name).c_str(), uid, gid)) << name;
  }

  int lock_ = -1;
};

// Each case against the shell's own verdict (`: >> NAME`, which opens the name as `>` does,
// without truncating it) and a fixed expectation: refused with one line naming the output and
// the reason, exit 1, everything as it was; or written (the file the name leads to holds the
// archive). A link that leads to nothing is refused where the kernel follows it (the shell would
// create its target), with its own line, and nothing is created. Runners: root, and `nobody`;
// each case again with /proc hidden from both (a mount namespace), where no sysctl can be read.
TEST_F(RampackProtectionTest, ProtectionsRefuseAsTheShellDoes) {
  enum class Entry {
    kNobodysFile,
    kRootsFile,
    kNobodysLinkToRootsFile,
    kNobodysDanglingLink,
    kRootsDanglingLink,
    kRootsLinkToNobodysFile
  };
  enum class Outcome { kWritten, kDenied, kDangling };
  struct Case {
    const char* name;
    const char* regular;   // fs.protected_regular
    const char* symlinks;  // fs.protected_symlinks
    mode_t dir_mode;       // of shared/, root's, group nobody
    Entry entry;
    bool as_root;  // otherwise as nobody
    Outcome outcome;
  };
  const Case cases[] = {
      {"nobody's file, world-writable sticky, regular=2", "2", "1", 01777, Entry::kNobodysFile, true, Outcome::kDenied},
      {"nobody's file, world-writable sticky, regular=1", "1", "1", 01777, Entry::kNobodysFile, true, Outcome::kDenied},
      {"nobody's file, world-writable sticky, regular=0", "0", "1", 01777, Entry::kNobodysFile, true,
       Outcome::kWritten},
      {"nobody's file, group-writable sticky, regular=1", "1", "1", 01770, Entry::kNobodysFile, true,
       Outcome::kWritten},
      {"nobody's file, group-writable sticky, regular=2", "2", "1", 01770, Entry::kNobodysFile, true, Outcome::kDenied},
      {"nobody's link to root's file, symlinks=1", "0", "1", 01777, Entry::kNobodysLinkToRootsFile, true,
       Outcome::kDenied},
      {"nobody's link to root's file, symlinks=0", "0", "0", 01777, Entry::kNobodysLinkToRootsFile, true,
       Outcome::kWritten},
      {"nobody's dangling link, symlinks=1", "0", "1", 01777, Entry::kNobodysDanglingLink, true, Outcome::kDenied},
      {"nobody's dangling link, symlinks=0", "0", "0", 01777, Entry::kNobodysDanglingLink, true, Outcome::kDangling},
      {"root's own dangling link, symlinks=1", "0", "1", 01777, Entry::kRootsDanglingLink, true, Outcome::kDangling},
      {"as nobody: its own dangling link, symlinks=1", "0", "1", 01777, Entry::kNobodysDanglingLink, false,
       Outcome::kDangling},
      {"as nobody: root's file (the directory's owner's), regular=2", "2", "1", 01777, Entry::kRootsFile, false,
       Outcome::kWritten},
      {"as nobody: root's link to nobody's file, symlinks=1", "2", "1", 01777, Entry::kRootsLinkToNobodysFile, false,
       Outcome::kWritten},
  };
  const std::string archive = Archive(ReadFileBytes(dir_.File("tools/trialdeck")));
  for (const bool hide_proc : {false, true}) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own runtime reads /proc, and ends a run where it cannot: the plain build
    // takes this pass.
    if (hide_proc) continue;
#endif
    const Isolation how{hide_proc, false};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hide_proc ? ", /proc hidden" : ""));
      ASSERT_EQ(0, system(("rm -rf '" + dir_.File("shared") + "'/* '" + dir_.File("shared") + "'/.[!.]*").c_str()));
      ASSERT_EQ(0, chown(dir_.File("shared").c_str(), 0, kNobody));
      ASSERT_EQ(0, chmod(dir_.File("shared").c_str(), c.dir_mode));
      WriteFileBytes(dir_.File("roots.img"), "root's own file");
      std::string reached = "shared/out.img";  // the file the name leads to
      switch (c.entry) {
        case Entry::kNobodysFile:
        case Entry::kRootsFile:
          WriteFileBytes(dir_.File("shared/out.img"), "an earlier archive");
          ASSERT_EQ(0, chmod(dir_.File("shared/out.img").c_str(), 0666));
          Own("shared/out.img", c.entry == Entry::kNobodysFile ? kNobody : 0,
              c.entry == Entry::kNobodysFile ? kNobody : 0);
          break;
        case Entry::kNobodysLinkToRootsFile:
          ASSERT_EQ(0, symlink(dir_.File("roots.img").c_str(), dir_.File("shared/out.img").c_str()));
          Own("shared/out.img", kNobody, kNobody);
          reached = "roots.img";
          break;
        case Entry::kNobodysDanglingLink:
        case Entry::kRootsDanglingLink:  // to a name either runner could create
          ASSERT_EQ(0, symlink(dir_.File("shared/made.img").c_str(), dir_.File("shared/out.img").c_str()));
          if (c.entry == Entry::kNobodysDanglingLink) Own("shared/out.img", kNobody, kNobody);
          reached = "shared/made.img";
          break;
        case Entry::kRootsLinkToNobodysFile:
          WriteFileBytes(dir_.File("nobodys.img"), "nobody's own file");
          Own("nobodys.img", kNobody, kNobody);
          ASSERT_EQ(0, symlink(dir_.File("nobodys.img").c_str(), dir_.File("shared/out.img").c_str()));
          reached = "nobodys.img";
          break;
      }
      const std::string before = ReadFileBytes(dir_.File(reached));
      const bool existed = access(dir_.File(reached).c_str(), F_OK) == 0;
      Sysctl regular("protected_regular", c.regular);
      Sysctl symlinks("protected_symlinks", c.symlinks);
      if (!regular.ok() || !symlinks.ok()) GTEST_SKIP() << "cannot set fs.protected_regular and fs.protected_symlinks";

      const uid_t runner = c.as_root ? 0 : kNobody;
      const int shell = ShellAs(runner, ": >> shared/out.img", dir_.path(), how);
      if (!existed) unlink(dir_.File(reached).c_str());  // the shell's open made it
      const ProgramResult r = RampackIsolated({"-o", "shared/out.img"}, dir_.path(), runner, how);
      if (r.exitStatus == 125 && r.err.rfind("isolate:", 0) == 0) GTEST_SKIP() << r.err;

      EXPECT_EQ(c.outcome == Outcome::kDenied, shell != 0) << "the shell's verdict";
      if (c.outcome == Outcome::kWritten) {
        EXPECT_EQ(0, r.exitStatus) << r.err;
        EXPECT_TRUE(archive == ReadFileBytes(dir_.File(reached))) << reached << " is not the archive";
      } else {
        EXPECT_EQ(1, r.exitStatus);
        EXPECT_EQ(c.outcome == Outcome::kDenied ? "rampack: cannot open shared/out.img: Permission denied\n"
                                                : "rampack: shared/out.img: not writing through a dangling link\n",
                  r.err);
        EXPECT_EQ(existed, access(dir_.File(reached).c_str(), F_OK) == 0);
        EXPECT_TRUE(before == ReadFileBytes(dir_.File(reached))) << reached << " changed";
      }
      if (reached != "roots.img") {
        EXPECT_EQ("root's own file", ReadFileBytes(dir_.File("roots.img")));
      }
      EXPECT_EQ((std::set<std::string>{"out.img"}), Names("shared"));
    }
  }
}

// In a user namespace of its own (`unshare -U -r`, a rootless container sharing the host's /tmp),
// where the sticky directory's owner and another user show as the same unmapped id: a link in the
// sticky directory that leads to nothing, its own or another user's, is refused and nothing is
// created, whatever fs.protected_symlinks says. Where that protection refuses to follow the other
// user's link, its refusal comes first, as for the shell.
TEST_F(RampackProtectionTest, DanglingLinkInAUserNamespaceCreatesNothing) {
  if (!UserNamespaceAllowed(kDaemon)) GTEST_SKIP() << "no user namespaces for another user here";
  struct Case {
    const char* symlinks;
    uid_t link_owner;
    bool denied;  // otherwise refused as a dangling link
  };
  const Case cases[] = {
      {"0", kNobody, false},
      {"1", kNobody, true},
      {"0", kDaemon, false},
      {"1", kDaemon, false},
  };
  ASSERT_EQ(0, chmod(dir_.File("shared").c_str(), 01777));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("fs.protected_symlinks=") + c.symlinks +
                 (c.link_owner == kNobody ? ", another user's link" : ", its own link"));
    unlink(dir_.File("shared/out.img").c_str());
    ASSERT_EQ(0, symlink(dir_.File("made.img").c_str(), dir_.File("shared/out.img").c_str()));
    Own("shared/out.img", c.link_owner, kNobody);
    Sysctl symlinks("protected_symlinks", c.symlinks);
    if (!symlinks.ok()) GTEST_SKIP() << "cannot set fs.protected_symlinks";

    const ProgramResult r = RampackIsolated({"-o", "shared/out.img"}, dir_.path(), kDaemon, {false, true});

    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(c.denied ? "rampack: cannot open shared/out.img: Permission denied\n"
                       : "rampack: shared/out.img: not writing through a dangling link\n",
              r.err);
    EXPECT_NE(0, access(dir_.File("made.img").c_str(), F_OK)) << "the link's target was created";
    EXPECT_EQ((std::set<std::string>{"out.img"}), Names("shared"));
  }
}

// Another user keeps the name shared/NAME switching between a file of their own and a link of
// their own to root's file outside (each made aside and renamed over the name), while root packs
// to shared/NAME thousands of times (in this process, through the same code as the program).
// Under fs.protected_symlinks=1 root's file is never written, whether fs.protected_regular lets
// root write the other user's file (0) or not (2); no new file is left behind.
TEST_F(RampackProtectionTest, FlippingLinkNeverWritesRootsFile) {
  constexpr int kRuns = 2000;
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string roots = dir_.File("roots.img");
  WriteFileBytes(roots, "root's own file");
  struct stat roots_st {};
  ASSERT_EQ(0, stat(roots.c_str(), &roots_st));

  for (const char* regular_level : {"0", "2"}) {
    SCOPED_TRACE(std::string("fs.protected_regular=") + regular_level);
    Sysctl symlinks("protected_symlinks", "1");
    Sysctl regular("protected_regular", regular_level);
    if (!regular.ok() || !symlinks.ok()) GTEST_SKIP() << "cannot set fs.protected_regular and fs.protected_symlinks";

    const pid_t flipper = AsNobodyIn(shared, [&] {
      // Each state held for 20 to 140 us, so that root's runs meet both and the changes between.
      for (unsigned i = 0;; ++i) {
        unlink(".link");
        if (symlink(roots.c_str(), ".link") == 0) rename(".link", "NAME");
        usleep(20 + (i % 7) * 20);
        const int fd = open(".file", O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
          if (write(fd, "nobody's", 8) != 8) _exit(1);
          close(fd);
          rename(".file", "NAME");
        }
        usleep(20 + (i % 5) * 30);
      }
    });
    ASSERT_GE(flipper, 0);
    for (int i = 0; i < 5000 && faccessat(AT_FDCWD, (shared + "/NAME").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0; ++i) {
      usleep(1000);
    }

    int written = 0, refused = 0;
    const int saved_stderr = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // a refusal's line each time
    // At least kRuns, and on until both states have been met: on a loaded machine the other user
    // may not run at all during the first thousands.
    const bool both = std::string(regular_level) == "0";
    const auto met = [&] { return refused > 0 && (!both || written > 0); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (int i = 0; i < kRuns || (!met() && std::chrono::steady_clock::now() < deadline); ++i) {
      output_file out;
      if (!output_open(&out, (shared + "/NAME").c_str(), nullptr)) {
        ++refused;
        continue;
      }
      std::fputs("root's archive", out.stream);
      if (output_commit(&out)) ++written;
      else ++refused;
    }
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null);
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);

    EXPECT_EQ("root's own file", ReadFileBytes(roots)) << "root's file was written";
    struct stat st {};
    ASSERT_EQ(0, stat(roots.c_str(), &st));
    EXPECT_EQ(roots_st.st_ino, st.st_ino) << "root's file was replaced";
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_GT(refused, 0) << "the link was never met";
    if (both) {
      EXPECT_GT(written, 0) << "the other user's file was never met";
    } else {
      EXPECT_EQ(0, written);
    }
    std::set<std::string> left = Names("shared");
    left.erase(".link");
    left.erase(".file");
    EXPECT_EQ((std::set<std::string>{"NAME"}), left);
    unlink((shared + "/NAME").c_str());
  }
}

// Another user keeps making and removing shared/NAME as a link to a name outside that does not
// exist yet, while root packs to shared/NAME, or to a link of root's own that leads there. The
// kernel never lets root follow the other user's link, so root never creates the file it names,
// however the name comes and goes between rampack's looks.
TEST_F(RampackProtectionTest, VanishingLinkNeverMakesRootCreateItsTarget) {
  constexpr int kRuns = 3000;
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string target = dir_.File("roots-new.img");
  ASSERT_EQ(0, symlink((shared + "/NAME").c_str(), dir_.File("roots-link").c_str()));
  Sysctl symlinks("protected_symlinks", "1");
  if (!symlinks.ok()) GTEST_SKIP() << "cannot set fs.protected_symlinks";
  for (const std::string& output : {shared + "/NAME", dir_.File("roots-link")}) {
    SCOPED_TRACE(output);
    const pid_t flipper = AsNobodyIn(shared, [&] {
      for (;;) {
        if (symlink(target.c_str(), "NAME") == 0) unlink("NAME");
      }
    });
    ASSERT_GE(flipper, 0);
    int refused = 0;
    const int saved_stderr = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // a refusal's line each time
    for (int i = 0; i < kRuns && access(target.c_str(), F_OK) != 0; ++i) {
      output_file out;
      if (!output_open(&out, output.c_str(), nullptr)) {
        ++refused;
        continue;
      }
      std::fputs("root's archive", out.stream);
      output_commit(&out);
      // Root's own new file would keep the other user out for good: it goes.
      struct stat st {};
      if (lstat((shared + "/NAME").c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        unlink((shared + "/NAME").c_str());
      }
    }
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null);
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);

    EXPECT_NE(0, access(target.c_str(), F_OK)) << "root created the file the other user's link names";
    EXPECT_GT(refused, 0) << "the link was never met";
    unlink(target.c_str());
    unlink((shared + "/NAME").c_str());
  }
}

// A replaced output keeps its group where the runner may keep it: a member of the group who
// does not own the file keeps the group (its owner becomes the runner), root keeps both; and its
// mode, set-id bits included. Where
// the group cannot be kept and the old mode gives the group access, the output is written in
// place (its owner, group and mode stay); where the group had no access, it is replaced.
TEST_F(RampackProtectionTest, ReplacedOutputKeepsItsGroup) {
  struct Case {
    const char* name;
    mode_t mode;
    bool as_root;
    bool member;  // the runner is in kStaff
    bool replaced;
    uid_t uid;  // afterwards
    gid_t gid;
  };
  const Case cases[] = {
      {"a member of its group, not its owner", 0660, false, true, true, kNobody, kStaff},
      {"root", 0660, true, false, true, kDaemon, kStaff},
      // A change of owner or group clears the set-id bits: the mode goes on after it.
      {"root, set-user-id", 04755, true, false, true, kDaemon, kStaff},
      {"root, set-group-id", 02775, true, false, true, kDaemon, kStaff},
      {"a member of its group, set-group-id", 02775, false, true, true, kNobody, kStaff},
      {"neither owner nor member, the group has access", 0666, false, false, false, kDaemon, kStaff},
      {"neither owner nor member, the group has none", 0606, false, false, true, kNobody, kNobody},
  };
  const std::string archive = Archive(ReadFileBytes(dir_.File("tools/trialdeck")));
  ASSERT_EQ(0, chmod(dir_.File("shared").c_str(), 0777));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.File("shared/out.img");
    WriteFileBytes(out, "an earlier archive");
    ASSERT_EQ(0, chown(out.c_str(), kDaemon, kStaff));
    ASSERT_EQ(0, chmod(out.c_str(), c.mode));
    struct stat before {};
    ASSERT_EQ(0, stat(out.c_str(), &before));

    const ProgramResult r =
        c.as_root ? Rampack({"-o", "shared/out.img"})
                  : RampackAsUser({"-o", "shared/out.img"}, dir_.path(),
                                  c.member ? std::vector<gid_t>{kNobody, kStaff} : std::vector<gid_t>{kNobody});

    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_TRUE(archive == ReadFileBytes(out)) << "not the archive";
    struct stat after {};
    ASSERT_EQ(0, stat(out.c_str(), &after));
    EXPECT_EQ(c.replaced, before.st_ino != after.st_ino);
    EXPECT_EQ(c.uid, after.st_uid);
    EXPECT_EQ(c.gid, after.st_gid);
    EXPECT_EQ(c.mode, after.st_mode & 07777);
    EXPECT_EQ((std::set<std::string>{"out.img"}), Names("shared"));
  }
}

}  // namespace

// rampack's regular-file outputs where the new file beside the output cannot be made or cannot
// replace it, and the permissions a new output gets: what a plain open of the output would do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <set>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "rampack_fixture.h"

namespace {

constexpr uid_t kNobody = 65534;

class RampackOutputTest : public RampackTest {
 protected:
  // Root runs rampack as another user here, so that directory and file permissions bind it;
  // anyone else runs it as themselves. The real user changes too (the saved one stays root, to
  // come back), so that rampack is an ordinary process of that user, sanitizers and all.
  uid_t User() const { return geteuid() == 0 ? kNobody : geteuid(); }

  ProgramResult RampackAsUser(std::vector<std::string> args, const std::string& work_dir) {
    if (geteuid() != 0) {
      args.insert(args.begin(), RAMPACK_BIN);
      return RunProgram(args, work_dir);
    }
    // The build tree may lie where that user cannot reach (a private temporary directory): the
    // program runs from a copy in a directory of its own that anyone may enter.
    const std::string program = bin_dir_.File("rampack");
    if (access(program.c_str(), X_OK) != 0) {
      EXPECT_EQ(0, chmod(bin_dir_.path().c_str(), 0755));
      std::error_code error;
      std::filesystem::copy_file(RAMPACK_BIN, program, error);
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(0, chmod(program.c_str(), 0755));
    }
    args.insert(args.begin(), program);
    const gid_t groups[] = {kNobody};
    EXPECT_EQ(0, setgroups(1, groups));
    EXPECT_EQ(0, setresgid(kNobody, kNobody, 0));
    EXPECT_EQ(0, setresuid(kNobody, kNobody, 0));
    ProgramResult r = RunProgram(args, work_dir);
    EXPECT_EQ(0, setresuid(0, 0, 0));
    EXPECT_EQ(0, setresgid(0, 0, 0));
    EXPECT_EQ(0, setgroups(0, nullptr));
    prctl(PR_SET_DUMPABLE, 1);  // lost with the change of user; the leak checker needs it
    return r;
  }

  TempDir bin_dir_;
};

// An output that rampack may write but whose directory entry it cannot replace with a new file
// is written in place, as a plain open writes it: an existing output in a directory it may not
// write, another user's writable output in a sticky directory, a file mounted over the output,
// and an output named from a working directory below one it may not search. Exit 0, the
// archive, the output's own inode, and nothing else beside it.
TEST_F(RampackOutputTest, OutputThatCannotBeReplacedIsWrittenInPlace) {
  enum class Setup { kReadOnlyDirectory, kStickyDirectory, kMountedFile, kUnsearchableParent };
  struct Case {
    const char* name;
    Setup setup;
    bool needs_root;  // another user's file, or a mount
  };
  const Case cases[] = {
      {"directory it may not write", Setup::kReadOnlyDirectory, false},
      {"another user's file in a sticky directory", Setup::kStickyDirectory, true},
      {"a file mounted over the output", Setup::kMountedFile, true},
      {"working directory below one it may not search", Setup::kUnsearchableParent, false},
  };
  const std::string data = MakeTrialdeck(5000);
  const std::string expected = Archive(data);
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(dir_.File("tools/trialdeck").c_str(), 0644));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::printf("skipped (needs root): %s\n", c.name);
      continue;
    }
    const std::string out_dir = dir_.File("out");
    const std::string out = out_dir + "/out.img";
    ASSERT_EQ(0, mkdir(out_dir.c_str(), 0755));
    WriteFileBytes(out, "an earlier archive");
    std::string mounted;  // the file mounted over the output
    std::string work_dir = dir_.path();
    std::string output = "out/out.img";
    std::string cwd_before;
    switch (c.setup) {
      case Setup::kReadOnlyDirectory:
        ASSERT_EQ(0, chown(out.c_str(), User(), static_cast<gid_t>(-1)));
        ASSERT_EQ(0, chmod(out_dir.c_str(), 0555));
        break;
      case Setup::kStickyDirectory:  // root's file, writable by anyone
        ASSERT_EQ(0, chmod(out.c_str(), 0666));
        ASSERT_EQ(0, chmod(out_dir.c_str(), 01777));
        break;
      case Setup::kMountedFile:
        mounted = dir_.File("mounted.img");
        WriteFileBytes(mounted, "the mounted file");
        if (mount(mounted.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          std::printf("skipped (cannot bind-mount here: %s): %s\n", std::strerror(errno), c.name);
          mounted.clear();
          continue;
        }
        ASSERT_EQ(0, chmod(out.c_str(), 0666));
        ASSERT_EQ(0, chmod(out_dir.c_str(), 0777));  // the new file can be made, not renamed
        break;
      case Setup::kUnsearchableParent: {
        // The working directory is entered while the way to it is open, then the way is shut.
        ASSERT_EQ(0, chmod(out_dir.c_str(), 0777));
        ASSERT_EQ(0, mkdir(dir_.File("out/inner").c_str(), 0755));
        ASSERT_EQ(0, chmod(dir_.File("out/inner").c_str(), 0777));
        ASSERT_EQ(0, mkdir(dir_.File("out/inner/tools").c_str(), 0755));
        WriteFileBytes(dir_.File("out/inner/tools/trialdeck"), data);
        work_dir = "";
        output = "inner.img";
        cwd_before.resize(4096);
        ASSERT_NE(nullptr, getcwd(cwd_before.data(), cwd_before.size()));
        cwd_before.resize(std::strlen(cwd_before.c_str()));
        ASSERT_EQ(0, chdir(dir_.File("out/inner").c_str()));
        ASSERT_EQ(0, chmod(out_dir.c_str(), 0));
        break;
      }
    }
    struct stat before {};
    const std::string written = c.setup == Setup::kUnsearchableParent ? dir_.File("out/inner/inner.img") : out;
    const bool existed = stat(written.c_str(), &before) == 0;

    const ProgramResult r = RampackAsUser({"-o", output}, work_dir);

    if (!cwd_before.empty()) {
      EXPECT_EQ(0, chdir(cwd_before.c_str()));
    }
    chmod(out_dir.c_str(), 0755);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(expected == ReadFileBytes(written)) << "not the archive";
    struct stat after {};
    ASSERT_EQ(0, stat(written.c_str(), &after));
    if (existed) {
      EXPECT_EQ(before.st_ino, after.st_ino) << "the output was replaced, not written";
    }
    if (!mounted.empty()) {
      umount2(out.c_str(), MNT_DETACH);
      EXPECT_TRUE(expected == ReadFileBytes(mounted)) << "the mounted file did not get the archive";
      unlink(mounted.c_str());
    }
    if (c.setup == Setup::kUnsearchableParent) {
      EXPECT_EQ((std::set<std::string>{"inner.img", "tools"}), Names("out/inner"));
    } else {
      EXPECT_EQ((std::set<std::string>{"out.img"}), Names("out"));
    }
    std::filesystem::remove_all(out_dir);
  }
}

// A new output whose name, with the working directory's, is just short enough to be opened but
// too long for the new file's (a dot and six characters more): written in place.
TEST_F(RampackOutputTest, NewOutputNearTheLongestPathIsWritten) {
  std::string dir = dir_.path();
  while (dir.size() < PATH_MAX - 60) {
    dir += "/" + std::string(std::min<std::size_t>(200, PATH_MAX - 60 - dir.size() - 1), 'd');
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << std::strerror(errno);
  }
  // dir + "/" + name fits in PATH_MAX; dir + "/." + name + ".XXXXXX" does not.
  const std::string name(52, 'o');
  ASSERT_EQ(0, mkdir((dir + "/tools").c_str(), 0755));
  const std::string data(1001, 'x');
  WriteFileBytes(dir + "/tools/trialdeck", data);
  const ProgramResult r = RunProgram({RAMPACK_BIN, "-o", name}, dir);
  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_TRUE(Archive(data) == ReadFileBytes(dir + "/" + name)) << "not the archive";
}

// An output named through another process's root (/proc/PID/root), here a process in its own
// mount namespace with a file system of its own on shared/: the file that process sees gets
// the archive, not the one at the same path outside (the link's text is "/" from here).
TEST_F(RampackOutputTest, OutputThroughAnotherProcesssRootGoesThere) {
  MakeTrialdeck(3000);
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  WriteFileBytes(shared + "/out.img", "outside");
  int ready[2], done[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(done, O_CLOEXEC));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // stays until the test closes `done`
    close(ready[0]);
    close(done[1]);
    char ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (ok) {
      const int fd = open((shared + "/out.img").c_str(), O_WRONLY | O_CREAT, 0644);
      ok = fd >= 0 && write(fd, "inside", 6) == 6 && close(fd) == 0;
    }
    char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c = 'n';
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  if (c != 'y') {
    close(done[1]);
    waitpid(child, nullptr, 0);
    GTEST_SKIP() << "cannot make a mount namespace here";
  }
  const std::string inside = "/proc/" + std::to_string(child) + "/root" + shared + "/out.img";
  const ProgramResult r = Rampack({"-o", inside});
  const std::string got = ReadFileBytes(inside);
  close(done[1]);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_TRUE(Archive(ReadFileBytes(dir_.File("tools/trialdeck"))) == got) << "not the archive inside";
  EXPECT_TRUE("outside" == ReadFileBytes(shared + "/out.img")) << "the file outside was written";
  EXPECT_EQ((std::set<std::string>{"out.img"}), Names("shared"));
}

// A directory with a default access control list: a new output gets the permissions that a
// plain open (mode 0666) gets there, which the list decides and the umask does not.
TEST_F(RampackOutputTest, NewOutputGetsWhatAPlainOpenGets) {
  MakeTrialdeck(1000);
  const std::string sub = dir_.File("acl");
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  // version 2; user::rw-, group::rw-, other::r-- (tag, permissions, id)
  const std::uint32_t acl[] = {2, 0x00060001, 0xFFFFFFFF, 0x00060004, 0xFFFFFFFF, 0x00040020, 0xFFFFFFFF};
  if (setxattr(sub.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
  }
  const mode_t old_mask = umask(022);  // inherited by rampack
  const int fd = open(dir_.File("acl/plain").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  const ProgramResult r = Rampack({"-o", "acl/new.img"});
  umask(old_mask);
  EXPECT_EQ(0, r.exitStatus) << r.err;
  struct stat plain {}, made {};
  ASSERT_EQ(0, stat(dir_.File("acl/plain").c_str(), &plain));
  ASSERT_EQ(0, stat(dir_.File("acl/new.img").c_str(), &made));
  EXPECT_EQ(0664u, plain.st_mode & 07777);  // the list's, not 0644
  EXPECT_EQ(plain.st_mode & 07777, made.st_mode & 07777);
}

// An existing output's access control list, or its having none, stays with it: a list with a
// named user who may write while the owning group may only read (its mode alone would give the
// owning group the list's mask, write), and no list on a 0640 output in a directory whose
// default list names a user (who would then read what only owner and group could).
TEST_F(RampackOutputTest, ReplacedOutputKeepsItsAccessList) {
  // version 2, then (tag, permissions, id): user::rw-, user:65534:rw-, group::r--, mask::rw-,
  // other::r--; as a default list the same with other::---.
  const std::uint32_t named[] = {2,          0x00060001, 0xFFFFFFFF, 0x00060002, kNobody,   0x00040004,
                                 0xFFFFFFFF, 0x00060010, 0xFFFFFFFF, 0x00040020, 0xFFFFFFFF};
  const std::uint32_t named_default[] = {2,          0x00060001, 0xFFFFFFFF, 0x00060002, kNobody,   0x00040004,
                                         0xFFFFFFFF, 0x00060010, 0xFFFFFFFF, 0x00000020, 0xFFFFFFFF};
  struct Case {
    const char* name;
    bool output_list;     // `named` on the output
    bool directory_list;  // `named_default` on its directory
  };
  const Case cases[] = {{"a list on the output", true, false},
                        {"no list on the output, a default list on its directory", false, true}};
  const std::string data = MakeTrialdeck(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_.File("out");
    const std::string out = sub + "/out.img";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    WriteFileBytes(out, "an earlier archive");
    ASSERT_EQ(0, chmod(out.c_str(), 0640));
    if ((c.output_list && setxattr(out.c_str(), "system.posix_acl_access", named, sizeof named, 0) != 0) ||
        (c.directory_list &&
         setxattr(sub.c_str(), "system.posix_acl_default", named_default, sizeof named_default, 0) != 0)) {
      GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
    }
    auto access_list = [&] {
      std::string value(256, '\0');
      const ssize_t n = getxattr(out.c_str(), "system.posix_acl_access", value.data(), value.size());
      value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      return value;
    };
    const std::string before = access_list();
    ASSERT_EQ(c.output_list, !before.empty());
    struct stat st {};
    ASSERT_EQ(0, stat(out.c_str(), &st));
    const mode_t mode = st.st_mode & 07777;

    const ProgramResult r = Rampack({"-o", "out/out.img"});
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_TRUE(Archive(data) == ReadFileBytes(out)) << "not the archive";
    EXPECT_TRUE(before == access_list()) << "the access list changed";
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777);
    std::filesystem::remove_all(sub);
  }
}

}  // namespace

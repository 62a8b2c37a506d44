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
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "rampack_fixture.h"

namespace {

// chattr's flags, from <linux/fs.h>, which clashes with <sys/mount.h>.
const unsigned long kGetFlags = _IOR('f', 1, long);
const unsigned long kSetFlags = _IOW('f', 2, long);
constexpr int kNoDump = 0x40;
constexpr int kNoAtime = 0x80;

// An output that rampack may write but whose directory entry it cannot replace with a new file
// is written in place, as a plain open writes it: an existing output in a directory it may not
// write, another user's writable output in a sticky directory, and a file mounted over the
// output. An output named from a working directory below one it may not search is reached
// through the working directory itself and replaced as usual. Exit 0, the archive, the output's
// own inode where it is written in place, and nothing else beside it.
enum class Setup { kReadOnlyDirectory, kStickyDirectory, kMountedFile, kUnsearchableParent };
struct InPlaceCase {
  const char* name;
  Setup setup;
  bool needs_root;  // another user's file, or a mount
  bool in_place;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class RampackInPlaceTest : public RampackUserTest, public testing::WithParamInterface<InPlaceCase> {};

TEST_P(RampackInPlaceTest, OutputThatCannotBeReplacedIsWrittenInPlace) {
  const InPlaceCase& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root: " << c.name;
  const std::string data = MakeTrialdeck(5000);
  const std::string expected = Archive(data);
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(dir_.File("tools/trialdeck").c_str(), 0644));

  const std::string out_dir = dir_.File("out");
  const std::string out = out_dir + "/out.img";
  ASSERT_EQ(0, mkdir(out_dir.c_str(), 0755));
  WriteFileBytes(out, std::string(8000, 'e'));  // longer than the archive: what is left of it must go
  std::string mounted;  // the file mounted over the output
  std::string work_dir = dir_.path();
  std::string output = "out/out.img";
  std::string cwd_before;
  switch (c.setup) {
    case Setup::kReadOnlyDirectory:
      ASSERT_EQ(0, chown(out.c_str(), User(), static_cast<gid_t>(-1)));
      ASSERT_EQ(0, chmod(out_dir.c_str(), 0555));
      break;
    case Setup::kStickyDirectory:  // root's file, writable by anyone, in the runner's group
      ASSERT_EQ(0, chown(out.c_str(), 0, kNobody));
      ASSERT_EQ(0, chmod(out.c_str(), 0666));
      ASSERT_EQ(0, chmod(out_dir.c_str(), 01777));
      break;
    case Setup::kMountedFile:
      mounted = dir_.File("mounted.img");
      WriteFileBytes(mounted, "the mounted file");
      if (mount(mounted.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
      }
      ASSERT_EQ(0, chown(out.c_str(), 0, kNobody));  // in the runner's group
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
      WriteFileBytes(dir_.File("out/inner/inner.img"), "an earlier archive");
      ASSERT_EQ(0, chown(dir_.File("out/inner/inner.img").c_str(), User(), User()));
      work_dir = "";
      output = "inner.img";
      cwd_before = std::filesystem::current_path().string();
      ASSERT_EQ(0, chdir(dir_.File("out/inner").c_str()));
      ASSERT_EQ(0, chmod(out_dir.c_str(), 0));
      break;
    }
  }
  struct stat before {};
  const std::string written = c.setup == Setup::kUnsearchableParent ? dir_.File("out/inner/inner.img") : out;
  ASSERT_EQ(0, stat(written.c_str(), &before));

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
  EXPECT_EQ(c.in_place, before.st_ino == after.st_ino) << (c.in_place ? "replaced, not written" : "not replaced");
  if (!mounted.empty()) {
    umount2(out.c_str(), MNT_DETACH);
    EXPECT_TRUE(expected == ReadFileBytes(mounted)) << "the mounted file did not get the archive";
  }
  if (c.setup == Setup::kUnsearchableParent) {
    EXPECT_EQ((std::set<std::string>{"inner.img", "tools"}), Names("out/inner"));
  } else {
    EXPECT_EQ((std::set<std::string>{"out.img"}), Names("out"));
  }
}

const InPlaceCase kInPlaceCases[] = {
    {"ReadOnlyDirectory", Setup::kReadOnlyDirectory, false, true},
    {"StickyDirectory", Setup::kStickyDirectory, true, true},
    {"MountedFile", Setup::kMountedFile, true, true},
    {"UnsearchableParent", Setup::kUnsearchableParent, false, false},
};

std::string CaseName(const testing::TestParamInfo<InPlaceCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Outputs, RampackInPlaceTest, testing::ValuesIn(kInPlaceCases), CaseName);

using RampackOutputTest = RampackUserTest;

// A new output whose name, with the working directory's, is just short enough to be opened: the
// new file beside it (a dot and seven characters longer) is made in the directory's descriptor,
// where the length of the whole path does not count.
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

// A replaced output keeps its other extended attributes (user.*, and trusted.* where root runs
// it) and its file flags (here no-dump and no-atime, which ext4 and tmpfs keep), but not a
// capability set or an integrity hash, which were given to the old contents (the kernel drops a
// capability set at a file's first write; a hash it keeps, wrong).
TEST_F(RampackOutputTest, ReplacedOutputKeepsItsAttributesAndFlags) {
  const std::string data = MakeTrialdeck(1000);
  const std::string out = dir_.File("out.img");
  WriteFileBytes(out, "an earlier archive");
  if (setxattr(out.c_str(), "user.origin", "board 7", 7, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  const bool root = geteuid() == 0;
  bool with_hash = false;
  if (root) {
    ASSERT_EQ(0, setxattr(out.c_str(), "trusted.note", "kept", 4, 0));
    const std::uint32_t caps[] = {0x02000000, 1u << 13, 0, 0, 0};  // version 2, CAP_NET_RAW permitted
    ASSERT_EQ(0, setxattr(out.c_str(), "security.capability", caps, sizeof caps, 0)) << std::strerror(errno);
    const unsigned char hash[2 + 32] = {4, 4};  // a SHA-256 of the old contents, as IMA keeps it
    with_hash = setxattr(out.c_str(), "security.ima", hash, sizeof hash, 0) == 0;  // refused where IMA appraises
  }
  const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const int wanted = kNoDump | kNoAtime;
  bool with_flags = ioctl(fd, kGetFlags, &flags) == 0;
  flags |= wanted;
  with_flags = with_flags && ioctl(fd, kSetFlags, &flags) == 0;
  close(fd);
  struct stat before {};
  ASSERT_EQ(0, stat(out.c_str(), &before));

  const ProgramResult r = Rampack({"-o", "out.img"});

  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_TRUE(Archive(data) == ReadFileBytes(out)) << "not the archive";
  struct stat after {};
  ASSERT_EQ(0, stat(out.c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not replaced";
  auto attribute = [&](const char* name) {
    std::string value(64, '\0');
    const ssize_t n = getxattr(out.c_str(), name, value.data(), value.size());
    return n < 0 ? std::string("(none)") : value.substr(0, static_cast<std::size_t>(n));
  };
  EXPECT_EQ("board 7", attribute("user.origin"));
  if (root) {
    EXPECT_EQ("kept", attribute("trusted.note"));
    EXPECT_EQ("(none)", attribute("security.capability"));
  }
  if (with_hash) {
    EXPECT_EQ("(none)", attribute("security.ima"));
  }
  if (with_flags) {
    const int now = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(now, 0);
    int new_flags = 0;
    EXPECT_EQ(0, ioctl(now, kGetFlags, &new_flags));
    close(now);
    EXPECT_EQ(wanted, new_flags & wanted);
  }
}

}  // namespace

// rampack and its source, tools/trialdeck: cut short while it is read, named as the output, held
// by a write lease, and large.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "data_copy.h"
#include "rampack_fixture.h"

namespace {

const char kChanged[] =
    "rampack: tools/trialdeck changed while it was read: it ended before the size it had at the start\n";

class RampackSourceTest : public RampackTest {
 protected:
  // rampack_cut: rampack with tools/trialdeck cut (or grown) to `to` bytes once `at` bytes of
  // its data have been copied, by the kernel ("kernel") or from the buffer ("buffer").
  ProgramResult RampackCut(const std::string& path, std::uint64_t at, std::uint64_t to,
                           std::vector<std::string> args) {
    args.insert(args.begin(), RAMPACK_CUT_BIN);
    const std::string cut = path + " " + std::to_string(at) + " " + std::to_string(to);
    setenv("RAMPACK_CUT", cut.c_str(), 1);
    ProgramResult r = RunProgram(args, dir_.path());
    unsetenv("RAMPACK_CUT");
    return r;
  }

  // True while the child has not ended (it is not reaped).
  static bool StillRunning(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  static void SleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
  }
};

// tools/trialdeck cut short while it is copied, at the start, in the middle of a page, on a page
// boundary and in a later piece of the buffer, by the kernel's copy and through the buffer: exit 1
// with one line that names the source and says it changed, and no archive: an earlier one byte
// for byte, or none at all, and no temporary file either way. A source that grows while it is
// copied gives the size it had at the start, as it always did.
TEST_F(RampackSourceTest, SourceCutShortLeavesNoArchive) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t piece = DATA_BUFFER_SIZE;
  const std::uint64_t size = 3 * piece + 5 * page + 999;
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t at, to;
    bool earlier;  // an earlier archive at the output
  };
  const Case cases[] = {
      {"kernel, at the start", "kernel", 0, 0, false},
      {"kernel, in the middle", "kernel", 100001, 150001, true},
      {"kernel, at a page boundary", "kernel", 16 * page, 16 * page, false},
      {"kernel, one byte short", "kernel", size - 1, size - 1, true},
      {"buffer, at the start", "buffer", 0, 0, true},
      {"buffer, in the middle", "buffer", 100001, 150001, false},
      {"buffer, at a page boundary", "buffer", 16 * page, 16 * page, true},
      {"buffer, in a later piece", "buffer", 2 * piece + page + 3, 2 * piece + page + 5, false},
      {"buffer, one byte short", "buffer", size - 1, size - 1, false},
  };
  const std::string earlier = Archive("an earlier init");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTrialdeck(static_cast<std::size_t>(size));
    unlink(dir_.File("out.img").c_str());
    if (c.earlier) WriteFileBytes(dir_.File("out.img"), earlier);
    const ProgramResult r = RampackCut(c.path, c.at, c.to, {"-o", "out.img"});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(0, r.termSignal);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(kChanged, r.err);
    if (c.earlier) {
      EXPECT_TRUE(earlier == ReadFileBytes(dir_.File("out.img"))) << "the earlier archive changed";
      EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
    } else {
      EXPECT_EQ((std::set<std::string>{"tools"}), Names());
    }
  }

  for (const char* path : {"kernel", "buffer"}) {
    SCOPED_TRACE(std::string(path) + ", grows");
    const std::string data = MakeTrialdeck(static_cast<std::size_t>(size));
    const ProgramResult r = RampackCut(path, 100001, size + 5000, {"-o", "out.img"});
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_TRUE(Archive(data) == ReadFileBytes(dir_.File("out.img"))) << "archive differs";
  }
}

// The output is the source, by its own name, another path, a hard link or a symbolic link:
// refused before anything is opened for writing, with one line, exit 1, and the source (and the
// links) untouched.
TEST_F(RampackSourceTest, OutputThatIsTheSourceIsRefused) {
  const std::string data = MakeTrialdeck(70001);
  ASSERT_EQ(0, link(dir_.File("tools/trialdeck").c_str(), dir_.File("hard.img").c_str()));
  ASSERT_EQ(0, symlink("tools/trialdeck", dir_.File("soft.img").c_str()));
  ASSERT_EQ(0, symlink("soft.img", dir_.File("softer.img").c_str()));
  const char* const outputs[] = {"tools/trialdeck", "./tools/../tools/trialdeck", "hard.img", "soft.img",
                                 "softer.img"};
  for (const char* output : outputs) {
    SCOPED_TRACE(output);
    const ProgramResult r = Rampack({"-o", output});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("rampack: refusing to write the archive over its own source: ") + output +
                  " is tools/trialdeck\n",
              r.err);
    EXPECT_TRUE(data == ReadFileBytes(dir_.File("tools/trialdeck"))) << "the source changed";
  }
  struct stat st {};
  ASSERT_EQ(0, lstat(dir_.File("soft.img").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(dir_.File("hard.img").c_str(), &st));
  EXPECT_EQ(2u, st.st_nlink);
  EXPECT_EQ((std::set<std::string>{"hard.img", "soft.img", "softer.img", "tools"}), Names());
  EXPECT_EQ((std::set<std::string>{"trialdeck"}), Names("tools"));
}

// Another process holds a write lease on tools/trialdeck (as Samba or an NFS server does for a
// client caching it): rampack waits until the holder has let go, as a plain open does, and
// packs what the file holds then. Here the holder writes its last bytes when asked to let go,
// and puts another file under the name: rampack packs the file it opened and waited for.
TEST_F(RampackSourceTest, LeasedSourceIsReadOnceTheLeaseIsGiven) {
  MakeTrialdeck(1000);
  const int fd = open(dir_.File("tools/trialdeck").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const sighandler_t old_sigio = signal(SIGIO, SIG_IGN);  // the lease break's notice
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    const int err = errno;
    close(fd);
    signal(SIGIO, old_sigio);
    GTEST_SKIP() << "no write lease here: " << std::strerror(err);
  }

  ChildProcess child;
  ASSERT_TRUE(child.Start({RAMPACK_BIN, "-o", "out.img"}, dir_.path()));
  // rampack's open asks the holder to let go: the lease is then on its way down to a read lease.
  int lease = F_WRLCK;
  for (int i = 0; i < 2000 && (lease = fcntl(fd, F_GETLEASE)) == F_WRLCK; ++i) SleepMs(10);
  EXPECT_EQ(F_RDLCK, lease);
  SleepMs(200);
  EXPECT_TRUE(StillRunning(child.pid())) << "rampack did not wait for the lease";

  const std::string final_data(3001, 'L');
  EXPECT_EQ(static_cast<ssize_t>(final_data.size()), pwrite(fd, final_data.data(), final_data.size(), 0));
  WriteFileBytes(dir_.File("newer"), "a newer trialdeck");
  EXPECT_EQ(0, rename(dir_.File("newer").c_str(), dir_.File("tools/trialdeck").c_str()));
  EXPECT_EQ(0, fcntl(fd, F_SETLEASE, F_UNLCK));
  close(fd);
  const ProgramResult r = child.Wait(30000);
  signal(SIGIO, old_sigio);

  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(Archive(final_data) == ReadFileBytes(dir_.File("out.img"))) << "init is not the file's final bytes";
}

using RampackSourceUserTest = RampackUserTest;

// tools/trialdeck that cannot be packed, run by a user who could write anywhere in the working
// directory: missing, unreadable, a directory, a FIFO (never waited for) or a device. One line that
// names it and the reason, exit 1, nothing written: an earlier archive stays byte for byte (its
// inode too), a new output is not made, no new file beside either. An empty regular file is the
// user's own input: the 240-byte archive, exit 0.
TEST_F(RampackSourceUserTest, SourceThatCannotBePackedWritesNothing) {
  enum class Source { kMissing, kUnreadable, kDirectory, kFifo, kDevice, kEmpty };
  struct Case {
    const char* name;
    Source source;
    const char* reason;  // nullptr: packed
  };
  const Case cases[] = {
      {"missing", Source::kMissing, "No such file or directory"},
      {"unreadable", Source::kUnreadable, "Permission denied"},
      {"a directory", Source::kDirectory, "Is a directory"},
      {"a FIFO", Source::kFifo, "Not a regular file"},
      {"a device", Source::kDevice, "Not a regular file"},
      {"empty", Source::kEmpty, nullptr},
  };
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
  ASSERT_EQ(0, chmod(dir_.File("tools").c_str(), 0777));
  const std::string earlier = Archive("an earlier init");
  const std::string trialdeck = dir_.File("tools/trialdeck");
  for (const Case& c : cases) {
    for (const char* output : {"out.img", "new.img"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + output);
      std::filesystem::remove_all(trialdeck);
      std::filesystem::remove(dir_.File("new.img"));
      switch (c.source) {
        case Source::kMissing:
          break;
        case Source::kUnreadable:
          WriteFileBytes(trialdeck, "init's bytes");
          ASSERT_EQ(0, chmod(trialdeck.c_str(), 0));
          break;
        case Source::kDirectory:
          ASSERT_EQ(0, mkdir(trialdeck.c_str(), 0777));
          break;
        case Source::kFifo:
          ASSERT_EQ(0, mkfifo(trialdeck.c_str(), 0666));
          break;
        case Source::kDevice:
          ASSERT_EQ(0, symlink("/dev/null", trialdeck.c_str()));
          break;
        case Source::kEmpty:
          WriteFileBytes(trialdeck, "");
          ASSERT_EQ(0, chmod(trialdeck.c_str(), 0644));
          break;
      }
      WriteFileBytes(dir_.File("out.img"), earlier);
      ASSERT_EQ(0, chown(dir_.File("out.img").c_str(), User(), User()));
      struct stat before {};
      ASSERT_EQ(0, stat(dir_.File("out.img").c_str(), &before));

      const ProgramResult r = RampackAsUser({"-o", output}, dir_.path());

      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ("", r.out);
      struct stat after {};
      ASSERT_EQ(0, stat(dir_.File("out.img").c_str(), &after));
      if (c.reason == nullptr) {
        EXPECT_EQ(0, r.exitStatus) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(Archive("") == ReadFileBytes(dir_.File(output))) << "not the 240-byte archive";
        continue;
      }
      EXPECT_EQ(1, r.exitStatus);
      EXPECT_EQ(std::string("rampack: cannot read tools/trialdeck: ") + c.reason + "\n", r.err);
      EXPECT_TRUE(earlier == ReadFileBytes(dir_.File("out.img"))) << "the earlier archive changed";
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
    }
  }
}

// The resident memory of a run does not grow with the source: a 128 MiB source sent to
// /dev/null (through the buffer) and to a file (copied by the kernel) costs rampack no more
// than a few tens of MiB over a 1000-byte one. Measured as the largest child's peak.
TEST_F(RampackSourceTest, MemoryStaysSmallForALargeSource) {
  MakeTrialdeck(1000);
  ASSERT_EQ(0, Rampack({"-o", "/dev/null"}).exitStatus);
  rusage usage{};
  ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &usage));
  const long small_kib = usage.ru_maxrss;

  ASSERT_EQ(0, truncate(dir_.File("tools/trialdeck").c_str(), 128L << 20));  // sparse
  for (const char* output : {"/dev/null", "out.img"}) {
    SCOPED_TRACE(output);
    ASSERT_EQ(0, Rampack({"-o", output}).exitStatus);
    ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &usage));
    EXPECT_LT(usage.ru_maxrss - small_kib, 40L * 1024) << "peak " << usage.ru_maxrss << " KiB against "
                                                        << small_kib << " KiB for 1000 bytes";
  }
}

}  // namespace

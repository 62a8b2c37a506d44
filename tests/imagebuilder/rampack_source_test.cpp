// rampack and its source, tools/trialdeck: cut short while it is read, named as the output, held
// by a write lease, and large.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// A source that is not a regular file has no data that the archive could destroy: the same
// device as source and output (/dev/null for both) gives the archive with an empty init.
TEST_F(RampackSourceTest, DeviceAsSourceAndOutputIsWritten) {
  ASSERT_EQ(0, symlink("/dev/null", dir_.File("tools/trialdeck").c_str()));
  const ProgramResult r = Rampack({"-o", "/dev/null"});
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.err);
}

// Another process holds a write lease on tools/trialdeck (as Samba or an NFS server does for a
// client caching it): rampack waits until the holder has let go, as a plain open does, and
// packs what the file holds then. Here the holder writes its last bytes when asked to let go.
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
  EXPECT_EQ(0, fcntl(fd, F_SETLEASE, F_UNLCK));
  close(fd);
  const ProgramResult r = child.Wait(30000);
  signal(SIGIO, old_sigio);

  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(Archive(final_data) == ReadFileBytes(dir_.File("out.img"))) << "init is not the file's final bytes";
}

// Ended by a signal while it runs (here while it waits for a leased source): the temporary file
// goes too, and an earlier archive stays.
TEST_F(RampackSourceTest, SignalLeavesTheEarlierArchiveAndNoTemporaryFile) {
  MakeTrialdeck(1000);
  const std::string earlier = Archive("an earlier init");
  WriteFileBytes(dir_.File("out.img"), earlier);
  const int fd = open(dir_.File("tools/trialdeck").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const sighandler_t old_sigio = signal(SIGIO, SIG_IGN);
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    const int err = errno;
    close(fd);
    signal(SIGIO, old_sigio);
    GTEST_SKIP() << "no write lease here: " << std::strerror(err);
  }

  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE, SIGALRM, SIGRTMIN + 3}) {
    SCOPED_TRACE(strsignal(sig));
    ChildProcess child;
    ASSERT_TRUE(child.Start({RAMPACK_BIN, "-o", "out.img"}, dir_.path()));
    // Waiting for the lease, with its temporary file beside out.img.
    std::size_t names = 0;
    for (int i = 0; i < 2000 && (names = Names().size()) < 3; ++i) SleepMs(10);
    EXPECT_EQ(3u, names);
    for (int i = 0; i < 2000 && fcntl(fd, F_GETLEASE) == F_WRLCK; ++i) SleepMs(10);
    SleepMs(100);
    kill(child.pid(), sig);
    const ProgramResult r = child.Wait(30000);
    EXPECT_EQ(sig, r.termSignal);
    EXPECT_TRUE(earlier == ReadFileBytes(dir_.File("out.img"))) << "the earlier archive changed";
    EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
    // The lease is still ours: the break was never completed.
    if (fcntl(fd, F_GETLEASE) == F_UNLCK) {
      ASSERT_EQ(0, fcntl(fd, F_SETLEASE, F_WRLCK));
    }
  }
  fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  signal(SIGIO, old_sigio);
}

// A FIFO as tools/trialdeck never makes rampack wait: init has size 0, as it always had.
TEST_F(RampackSourceTest, FifoSourceGivesAnEmptyInitAtOnce) {
  ASSERT_EQ(0, mkfifo(dir_.File("tools/trialdeck").c_str(), 0644));
  const ProgramResult r = RunProgram({RAMPACK_BIN, "-o", "out.img"}, dir_.path(), 10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_TRUE(Archive("") == ReadFileBytes(dir_.File("out.img")));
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

// rampack's command line, its archive and its outputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rampack_fixture.h"

namespace {

const char kHelp[] =
    "rampack - CPIO image creation utility\nUsage:\n"
    "\trampack [options]\n"
    "Options:\n\t-o, --output <image>   Output CPIO image\n\t-h, --help             Show help options\n";

TEST_F(RampackTest, ArchiveSizeFollowsTheSource) {
  struct Case { const char* name; std::size_t size; std::size_t archive; };
  const Case cases[] = {{"1000 bytes", 1000, 1240}, {"1001 bytes", 1001, 1244}, {"empty", 0, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTrialdeck(c.size);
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
  MakeTrialdeck(1000);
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

// The version and the help text where they cannot be written: a full device, and a pipe whose
// reader has gone while SIGPIPE is ignored (as it comes, SIGPIPE ends the run instead, as it ends
// any GNU tool's): exit 1 and one line that says why, never 0.
TEST_F(RampackTest, TextThatCannotBeWrittenIsAnError) {
  enum class Out { kFull, kClosedPipe };
  struct Case {
    const char* name;
    Out out;
    bool ignore_sigpipe;
    const char* err;  // nullptr: ended by SIGPIPE
  };
  const Case cases[] = {
      {"/dev/full", Out::kFull, false, "rampack: cannot write standard output: No space left on device\n"},
      {"closed pipe, SIGPIPE ignored", Out::kClosedPipe, true, "rampack: cannot write standard output: Broken pipe\n"},
      {"closed pipe", Out::kClosedPipe, false, nullptr},
  };
  for (const Case& c : cases) {
    for (const char* option : {"-v", "--version", "-h", "--help"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + option);
      int out = -1;
      if (c.out == Out::kFull) {
        out = open("/dev/full", O_WRONLY | O_CLOEXEC);
      } else {
        int ends[2];
        ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
        close(ends[0]);
        out = ends[1];
      }
      ASSERT_GE(out, 0);
      std::vector<std::string> args = TestEmulator();
      args.insert(args.end(), {RAMPACK_BIN, option});
      const std::string err_path = dir_.File("err");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2) _exit(126);
        signal(SIGPIPE, c.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
      }
      close(out);
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      if (c.err == nullptr) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_EQ(c.err, ReadFileBytes(err_path));
      }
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

// A full file system in the middle of the archive, here a file size limit that stops the
// kernel's copy part way, or that is reached only by the trailer, written when the archive is
// finished: exit 1 with the reason, an earlier archive byte for byte (or none where there was
// none), and no temporary file. rampack ignores SIGXFSZ itself: the limit fails the write
// instead of ending the process.
TEST_F(RampackTest, FileSizeLimitLeavesTheEarlierArchive) {
  const std::string small = MakeTrialdeck(1000);
  ASSERT_EQ(0, Rampack({"-o", "out.img"}).exitStatus);
  const std::string earlier = ReadFileBytes(dir_.File("out.img"));
  ASSERT_EQ(Archive(small), earlier);
  struct Case {
    const char* name;
    std::size_t source;
    rlim_t limit;
    bool had_one;
  };
  const Case cases[] = {
      {"in the data, an earlier archive", 1 << 20, 64 * 1024, true},
      {"in the data, no earlier archive", 1 << 20, 64 * 1024, false},
      {"in the trailer, an earlier archive", 1000, 1200, true},  // 116 + 1000 + 124 bytes in all
      {"in the trailer, no earlier archive", 1000, 1200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTrialdeck(c.source);
    if (c.had_one) WriteFileBytes(dir_.File("out.img"), earlier);
    else unlink(dir_.File("out.img").c_str());
    rlimit old_limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    rlimit limit = old_limit;
    limit.rlim_cur = c.limit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));  // inherited by rampack
    const ProgramResult r = Rampack({"-o", "out.img"});
    setrlimit(RLIMIT_FSIZE, &old_limit);

    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("rampack: error writing out.img: File too large\n", r.err);
    if (c.had_one) {
      EXPECT_TRUE(earlier == ReadFileBytes(dir_.File("out.img"))) << "the earlier archive changed";
      EXPECT_EQ((std::set<std::string>{"out.img", "tools"}), Names());
    } else {
      EXPECT_EQ((std::set<std::string>{"tools"}), Names());
    }
  }
}

// A small memory file system holding a good archive, full in three ways: no room for the data
// (a 4 MiB source, which the kernel does not copy across file systems: the buffer's write finds
// the disk full), no free inode for the new file, and neither. The earlier archive stays byte for
// byte, exit 1 with the reason, nothing left beside it. Needs the right to mount (root);
// skipped otherwise.
TEST_F(RampackTest, FullFileSystemLeavesTheEarlierArchive) {
  struct Case {
    const char* name;
    bool inodes_used_up;
    bool space_used_up;
    std::size_t source;
    const char* message;
  };
  const Case cases[] = {
      {"no room for the data", false, false, 4 << 20,
       "rampack: error writing small/initrd.img: No space left on device\n"},
      {"no free inode", true, false, 1000,
       "rampack: cannot create a new file in small for small/initrd.img: No space left on device\n"},
      {"no free inode and no space", true, true, 1000,
       "rampack: cannot create a new file in small for small/initrd.img: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mount_point = dir_.File("small");
    ASSERT_EQ(0, mkdir(mount_point.c_str(), 0755));
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m,nr_inodes=64") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
      std::string path;
      ~Unmount() {
        umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
      }
    } unmount{mount_point};

    const std::string small = MakeTrialdeck(1000);
    ASSERT_EQ(0, Rampack({"-o", "small/initrd.img"}).exitStatus);
    const std::string earlier = ReadFileBytes(dir_.File("small/initrd.img"));
    ASSERT_EQ(Archive(small), earlier);
    std::set<std::string> names{"initrd.img"};
    if (c.space_used_up) {  // one file as large as the room left
      const int fd = open(dir_.File("small/fill").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      while (write(fd, "f", 1) > 0) {
      }
      close(fd);
      names.insert("fill");
    }
    for (int i = 0; c.inodes_used_up; ++i) {  // empty files until no inode is left
      const std::string name = "i" + std::to_string(i);
      const int fd = open(dir_.File("small/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {
        ASSERT_EQ(ENOSPC, errno);
        break;
      }
      close(fd);
      names.insert(name);
    }

    MakeTrialdeck(c.source);
    const ProgramResult r = Rampack({"-o", "small/initrd.img"});
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.message, r.err);
    EXPECT_TRUE(earlier == ReadFileBytes(dir_.File("small/initrd.img"))) << "the earlier archive changed";
    EXPECT_EQ(names, Names("small"));
  }
}

TEST_F(RampackTest, SourceTooLargeForTheFormatWritesNoArchive) {
  MakeTrialdeck(0);
  ASSERT_EQ(0, truncate(dir_.File("tools/trialdeck").c_str(), 0x100000000LL));  // sparse 4 GiB
  WriteFileBytes(dir_.File("old.img"), "previous archive");
  const ProgramResult r = Rampack({"-o", "old.img"});
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("rampack: tools/trialdeck is too large for a newc archive (4 GiB or more)\n", r.err);
  EXPECT_EQ("previous archive", ReadFileBytes(dir_.File("old.img")));
  EXPECT_EQ((std::set<std::string>{"old.img", "tools"}), Names());
}

// Outputs that are not regular files are written in place, as they always were, and get the
// exact bytes: a FIFO read by another process, standard output named as /dev/stdout or
// /dev/fd/1 (a file here, which is not replaced but written, so that what the shell writes to it
// afterwards follows the archive), and /dev/stdout into a pipe.
TEST_F(RampackTest, FifoAndStandardOutputGetTheExactBytes) {
  const std::string expected = Archive(MakeTrialdeck(300001));

  ASSERT_EQ(0, mkfifo(dir_.File("out.fifo").c_str(), 0644));
  std::string from_fifo;
  std::thread reader([&] { from_fifo = ReadFileBytes(dir_.File("out.fifo")); });
  const ProgramResult r = Rampack({"-o", "out.fifo"});
  // Were rampack never to open the FIFO, this lets the reader see its end.
  const int unblock = open(dir_.File("out.fifo").c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  reader.join();
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(expected == from_fifo) << "the FIFO's reader got other bytes";
  struct stat st {};
  ASSERT_EQ(0, lstat(dir_.File("out.fifo").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  for (const char* path : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(path);
    const ProgramResult to_stdout = Rampack({"-o", path});
    EXPECT_EQ(0, to_stdout.exitStatus);
    EXPECT_EQ("", to_stdout.err);
    EXPECT_TRUE(expected == to_stdout.out) << "standard output got " << to_stdout.out.size() << " bytes";
  }

  std::string rampack;
  for (const std::string& part : TestEmulator()) rampack += "'" + part + "' ";
  rampack += "'" RAMPACK_BIN "'";
  ASSERT_EQ(0, Shell("{ " + rampack + " -o /dev/stdout; echo $? > status; } | cat > piped.img"));
  EXPECT_EQ("0\n", ReadFileBytes(dir_.File("status")));
  EXPECT_TRUE(expected == ReadFileBytes(dir_.File("piped.img"))) << "the pipe got other bytes";
  ASSERT_EQ(0, Shell("{ " + rampack + " -o /dev/stdout && echo end; } >> both.img"));
  EXPECT_TRUE(expected + "end\n" == ReadFileBytes(dir_.File("both.img"))) << "the shell's file was replaced";
  EXPECT_EQ((std::set<std::string>{"both.img", "out.fifo", "piped.img", "status", "tools"}), Names());
}

// Whether this kernel (or emulator) can say that a name leads through /proc's links: without
// that, a file named through a link is written in place rather than replaced.
bool KernelResolvesWithLimits() {
  open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A regular output is replaced as a whole. Through a symbolic link, the file it names is
// replaced and the link stays; a link to a name that does not exist is refused and creates
// nothing; an existing output keeps its permission bits; a new one gets 0666 less the umask; a
// read-only one is refused as before (unless root, who may write it anyway).
TEST_F(RampackTest, ReplacedOutputKeepsItsLinkAndPermissions) {
  const std::string expected = Archive(MakeTrialdeck(5000));
  ASSERT_EQ(0, mkdir(dir_.File("boot").c_str(), 0755));
  WriteFileBytes(dir_.File("boot/initrd.img"), "old");
  ASSERT_EQ(0, chmod(dir_.File("boot/initrd.img").c_str(), 0604));
  ASSERT_EQ(0, symlink("boot/initrd.img", dir_.File("link.img").c_str()));
  ASSERT_EQ(0, symlink("boot/new.img", dir_.File("dangling.img").c_str()));
  // A relative link goes from its own directory: boot/rel.img names boot/initrd.img, and
  // initrd.img beside the working directory's tools/ is another file.
  ASSERT_EQ(0, symlink("initrd.img", dir_.File("boot/rel.img").c_str()));
  WriteFileBytes(dir_.File("initrd.img"), "not the link's");

  struct stat st {};
  ASSERT_EQ(0, stat(dir_.File("boot/initrd.img").c_str(), &st));
  const ino_t old_ino = st.st_ino;
  ProgramResult r = Rampack({"-o", "link.img"});
  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_TRUE(expected == ReadFileBytes(dir_.File("boot/initrd.img")));
  ASSERT_EQ(0, lstat(dir_.File("link.img").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(dir_.File("boot/initrd.img").c_str(), &st));
  EXPECT_EQ(0604u, st.st_mode & 07777);
  EXPECT_EQ(KernelResolvesWithLimits(), st.st_ino != old_ino) << "replaced, or written in place";

  WriteFileBytes(dir_.File("boot/initrd.img"), "old");
  r = Rampack({"-o", "boot/rel.img"});
  EXPECT_EQ(0, r.exitStatus) << r.err;
  EXPECT_TRUE(expected == ReadFileBytes(dir_.File("boot/initrd.img"))) << "not written through the relative link";
  EXPECT_EQ("not the link's", ReadFileBytes(dir_.File("initrd.img")));
  ASSERT_EQ(0, lstat(dir_.File("boot/rel.img").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  r = Rampack({"-o", "dangling.img"});
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("rampack: dangling.img: not writing through a dangling link\n", r.err);
  ASSERT_EQ(0, lstat(dir_.File("dangling.img").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  const mode_t old_mask = umask(027);  // inherited by rampack
  r = Rampack({"-o", "fresh.img"});
  umask(old_mask);
  EXPECT_EQ(0, r.exitStatus) << r.err;
  ASSERT_EQ(0, stat(dir_.File("fresh.img").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_TRUE(expected == ReadFileBytes(dir_.File("fresh.img")));

  WriteFileBytes(dir_.File("readonly.img"), "kept");
  ASSERT_EQ(0, chmod(dir_.File("readonly.img").c_str(), 0444));
  r = Rampack({"-o", "readonly.img"});
  if (geteuid() == 0) {
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_TRUE(expected == ReadFileBytes(dir_.File("readonly.img")));
  } else {
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("rampack: cannot open readonly.img: Permission denied\n", r.err);
    EXPECT_EQ("kept", ReadFileBytes(dir_.File("readonly.img")));
  }
  ASSERT_EQ(0, stat(dir_.File("readonly.img").c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);

  EXPECT_EQ((std::set<std::string>{"boot", "dangling.img", "fresh.img", "initrd.img", "link.img", "readonly.img",
                                    "tools"}),
            Names());
  EXPECT_EQ((std::set<std::string>{"initrd.img", "rel.img"}), Names("boot"));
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

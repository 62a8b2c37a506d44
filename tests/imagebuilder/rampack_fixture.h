// rampack run as a user runs it: in a working directory holding tools/trialdeck.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "newc_expected.h"
#include "support/child_process.h"

class RampackTest : public testing::Test {
 protected:
  void SetUp() override { mkdir(dir_.File("tools").c_str(), 0755); }

  // A trialdeck of `size` bytes; returns its contents.
  std::string MakeTrialdeck(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
    WriteFileBytes(dir_.File("tools/trialdeck"), data);
    return data;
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

  // The names in a directory of the test (default: its top), "." and ".." left out: a
  // temporary file left behind shows here.
  std::set<std::string> Names(const std::string& sub = "") {
    std::set<std::string> names;
    DIR* d = opendir(sub.empty() ? dir_.path().c_str() : dir_.File(sub).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
  }

  // The archive rampack writes for `data` as tools/trialdeck.
  static std::string Archive(const std::string& data) {
    return Header(721, 0100555, data.size(), 5) + "init" + std::string(2, '\0') + data +
           std::string(3 - (data.size() + 3) % 4, '\0') + Header(722, 0, 0, 11) + "TRAILER!!!" +
           std::string(4, '\0');
  }

  TempDir dir_;
};

constexpr uid_t kNobody = 65534;

// What a child changes about itself before it runs rampack or the shell.
struct Isolation {
  bool hide_proc = false;       // a mount namespace of its own, with an empty file system over /proc
  bool user_namespace = false;  // a user namespace of its own where it is root (unshare -U -r)
};

// rampack and the shell run as another user: root runs them as `nobody` (with the groups asked
// for), so that permissions and the kernel's protections bind them; anyone else runs them as
// themselves.
class RampackUserTest : public RampackTest {
 protected:
  uid_t User() const { return geteuid() == 0 ? kNobody : geteuid(); }

  // The real user changes too (the saved one stays root, to come back), so that rampack is an
  // ordinary process of that user, sanitizers and all.
  ProgramResult RampackAsUser(std::vector<std::string> args, const std::string& work_dir,
                              const std::vector<gid_t>& groups = {kNobody}) {
    if (geteuid() != 0) {
      args.insert(args.begin(), RAMPACK_BIN);
      return RunProgram(args, work_dir);
    }
    args.insert(args.begin(), ProgramCopy());
    EXPECT_EQ(0, setgroups(groups.size(), groups.data()));
    EXPECT_EQ(0, setresgid(kNobody, kNobody, 0));
    EXPECT_EQ(0, setresuid(kNobody, kNobody, 0));
    ProgramResult r = RunProgram(args, work_dir);
    EXPECT_EQ(0, setresuid(0, 0, 0));
    EXPECT_EQ(0, setresgid(0, 0, 0));
    EXPECT_EQ(0, setgroups(0, nullptr));
    prctl(PR_SET_DUMPABLE, 1);  // lost with the change of user; the leak checker needs it
    return r;
  }

  // The build tree may lie where another user cannot reach (a private temporary directory): such
  // a user runs rampack from a copy in a directory of its own that anyone may enter.
  std::string ProgramCopy() {
    const std::string program = bin_dir_.File("rampack");
    if (access(program.c_str(), X_OK) != 0) {
      EXPECT_EQ(0, chmod(bin_dir_.path().c_str(), 0755));
      std::error_code error;
      std::filesystem::copy_file(RAMPACK_BIN, program, error);
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(0, chmod(program.c_str(), 0755));
    }
    return program;
  }

  // The shell's own verdict: `sh -c COMMAND` in `work_dir` as `uid` (and nobody's group), run
  // natively (it is the host's shell), isolated as `how` says. Its exit status.
  static int ShellAs(uid_t uid, const std::string& command, const std::string& work_dir, const Isolation& how = {}) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (!Isolate(how, uid) || chdir(work_dir.c_str()) != 0) _exit(126);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // rampack run by a child process as `uid` (and nobody's group), isolated as `how` says, from a
  // copy that any user may run. Exit status 125 with a line "isolate: ..." where the isolation is
  // refused.
  ProgramResult RampackIsolated(const std::vector<std::string>& args, const std::string& work_dir, uid_t uid,
                                const Isolation& how) {
    std::vector<std::string> full = TestEmulator();
    full.push_back(ProgramCopy());
    full.insert(full.end(), args.begin(), args.end());
    const std::string out_path = bin_dir_.File("out"), err_path = bin_dir_.File("err");
    ProgramResult r;
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2) _exit(126);
      if (!Isolate(how, uid)) {
        dprintf(2, "isolate: %s\n", std::strerror(errno));
        _exit(125);
      }
      if (chdir(work_dir.c_str()) != 0) _exit(126);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
    r.out = ReadFileBytes(out_path);
    r.err = ReadFileBytes(err_path);
    return r;
  }

  // Whether `uid` may make a user namespace of its own here.
  static bool UserNamespaceAllowed(uid_t uid) {
    const pid_t pid = fork();
    if (pid == 0) _exit(Isolate({false, true}, uid) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir bin_dir_;

 private:
  // In a child: /proc hidden where asked, then the user `uid` (nobody's group, or root's), then a
  // user namespace where asked, in which it is root. False, with errno, where one is refused.
  static bool Isolate(const Isolation& how, uid_t uid) {
    if (how.hide_proc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)) {
      return false;
    }
    const gid_t gid = uid == 0 ? 0 : kNobody;
    if (setgroups(uid == 0 ? 0 : 1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      return false;
    }
    if (!how.user_namespace) return true;
    prctl(PR_SET_DUMPABLE, 1);  // lost with the change of user: /proc/self is root's until then
    auto write_file = [](const char* path, const std::string& text) {
      const int fd = open(path, O_WRONLY | O_CLOEXEC);
      const bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return done;
    };
    return unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
};

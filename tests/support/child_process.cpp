/*
 * Starts a test program as a child process, behind the cross build's emulator prefix, with
 * standard input from /dev/null and standard output and error in temporary files. With a pipe, a
 * thread copies standard output into that same file. Wait then polls for exit until a deadline,
 * kills the child on time-out and reads both files back, so Start must come first. The destructor
 * kills and reaps a child that is still running and deletes the files.
 */
#include "support/child_process.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef TEST_EMULATOR
#define TEST_EMULATOR ""
#endif

std::vector<std::string> TestEmulator() {
  std::vector<std::string> parts;
  // The prefix is one string split on '|', with empty items skipped: "qemu-aarch64|-L|/x" gives
  // three parts, and "" gives none.
  std::stringstream list(TEST_EMULATOR);
  for (std::string item; std::getline(list, item, '|');) {
    if (!item.empty()) parts.push_back(item);
  }
  return parts;
}

namespace {

std::string MakeTempFile(const char* tag) {
  std::string path = std::filesystem::temp_directory_path().string() + "/child-" + tag + "-XXXXXX";
  // mkstemp creates the file with a unique name. Closing it at once leaves an empty file that the
  // child reopens by name.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return path;
}

std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock keeps changes to the wall clock from moving Wait's deadline.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // Kill comes first because waitpid alone would block on a running child. The reader is joined
    // only after the child is dead, since the pipe reaches end of file only then.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pipeReader_.joinable()) pipeReader_.join();
  if (!outPath_.empty()) unlink(outPath_.c_str());
  if (!errPath_.empty()) unlink(errPath_.c_str());
}

bool ChildProcess::Start(const std::vector<std::string>& args, const std::string& workDir, bool stdoutOnPipe) {
  std::vector<std::string> full = TestEmulator();
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);

  outPath_ = MakeTempFile("out");
  errPath_ = MakeTempFile("err");
  int pipeEnds[2] = {-1, -1};
  // With O_CLOEXEC the pipe's own ends close at exec, so the only write end left in the child is
  // its duplicated standard output.
  if (stdoutOnPipe && pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = stdoutOnPipe ? pipeEnds[1] : open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    // 126 means the descriptors or the directory could not be set up; 127 below means execvp
    // failed.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  if (stdoutOnPipe) {
    // Without this close the parent would hold a write end, and the reader would never see end of
    // file.
    close(pipeEnds[1]);
    pipeReader_ = std::thread([from = pipeEnds[0], path = outPath_] {
      const int to = open(path.c_str(), O_WRONLY | O_TRUNC);
      char chunk[4096];
      // The copy retries on EINTR and stops at end of file, on another read error or on a short
      // write.
      for (ssize_t got; (got = read(from, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || write(to, chunk, static_cast<std::size_t>(got)) != got) break;
      }
      close(to);
      close(from);
    });
  }
  return true;
}

ProgramResult ChildProcess::Wait(int timeoutMs) {
  ProgramResult result;
  if (pid_ <= 0) return result;
  const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (NowMs() >= deadline) {
      result.timedOut = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    // waitpid has no time-out, so the loop polls every 2 ms.
    usleep(2000);
  }
  // Clearing the pid keeps the destructor from signalling a reaped pid that may have been reused.
  pid_ = -1;
  if (pipeReader_.joinable()) pipeReader_.join();
  // A child ended by a signal keeps exitStatus at -1 and reports termSignal instead.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.out = ReadFileBytes(outPath_);
  result.err = ReadFileBytes(errPath_);
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& workDir,
                         int timeoutMs) {
  ChildProcess child;
  // A failed start returns the default result: exitStatus -1, not timed out, and no output.
  if (!child.Start(args, workDir)) return {};
  return child.Wait(timeoutMs);
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tarnstep-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that is missing or unreadable reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

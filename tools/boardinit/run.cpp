#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "port.h"

namespace boardinit {
namespace {

// Splits a pipe's bytes into lines and prints each with its prefix.
struct Relay {
  int fd = -1;
  const char* prefix = "";
  std::string pending;
  bool inTransfer = false;  // between the first progress line and the outcome line

  void Take(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        Flush(c == '\r');
      } else {
        pending.push_back(c);
      }
    }
  }
  void Flush(bool carriageReturn = false) {
    // A progress line ends in "\r" and the next outcome line starts with "\n": no empty line
    // comes of the pair, but a deliberate empty line still shows.
    if (!pending.empty() || !carriageReturn) Say("%s| %s", prefix, pending.c_str());
    if (pending.rfind("File downloaded:", 0) == 0) inTransfer = true;
    if (pending.rfind("Download ", 0) == 0) inTransfer = false;
    pending.clear();
  }
};

// Whether process `pid` has `device` open.
bool HoldsOpen(pid_t pid, const std::string& device) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return false;
  bool found = false;
  while (dirent* item = readdir(handle)) {
    char target[256];
    const std::string link = dir + "/" + item->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (device == target) found = true;
  }
  closedir(handle);
  return found;
}

// A pseudo-terminal for the loader's standard output: its progress shows as it happens, as on
// a serial console, and nothing is lost in a buffer when it is ended. Raw, so that its bytes
// arrive as written. False when there is none (then a pipe does).
bool OpenTerminal(int* master, int* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0) return false;
  const char* name = nullptr;
  if (grantpt(*master) == 0 && unlockpt(*master) == 0 && (name = ptsname(*master)) != nullptr) {
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (*slave >= 0 && tcgetattr(*slave, &settings) == 0) {
      cfmakeraw(&settings);
      tcsetattr(*slave, TCSANOW, &settings);
      return true;
    }
    if (*slave >= 0) close(*slave);
  }
  close(*master);
  return false;
}

// The kernel function a process sleeps in, to tell a hung loader's wait from another.
std::string WaitChannel(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char name[128] = {};
  const ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  return got > 0 ? std::string(name, static_cast<std::size_t>(got)) : "?";
}

}  // namespace

RunResult RunLoader(const std::string& program, const std::vector<std::string>& args, const std::string& device,
                    const std::string& latencyPath, int limitMs) {
  RunResult result;
  int out[2];
  int err[2];
  if ((!OpenTerminal(&out[0], &out[1]) && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
    Say("cannot make pipes: %s", std::strerror(errno));
    return result;
  }
  const std::uint64_t start = NowMs();
  const pid_t pid = fork();
  if (pid < 0) {
    Say("cannot fork: %s", std::strerror(errno));
    return result;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    const char text[] = "boardinit: cannot start the loader\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(127);
  }
  result.started = true;
  close(out[1]);
  close(err[1]);
  Relay relays[2] = {{out[0], "out", {}}, {err[0], "err", {}}};
  int open = 2;
  bool terminated = false;
  while (open > 0) {
    pollfd waits[2];
    for (int i = 0; i < 2; ++i) waits[i] = {relays[i].fd, POLLIN, 0};
    poll(waits, 2, 50);
    for (int i = 0; i < 2; ++i) {
      if (relays[i].fd < 0 || waits[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(relays[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        relays[i].Take(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (!relays[i].pending.empty()) relays[i].Flush();
        close(relays[i].fd);
        relays[i].fd = -1;
        --open;
      }
    }
    if (!latencyPath.empty() && HoldsOpen(pid, device)) {
      const int latency = ReadLatencyTimer(latencyPath);
      result.latencyWhileOpen.push_back(latency);
      if (relays[0].inTransfer) result.latencyInTransfer.push_back(latency);
    }
    const std::uint64_t elapsed = NowMs() - start;
    if (elapsed > static_cast<std::uint64_t>(limitMs) && !terminated) {
      Say("loader still running after %d ms (waiting in %s): SIGTERM", limitMs, WaitChannel(pid).c_str());
      kill(pid, SIGTERM);
      terminated = result.killed = true;
    } else if (terminated && elapsed > static_cast<std::uint64_t>(limitMs) + 3000) {
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ms = NowMs() - start;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

}  // namespace boardinit

#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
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

// One loader in flight: its process, its two relays and what is seen of it.
struct Child {
  pid_t pid = -1;
  Relay relays[2];
  int open = 0;  // relays still open
  bool reaped = false;
  int waitStatus = 0;
  std::string outPrefix;
  std::string errPrefix;
};

bool StartChild(const std::string& program, const LoaderRun& run, Child* child) {
  int out[2];
  int err[2];
  if ((!OpenTerminal(&out[0], &out[1]) && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
    Say("cannot make pipes: %s", std::strerror(errno));
    return false;
  }
  child->pid = fork();
  if (child->pid < 0) {
    Say("cannot fork: %s", std::strerror(errno));
    return false;
  }
  if (child->pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    const char text[] = "boardinit: cannot start the loader\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  child->outPrefix = run.label.empty() ? "out" : run.label + " out";
  child->errPrefix = run.label.empty() ? "err" : run.label + " err";
  child->relays[0] = {out[0], child->outPrefix.c_str(), {}};
  child->relays[1] = {err[0], child->errPrefix.c_str(), {}};
  child->open = 2;
  return true;
}

// Reads what is waiting on the child's relays; closes a relay at its end.
void Drain(Child* child, const pollfd* waits) {
  for (int i = 0; i < 2; ++i) {
    Relay& relay = child->relays[i];
    if (relay.fd < 0 || waits[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = read(relay.fd, buffer, sizeof buffer);
    if (got > 0) {
      relay.Take(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      if (!relay.pending.empty()) relay.Flush();
      close(relay.fd);
      relay.fd = -1;
      --child->open;
    }
  }
}

// Counts opens of the watched ports from the inotify descriptor.
void CountOpens(int notify, const std::vector<int>& watches, std::vector<RunResult>* results) {
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = read(notify, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i] == event->wd && (event->mask & IN_OPEN) != 0) ++(*results)[i].opens;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
}

}  // namespace

std::vector<RunResult> RunLoaders(const std::string& program, const std::vector<LoaderRun>& runs, int limitMs) {
  const std::size_t count = runs.size();
  std::vector<RunResult> results(count);
  std::vector<Child> children(count);
  const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::vector<int> watches(count, -1);
  for (std::size_t i = 0; i < count && notify >= 0; ++i) {
    watches[i] = inotify_add_watch(notify, runs[i].device.c_str(), IN_OPEN);
  }
  const std::uint64_t start = NowMs();
  for (std::size_t i = 0; i < count; ++i) {
    results[i].started = StartChild(program, runs[i], &children[i]);
    if (!results[i].started) children[i].reaped = true;
  }
  bool terminated = false;
  for (;;) {
    std::vector<pollfd> waits;
    for (Child& child : children) {
      for (const Relay& relay : child.relays) waits.push_back({relay.fd, POLLIN, 0});
    }
    if (notify >= 0) waits.push_back({notify, POLLIN, 0});
    poll(waits.data(), waits.size(), 50);
    bool running = false;
    for (std::size_t i = 0; i < count; ++i) {
      Child& child = children[i];
      if (!results[i].started) continue;
      Drain(&child, &waits[2 * i]);
      if (!child.reaped && waitpid(child.pid, &child.waitStatus, WNOHANG) == child.pid) {
        child.reaped = true;
        results[i].ms = NowMs() - start;
      }
      if (child.open > 0 || !child.reaped) running = true;
      if (child.reaped) continue;
      // Which ports this loader holds now: its own, and any other loader's.
      if (HoldsOpen(child.pid, runs[i].device)) {
        ++results[i].heldByOwn;
        if (!runs[i].latencyPath.empty()) {
          const int latency = ReadLatencyTimer(runs[i].latencyPath);
          results[i].latencyWhileOpen.push_back(latency);
          if (child.relays[0].inTransfer) results[i].latencyInTransfer.push_back(latency);
        }
      }
      for (std::size_t other = 0; other < count; ++other) {
        if (other != i && HoldsOpen(child.pid, runs[other].device)) ++results[other].heldByOther;
      }
    }
    if (notify >= 0) CountOpens(notify, watches, &results);
    if (!running) break;
    const std::uint64_t elapsed = NowMs() - start;
    for (std::size_t i = 0; i < count; ++i) {
      if (children[i].reaped) continue;
      if (elapsed > static_cast<std::uint64_t>(limitMs) && !terminated) {
        Say("loader %s still running after %d ms (waiting in %s): SIGTERM", runs[i].label.c_str(), limitMs,
            WaitChannel(children[i].pid).c_str());
        kill(children[i].pid, SIGTERM);
        results[i].killed = true;
      } else if (terminated && elapsed > static_cast<std::uint64_t>(limitMs) + 3000) {
        kill(children[i].pid, SIGKILL);
      }
    }
    if (elapsed > static_cast<std::uint64_t>(limitMs)) terminated = true;
  }
  if (notify >= 0) close(notify);
  for (std::size_t i = 0; i < count; ++i) {
    const int status = children[i].waitStatus;
    results[i].exited = WIFEXITED(status);
    results[i].status = results[i].exited ? WEXITSTATUS(status) : WTERMSIG(status);
  }
  return results;
}

}  // namespace boardinit

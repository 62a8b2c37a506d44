#include "program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set when a child may have ended. The chip asks whether its loader is gone at every step of its
// waits; asking the kernel each time was the emulator's most frequent system call, so the kernel
// is asked only after it said that something happened to a child.
volatile std::sig_atomic_t childNews = 1;

void NoteChildNews(int) { childNews = 1; }

}  // namespace

pid_t StartProgram(std::vector<std::string> program, std::size_t portIndex, const std::string& port) {
  struct sigaction news {};
  news.sa_handler = NoteChildNews;
  news.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&news.sa_mask);
  sigaction(SIGCHLD, &news, nullptr);
  program[portIndex] = port;
  std::vector<char*> args;
  for (std::string& arg : program) args.push_back(arg.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("chipsim: fork");
    return -1;
  }
  if (pid == 0) {
    execvp(args[0], args.data());
    std::fprintf(stderr, "chipsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

bool ChildGone(pid_t pid) {
  if (childNews == 0) return false;
  childNews = 0;  // cleared before asking: news that comes during the question is kept
  siginfo_t info{};
  const bool gone = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  if (gone) childNews = 1;
  return gone;
}

replay::LoaderExit ReapProgram(pid_t pid, int allowedMs, bool* endedItself, long long* cpuNs) {
  // A loader given SIGTERM may still write the rest of its trace, for a second at most.
  constexpr int kTermMs = 5000;
  for (int waited = 0; waited < allowedMs && !ChildGone(pid); waited += 10) usleep(10000);
  const bool gone = ChildGone(pid);
  if (endedItself != nullptr) *endedItself = gone;
  if (!gone) {
    kill(pid, SIGTERM);
    for (int waited = 0; waited < kTermMs && !ChildGone(pid); waited += 10) usleep(10000);
    if (!ChildGone(pid)) kill(pid, SIGKILL);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (cpuNs != nullptr) {
    *cpuNs = (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000LL +
             (static_cast<long long>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000LL;
  }
  replay::LoaderExit end;
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

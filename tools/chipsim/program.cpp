#include "program.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t StartProgram(std::vector<std::string> program, std::size_t portIndex, const std::string& port) {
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
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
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

// Starts a built program the way a user would and collects what it printed.
//
// In a cross build every program is started through the same emulator (qemu-user) as the
// test binary itself, since the machine has no binfmt registration.
#pragma once

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct ProgramResult {
  int exitStatus = -1;  // -1 when the program did not exit normally
  int termSignal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills a child that is still running

  // Starts args[0] with args[1..] in `workDir` (empty: the current one); its standard output and
  // error go to temporary files, standard input is /dev/null. With `stdoutOnPipe` its standard
  // output is a pipe instead, as in a script's pipeline. Returns false if it could not start.
  bool Start(const std::vector<std::string>& args, const std::string& workDir = "", bool stdoutOnPipe = false);

  // Waits up to timeoutMs, killing the child if it is still running then.
  ProgramResult Wait(int timeoutMs);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread pipeReader_;  // copies the pipe into outPath_'s file until the child closes it
  std::string outPath_;
  std::string errPath_;
};

// Start + Wait.
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& workDir = "",
                         int timeoutMs = 30000);

// The emulator prefix of a cross build (empty natively), e.g. {"qemu-aarch64", "-L", "..."}.
std::vector<std::string> TestEmulator();

// A fresh directory under the system's temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

#include "serial/low_latency.h"

#include <csignal>
#include <initializer_list>
#include <cstdlib>

#include "serial/driver_calls.h"

namespace {

// Read by the signal handlers, so kept to what a handler may touch.
volatile std::sig_atomic_t changedFd = -1;
bool exitHooksInstalled = false;

// Only a port found without the flag is changed, so giving it back means clearing it.
void ClearLowLatency(int fd) {
  serial_struct info{};
  if (SerialDriverCalls.GetSerialInfo(fd, &info) != 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;
  SerialDriverCalls.SetSerialInfo(fd, &info);
}

void RestoreAtExit() { fw_upload_RestoreLatency(changedFd); }

// Gives the setting back, then dies of the same signal (SA_RESETHAND has restored the default
// action; the signal stays blocked until the handler returns).
void RestoreOnSignal(int sig) {
  fw_upload_RestoreLatency(changedFd);
  std::raise(sig);
}

void InstallExitHooks() {
  if (exitHooksInstalled) return;
  exitHooksInstalled = true;
  std::atexit(RestoreAtExit);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;  // e.g. under nohup
    struct sigaction action {};
    action.sa_handler = RestoreOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

void fw_upload_RequestLowLatency(int fd) {
  serial_struct info{};
  if (SerialDriverCalls.GetSerialInfo(fd, &info) != 0) return;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return;  // already on: nothing to give back
  info.flags |= ASYNC_LOW_LATENCY;
  if (SerialDriverCalls.SetSerialInfo(fd, &info) != 0) return;
  changedFd = fd;
  InstallExitHooks();
}

void fw_upload_RestoreLatency(int fd) {
  if (fd < 0 || fd != changedFd) return;
  changedFd = -1;
  ClearLowLatency(fd);
}

int fw_upload_LatencyChangedFd() { return changedFd; }

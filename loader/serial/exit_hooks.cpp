#include "serial/exit_hooks.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "serial/driver_calls.h"
#include "serial/held_output.h"
#include "serial/low_latency.h"
#include "trace/trace.h"

namespace {

volatile std::sig_atomic_t portFd = -1;  // read by the signal handlers
bool installed = false;

// The process exit closes the port, and that close would wait for held output as long as the
// driver's closing wait.
void RestoreAtExit() {
  if (portFd >= 0) fw_upload_DrainOrDiscardOutput(portFd);
  fw_upload_RestoreLatency(fw_upload_LatencyChangedFd());
}

// Then dies of the same signal: SA_RESETHAND has restored the default action, and the signal
// stays blocked until the handler returns.
void ReleaseOnSignal(int sig) {
  fw_upload_TraceSignal(sig);
  if (portFd >= 0) SerialDriverCalls.DiscardOutput(portFd);
  fw_upload_RestoreLatency(fw_upload_LatencyChangedFd());
  std::raise(sig);
}

void Install() {
  installed = true;
  std::atexit(RestoreAtExit);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = ReleaseOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

}  // namespace

void fw_upload_WatchPortOnTheWayOut(int fd) {
  if (!installed) Install();
  portFd = fd;
}

#include "serial/exit_hooks.h"

#include <csignal>
#include <cstdlib>

#include "fatal_signals.h"
#include "serial/driver_calls.h"
#include "serial/held_output.h"
#include "serial/low_latency.h"
#include "serial/port_io.h"
#include "trace/trace.h"

namespace {

volatile std::sig_atomic_t portFd = -1;  // read by the signal handlers
bool installed = false;

// For the handler of a fault that is a stack overflow. Fixed in size: SIGSTKSZ is no constant.
alignas(16) char faultStack[64 * 1024];

// The process exit closes the port, and that close would wait for held output as long as the
// driver's closing wait. What the writes hold back is sent while the line takes it; a line
// that holds it ends the process here with its status (see fw_upload_HoldOutputOnTheWayOut).
void RestoreAtExit(int status, void*) {
  fw_upload_HoldOutputOnTheWayOut(status);
  fw_upload_SendPendingOutput();
  if (portFd >= 0) fw_upload_DrainOrDiscardOutput(portFd);
  fw_upload_RestoreLatency(fw_upload_LatencyChangedFd());
}

// Then dies of the same signal: SA_RESETHAND has restored the default action, and the signal
// stays blocked until the handler returns. A fault raised by an instruction is raised again by
// it as well, now with the default action.
void ReleaseOnSignal(int sig) {
  fw_upload_TraceSignal(sig);
  if (portFd >= 0) SerialDriverCalls.Flush(portFd, TCOFLUSH);
  fw_upload_RestoreLatency(fw_upload_LatencyChangedFd());
  std::raise(sig);
}

void Hook(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return;
  const bool custom = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
  if (custom) return;  // ignored, or someone else's handler
  struct sigaction action {};
  action.sa_handler = ReleaseOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigaction(sig, &action, nullptr);
}

void Install() {
  installed = true;
  on_exit(RestoreAtExit, nullptr);  // the handler learns the exit status
  // A stack of their own for the handlers, unless one is set up already (a sanitizer's).
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t own{};
    own.ss_sp = faultStack;
    own.ss_size = sizeof faultStack;
    sigaltstack(&own, nullptr);
  }
  for_each_fatal_signal(Hook);
}

}  // namespace

void fw_upload_WatchPortOnTheWayOut(int fd) {
  if (!installed) Install();
  portFd = fd;
}

#include "serial/low_latency.h"

#include <csignal>

#include "serial/driver_calls.h"

namespace {

// Read by the signal handlers, so kept to what a handler may touch.
volatile std::sig_atomic_t changedFd = -1;

// Only a port found without the flag is changed, so giving it back means clearing it.
void ClearLowLatency(int fd) {
  serial_struct info{};
  if (SerialDriverCalls.GetSerialInfo(fd, &info) != 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;
  SerialDriverCalls.SetSerialInfo(fd, &info);
}

}  // namespace

// The change is recorded before the setting is asked for and forgotten only once the flag is
// cleared again, so that a signal at any point in between still finds it to give back.
LowLatencyOutcome fw_upload_RequestLowLatency(int fd) {
  serial_struct info{};
  if (SerialDriverCalls.GetSerialInfo(fd, &info) != 0) return LowLatencyOutcome::NotOffered;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) return LowLatencyOutcome::AlreadyOn;  // nothing to give back
  info.flags |= ASYNC_LOW_LATENCY;
  changedFd = fd;
  if (SerialDriverCalls.SetSerialInfo(fd, &info) == 0) return LowLatencyOutcome::TurnedOn;
  changedFd = -1;
  return LowLatencyOutcome::Refused;
}

bool fw_upload_RestoreLatency(int fd) {
  if (fd < 0 || fd != changedFd) return false;
  ClearLowLatency(fd);
  changedFd = -1;
  return true;
}

int fw_upload_LatencyChangedFd() { return changedFd; }

/*
 * Keeps one file-scope record of the serial port between calls. An open stores the descriptor,
 * name and flow control and clears any noted loss. A close of that same descriptor marks the port
 * closed on purpose, so the next open of the same name counts as a reopening. A write that finds
 * the port gone notes its descriptor and error; later calls on that descriptor end the run through
 * the handler, or by exiting when no handler is set.
 */
#include "serial/port_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace/trace.h"

namespace {

// Long enough for any device path a user types; a longer name is cut in messages only.
constexpr std::size_t NAME_CAPACITY = 4096;

struct PortRecord {
  std::int32_t openFd = -1;
  char name[NAME_CAPACITY] = {};
  bool flowControl = false;
  bool reopened = false;
  bool closedOnPurpose = false;  // the recorded port was closed by the services, not lost
  std::int32_t lostFd = -1;
  int lostError = 0;
  PortFailureHandler handler = nullptr;
};

// Shared by every function below; ForgetPort resets it to these defaults, the handler included.
PortRecord record;

}  // namespace

void fw_upload_SetPortFailureHandler(PortFailureHandler handler) { record.handler = handler; }

void fw_upload_EndRunForPort(std::int32_t result) {
  // The exit still follows if a handler returns, so the function never returns.
  if (record.handler != nullptr) record.handler(result);
  std::exit(result);
}

void fw_upload_RecordOpenPort(std::int32_t fd, const char* name, bool flowControl, bool reopening) {
  record.openFd = fd;
  std::snprintf(record.name, sizeof record.name, "%s", name);
  record.flowControl = flowControl;
  record.reopened = reopening;
  record.closedOnPurpose = false;
  record.lostFd = -1;
  record.lostError = 0;
}

void fw_upload_RecordClosePort(std::int32_t fd) {
  // A close of any other descriptor leaves the record unchanged, so whether the next open is a
  // reopening stays as before.
  if (fd != record.openFd) return;
  record.openFd = -1;
  record.closedOnPurpose = true;
}

bool fw_upload_IsReopening(const char* name) {
  // The stored name was cut to 4095 characters by snprintf, so a longer name matches on those
  // first 4095 characters.
  return record.closedOnPurpose && std::strncmp(record.name, name, sizeof record.name - 1) == 0;
}

const char* fw_upload_PortName() { return record.name; }

bool fw_upload_PortFlowControl() { return record.flowControl; }

bool fw_upload_PortReopened() { return record.reopened; }

bool fw_upload_IsLossError(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

void fw_upload_EndOnLostPort(int err) {
  if (fw_upload_Tracing()) trace::PortLost(std::strerror(err), RESULT_PORT_LOST);
  std::fflush(stdout);
  std::fprintf(stderr, "Lost serial port %s: %s\n", record.name, std::strerror(err));
  fw_upload_EndRunForPort(RESULT_PORT_LOST);
}

void fw_upload_NotePortLost(std::int32_t fd, int err) {
  if (record.lostFd == fd) return;  // the first failure names the reason
  if (fw_upload_Tracing()) trace::PortLostOnWrite(std::strerror(err));
  record.lostFd = fd;
  record.lostError = err;
}

void fw_upload_EndIfPortLost(std::int32_t fd) {
  if (fw_upload_PortLostNoted(fd)) fw_upload_EndOnLostPort(record.lostError);
}

// The fd >= 0 test keeps the default lostFd of -1 from matching a handle of -1.
bool fw_upload_PortLostNoted(std::int32_t fd) { return fd >= 0 && record.lostFd == fd; }

void fw_upload_ForgetPort() { record = PortRecord{}; }

#include "serial/serial_linux.h"

#include <sys/ioctl.h>

#include "serial/driver_calls.h"
#include "serial/port_io.h"
#include "state/upload_state.h"

namespace {

// Between looks: about 50 wake-ups in a 500 ms window.
constexpr int LOOK_PAUSE_MS = 10;

bool CtsAsserted(std::int32_t portFd) {
  int lines = 0;
  return SerialDriverCalls.ModemLines(portFd, &lines) == 0 && (lines & TIOCM_CTS) != 0;
}

// Whether the driver counted a change of CTS since `first`.
bool CtsChanged(std::int32_t portFd, const serial_icounter_struct& first) {
  serial_icounter_struct now{};
  return SerialDriverCalls.ModemCounters(portFd, &now) == 0 && now.cts != first.cts;
}

}  // namespace

// CTS was not asserted at the caller's look, so any change the driver counts after the counters
// were first read is an assertion, however short: a pulse that a look at the line would miss.
// The pauses are plain ones, with no signal to end them, so the watch ends at its time whatever
// signals the process blocks or ignores, and leaves every signal its own action.
std::int32_t fw_upload_ComWaitCts_Linux(std::int32_t portFd, std::uint32_t timeoutMs) {
  fw_upload_SendPendingOutput();
  const std::int64_t deadlineNs = fw_upload_MonotonicNs() + std::int64_t{timeoutMs} * 1000000;
  if (!fw_upload_PortIsOpen(portFd)) {
    fw_upload_SleepMs_Linux(timeoutMs);
    return 1;
  }
  serial_icounter_struct first{};
  const bool counted = SerialDriverCalls.ModemCounters(portFd, &first) == 0;
  for (;;) {
    if (CtsAsserted(portFd) || (counted && CtsChanged(portFd, first))) return 0;
    const std::int64_t leftNs = deadlineNs - fw_upload_MonotonicNs();
    if (leftNs <= 0) return 1;
    const int leftMs = fw_upload_CeilMs(leftNs);
    SerialDriverCalls.Poll(nullptr, 0, leftMs < LOOK_PAUSE_MS ? leftMs : LOOK_PAUSE_MS);
  }
}

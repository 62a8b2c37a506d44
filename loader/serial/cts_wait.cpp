#include "serial/serial_linux.h"

#include <cerrno>
#include <sys/ioctl.h>

#include "serial/driver_calls.h"
#include "serial/port_io.h"
#include "state/upload_state.h"

namespace {

// Between looks where the driver can neither wait for a change nor count them.
constexpr std::int64_t POLL_PAUSE_MS = 10;

bool CtsAsserted(std::int32_t portFd) {
  int lines = 0;
  return SerialDriverCalls.ModemLines(portFd, &lines) == 0 && (lines & TIOCM_CTS) != 0;
}

}  // namespace

// CTS was not asserted at the first look, so any change the driver counts after the counters
// were first read is an assertion, however short: a pulse that a look at the line would miss.
std::int32_t fw_upload_ComWaitCts_Linux(std::int32_t portFd, std::uint32_t timeoutMs) {
  fw_upload_SendPendingOutput();
  const std::int64_t deadlineNs = SerialDriverCalls.NowNs() + std::int64_t{timeoutMs} * 1000000;
  if (portFd > PORT_HANDLE_MAX) {
    fw_upload_SleepMs_Linux(timeoutMs);
    return 1;
  }
  serial_icounter_struct first{};
  const bool counted = SerialDriverCalls.ModemCounters(portFd, &first) == 0;
  bool waits = counted;  // a driver that counts changes can also be waited on, until it says otherwise
  if (CtsAsserted(portFd)) return 0;
  for (;;) {
    const std::int64_t leftNs = deadlineNs - SerialDriverCalls.NowNs();
    if (leftNs <= 0) return 1;
    const int leftMs = fw_upload_CeilMs(leftNs);
    if (waits) {
      if (SerialDriverCalls.WaitModemChange(portFd, TIOCM_CTS, leftMs) != 0 && errno != EINTR && errno != ETIMEDOUT) {
        waits = false;  // no such wait here (or the port has gone): look in short pauses instead
      }
    } else {
      SerialDriverCalls.Poll(nullptr, 0, static_cast<int>(leftMs < POLL_PAUSE_MS ? leftMs : POLL_PAUSE_MS));
    }
    serial_icounter_struct now{};
    if (counted && SerialDriverCalls.ModemCounters(portFd, &now) == 0 && now.cts != first.cts) return 0;
    if (CtsAsserted(portFd)) return 0;
  }
}

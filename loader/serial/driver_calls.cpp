/*
 * Builds the default driver call table from thin wrappers that pass their arguments to the system
 * calls and return the system's result unchanged. Tests can put in their own entries while the
 * services still call through the same table.
 */
#include "serial/driver_calls.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "trace/monotonic_clock.h"

namespace {

int SystemGetSerialInfo(int fd, serial_struct* info) { return ioctl(fd, TIOCGSERIAL, info); }

int SystemSetSerialInfo(int fd, const serial_struct* info) { return ioctl(fd, TIOCSSERIAL, info); }

int SystemGetLineSettings(int fd, termios* settings) { return tcgetattr(fd, settings); }

int SystemFlush(int fd, int queue) { return tcflush(fd, queue); }

ssize_t SystemWrite(int fd, const void* src, size_t count) { return write(fd, src, count); }

int SystemPoll(pollfd* fds, nfds_t count, int timeoutMs) { return poll(fds, count, timeoutMs); }

int SystemOutputQueued(int fd, int* bytes) { return ioctl(fd, TIOCOUTQ, bytes); }

int SystemModemLines(int fd, int* lines) { return ioctl(fd, TIOCMGET, lines); }

int SystemModemCounters(int fd, serial_icounter_struct* counts) { return ioctl(fd, TIOCGICOUNT, counts); }

}  // namespace

SerialDriverCallTable fw_upload_SystemSerialDriverCalls() {
  // The entries must follow the field order of SerialDriverCallTable, since this brace list fills
  // the fields by position; NowNs is the monotonic clock from the trace module.
  return {SystemGetSerialInfo, SystemSetSerialInfo, SystemGetLineSettings, SystemFlush,
          SystemWrite,         SystemPoll,          SystemOutputQueued,    fw_upload_MonotonicClockNs,
          SystemModemLines,    SystemModemCounters};
}

SerialDriverCallTable SerialDriverCalls = fw_upload_SystemSerialDriverCalls();

#include "serial/serial_linux.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include "serial/driver_calls.h"
#include "serial/held_output.h"
#include "serial/port_io.h"
#include "serial/port_record.h"
#include "state/upload_state.h"
#include "trace/trace.h"

namespace {

// Waits for the port to take more output after a write found it full, for as long as the held
// output's limit leaves (`stuckSinceNs`: when it was found full). Ends the run when the limit
// passes. A hang-up is left to the write that follows, which then fails and notes the loss.
bool WaitWritable(std::int32_t portFd, std::int64_t stuckSinceNs) {
  for (;;) {
    const std::int64_t leftNs = fw_upload_CheckHeldOutput(portFd, stuckSinceNs);
    pollfd entry{portFd, POLLOUT, 0};
    const int ready = SerialDriverCalls.Poll(&entry, 1, fw_upload_CeilMs(leftNs));
    if (ready > 0) return (entry.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Writes all `count` bytes, resuming after short writes. A fast line can take a large buffer in
// several writes; stopping after the first would drop image bytes while the caller goes on as if
// they had been sent. The port does not block, so a line that takes nothing more is found out
// instead of waited for without end.
bool WriteAll(std::int32_t portFd, const std::uint8_t* src, std::size_t count) {
  std::size_t left = count;
  std::int64_t stuckSinceNs = -1;
  while (left > 0) {
    const ssize_t put = SerialDriverCalls.Write(portFd, src, left);
    if (put > 0) {
      src += put;
      left -= static_cast<std::size_t>(put);
      fw_upload_NoteOutputWritten(portFd, static_cast<std::size_t>(put));
      stuckSinceNs = -1;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stuckSinceNs < 0) stuckSinceNs = fw_upload_MonotonicNs();
      if (WaitWritable(portFd, stuckSinceNs)) continue;
    }
    const int err = put < 0 ? errno : EIO;
    if (fw_upload_Tracing()) {
      trace::WriteStopped(count - left, static_cast<std::uint32_t>(count), std::strerror(err));
    }
    // Only noted: after the chip's last request a lost port must not fail a complete download.
    if (fw_upload_IsLossError(err)) fw_upload_NotePortLost(portFd, err);
    return false;
  }
  return true;
}

// Writes that follow one another with nothing in between (a reply's code, its CRC and the block
// after it) go out in one system call: every write costs the driver a wake-up, and the chip a
// read. They are held only until the loader next reads, waits, sleeps, flushes, closes or exits,
// all of which send them first. A traced run writes each one as it comes, so that the trace
// tells where a write stopped.
struct PendingOutput {
  std::int32_t fd = -1;
  std::size_t size = 0;
  std::uint8_t bytes[8192];  // a reply's code and CRC with the largest block an image tends to hold
};

PendingOutput pending;

}  // namespace

void fw_upload_SendPendingOutput() {
  if (pending.size == 0) return;
  const std::size_t size = pending.size;
  pending.size = 0;
  WriteAll(pending.fd, pending.bytes, size);
}

void fw_upload_ForgetPendingOutput(std::int32_t fd) {
  if (pending.fd == fd) pending.size = 0;
}

std::int32_t fw_upload_ComWriteByte_Linux(std::int32_t portFd, std::uint8_t byte) {
  if (!fw_upload_PortIsOpen(portFd)) return 0;
  return fw_upload_ComWriteBytes_Linux(portFd, &byte, 1);
}

std::int32_t fw_upload_ComWriteBytes_Linux(std::int32_t portFd, const std::uint8_t* src, std::uint32_t count) {
  if (!fw_upload_PortIsOpen(portFd) || fw_upload_PortLostNoted(portFd)) {
    if (fw_upload_Tracing()) trace::NotWritten(count);
    return 0;
  }
  fw_upload_TraceSent(src, count);
  if (pending.fd != portFd || pending.size + count > sizeof pending.bytes || fw_upload_Tracing()) {
    fw_upload_SendPendingOutput();
    if (count > sizeof pending.bytes || fw_upload_Tracing()) return WriteAll(portFd, src, count) ? 1 : 0;
  }
  pending.fd = portFd;
  std::memcpy(pending.bytes + pending.size, src, count);
  pending.size += count;
  return 1;
}

std::int32_t fw_upload_ComCtsHigh_Linux(std::int32_t portFd) {
  if (!fw_upload_PortIsOpen(portFd)) return 1;
  fw_upload_SendPendingOutput();
  int modemStatus = 0;
  // Fails on a pty or a plain file, and on a port lost after the chip's last request: reads as
  // CTS high, and the complete download stays complete.
  SerialDriverCalls.ModemLines(portFd, &modemStatus);
  return (modemStatus & TIOCM_CTS) != 0 ? 0 : 1;
}

std::int32_t fw_upload_SleepMs_Linux(std::uint32_t ms) {
  fw_upload_SendPendingOutput();
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

std::uint64_t fw_upload_NowMs_Linux() { return static_cast<std::uint64_t>(fw_upload_MonotonicClockNs()) / 1000000; }

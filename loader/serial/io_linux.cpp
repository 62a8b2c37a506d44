#include "serial/serial_linux.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "serial/driver_calls.h"
#include "serial/held_output.h"
#include "serial/port_record.h"
#include "state/upload_state.h"
#include "trace/trace.h"
#include "serial/report_failure.h"

namespace {

constexpr std::uint32_t READ_CHAR_TIMEOUT_MS = 2000;   // fresh on every ComReadChar call
constexpr std::uint32_t READ_CHARS_BUDGET_MS = 1000;   // for a whole ComReadChars call

std::int64_t MonotonicNs() { return SerialDriverCalls.NowNs(); }

// Rounded up: no busy wait at the end of a wait.
int CeilMs(std::int64_t ns) { return static_cast<int>((ns + 999999) / 1000000); }

bool PortIsOpen(std::int32_t portFd) { return portFd <= PORT_HANDLE_MAX; }

enum class Wait { Readable, TimedOut, Failed };

// Why a hung-up line is gone: what the device now answers to a harmless request (EIO on a tty
// that has hung up), or EIO when it answers nothing better.
int GoneReason(std::int32_t portFd) {
  int waiting = 0;
  if (ioctl(portFd, FIONREAD, &waiting) != 0) return errno;
  return EIO;
}

// Waits until portFd is readable or deadlineNs passes. poll rather than select: a descriptor of
// 1024 or more does not fit an fd_set. An interrupted wait resumes with the time that is left.
// A hang-up or error condition means the port has gone (an adapter unplugged, the other end of a
// pseudo-terminal closed): the run ends here rather than reading nothing for ever. So does output
// that the line has held for its limit: the chip cannot answer what it never got.
Wait WaitReadable(std::int32_t portFd, std::int64_t deadlineNs) {
  for (;;) {
    std::int64_t leftNs = deadlineNs - MonotonicNs();
    if (leftNs <= 0) return Wait::TimedOut;
    const std::int64_t heldLeftNs = fw_upload_CheckHeldOutput(portFd, -1);
    if (heldLeftNs >= 0 && heldLeftNs < leftNs) leftNs = heldLeftNs;
    pollfd entry{portFd, POLLIN, 0};
    const int ready = SerialDriverCalls.Poll(&entry, 1, CeilMs(leftNs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (ready == 0) continue;  // the loop head decides whether the deadline has passed
    if ((entry.revents & POLLNVAL) != 0) {
      errno = EBADF;  // what select reports for a descriptor that is not open
      return Wait::Failed;
    }
    if ((entry.revents & (POLLHUP | POLLERR)) != 0) fw_upload_EndOnLostPort(GoneReason(portFd));
    return Wait::Readable;
  }
}

// Reads after the wait said the port was readable. A read that is interrupted before any byte
// arrived is tried again. A read that gets nothing is no data (another program reading the port,
// a getty or a modem manager, may have taken the byte) unless the device confirms that it has
// gone: EIO, ENXIO or ENODEV from the read, or from a harmless request after an empty read.
ssize_t ReadSome(std::int32_t portFd, std::uint8_t* dest, std::size_t count) {
  for (;;) {
    const ssize_t got = read(portFd, dest, count);
    if (got > 0) return got;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
    if (got == 0) {
      int waiting = 0;
      if (ioctl(portFd, FIONREAD, &waiting) != 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
    }
    return 0;
  }
}

// Waits for the port to take more output after a write found it full, for as long as the held
// output's limit leaves (`stuckSinceNs`: when it was found full). Ends the run when the limit
// passes. A hang-up is left to the write that follows, which then fails and notes the loss.
bool WaitWritable(std::int32_t portFd, std::int64_t stuckSinceNs) {
  for (;;) {
    const std::int64_t leftNs = fw_upload_CheckHeldOutput(portFd, stuckSinceNs);
    pollfd entry{portFd, POLLOUT, 0};
    const int ready = SerialDriverCalls.Poll(&entry, 1, CeilMs(leftNs));
    if (ready > 0) return (entry.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// With a trace, the bytes a flush throws away are read first, so the trace holds every byte the
// chip sent; the flush then discards whatever is left, as without a trace.
void TraceDiscardedInput(std::int32_t portFd) {
  std::size_t discarded = 0;
  std::uint8_t chunk[256];
  for (ssize_t got; (got = read(portFd, chunk, sizeof chunk)) > 0;) {
    fw_upload_TraceReceived(chunk, static_cast<std::size_t>(got));
    discarded += static_cast<std::size_t>(got);
  }
  fw_upload_TraceStep("input flushed: %zu bytes discarded", discarded);
}

}  // namespace

std::int32_t fw_upload_ComReadChar_Linux(std::int32_t portFd) {
  if (!PortIsOpen(portFd)) {
    // Behaves like a silent line, so every wait of the protocol still ends at its limit.
    if (fw_upload_Tracing()) fw_upload_TraceStep("no port open: a silent wait of %u ms", READ_CHAR_TIMEOUT_MS);
    fw_upload_SleepMs_Linux(READ_CHAR_TIMEOUT_MS);
    return 0;
  }
  fw_upload_EndIfPortLost(portFd);
  const Wait wait = WaitReadable(portFd, MonotonicNs() + std::int64_t{READ_CHAR_TIMEOUT_MS} * 1000000);
  if (wait == Wait::Failed) {
    fw_upload_ReportSystemError("select error in fw_upload_ComReadChar_Linux!\n");
    return 0;
  }
  std::uint8_t byte = 0;
  if (wait == Wait::Readable && ReadSome(portFd, &byte, 1) == 1) {
    fw_upload_TraceReceived(&byte, 1);
    return byte;
  }
  if (fw_upload_Tracing()) {
    fw_upload_TraceStep(wait == Wait::TimedOut ? "silence: no byte within %u ms"
                                               : "no byte: the port was readable, the read found nothing (%u ms wait)",
                        READ_CHAR_TIMEOUT_MS);
  }
  return 0;  // a time-out, a failed read and a received 0x00 look the same
}

std::int32_t fw_upload_ComReadChars_Linux(std::int32_t portFd, std::uint8_t* dest, std::int32_t count) {
  if (count <= 0) return 0;  // nothing to read; a negative count must never reach read()
  if (!PortIsOpen(portFd)) {
    fw_upload_SleepMs_Linux(READ_CHARS_BUDGET_MS);
    return 0;
  }
  fw_upload_EndIfPortLost(portFd);
  const std::int64_t deadlineNs = MonotonicNs() + std::int64_t{READ_CHARS_BUDGET_MS} * 1000000;
  std::uint8_t* next = dest;
  auto remaining = static_cast<std::size_t>(count);
  for (;;) {
    const Wait wait = WaitReadable(portFd, deadlineNs);  // the budget is not renewed per byte
    if (wait == Wait::Failed) {
      fw_upload_ReportSystemError("select error in fw_upload_ComReadChars_Linux!\n");
      return 0;
    }
    const ssize_t got = wait == Wait::Readable ? ReadSome(portFd, next, remaining) : 0;
    if (got <= 0) {
      if (fw_upload_Tracing()) {
        fw_upload_TraceStep(wait == Wait::TimedOut ? "silence: %zu of %d bytes within %u ms"
                                                   : "no more bytes: %zu of %d, the read found nothing (%u ms budget)",
                            static_cast<std::size_t>(count) - remaining, count, READ_CHARS_BUDGET_MS);
      }
      return 0;
    }
    fw_upload_TraceReceived(next, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) == remaining) return count;
    next += got;
    remaining -= static_cast<std::size_t>(got);
  }
}

std::int32_t fw_upload_ComWriteByte_Linux(std::int32_t portFd, std::uint8_t byte) {
  if (!PortIsOpen(portFd)) return 0;
  return fw_upload_ComWriteBytes_Linux(portFd, &byte, 1);
}

std::int32_t fw_upload_ComWriteBytes_Linux(std::int32_t portFd, const std::uint8_t* src, std::uint32_t count) {
  if (!PortIsOpen(portFd) || fw_upload_PortLostNoted(portFd)) {
    if (fw_upload_Tracing()) fw_upload_TraceStep("%u bytes not written: no port", count);
    return 0;
  }
  fw_upload_TraceSent(src, count);
  // A fast line can take a large buffer in several writes; stopping after the first would drop
  // image bytes while the caller goes on as if they had been sent. The port does not block, so a
  // line that takes nothing more is found out instead of waited for without end.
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
      if (stuckSinceNs < 0) stuckSinceNs = MonotonicNs();
      if (WaitWritable(portFd, stuckSinceNs)) continue;
    }
    const int err = put < 0 ? errno : EIO;
    if (fw_upload_Tracing()) {
      fw_upload_TraceStep("write stopped after %zu of %u bytes: %s", count - left, count, std::strerror(err));
    }
    // Only noted: after the chip's last request a lost port must not fail a complete download.
    if (fw_upload_IsLossError(err)) fw_upload_NotePortLost(portFd, err);
    return 0;
  }
  return 1;
}

std::int32_t fw_upload_ComPendingBytes_Linux(std::int32_t portFd) {
  if (!PortIsOpen(portFd)) return 0;
  fw_upload_EndIfPortLost(portFd);
  int waiting = 0;
  if (ioctl(portFd, FIONREAD, &waiting) != 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
  return waiting;  // after another failure the count stays 0
}

std::int32_t fw_upload_ComFlushInput_Linux(std::int32_t portFd) {
  if (!PortIsOpen(portFd)) return -1;
  fw_upload_EndIfPortLost(portFd);
  if (fw_upload_Tracing()) TraceDiscardedInput(portFd);
  const int result = SerialDriverCalls.Flush(portFd, TCIFLUSH);
  if (result != 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
  return result;
}

std::int32_t fw_upload_ComCtsHigh_Linux(std::int32_t portFd) {
  if (!PortIsOpen(portFd)) return 1;
  int modemStatus = 0;
  // Fails on a pty or a plain file, and on a port lost after the chip's last request: reads as
  // CTS high, and the complete download stays complete.
  SerialDriverCalls.ModemLines(portFd, &modemStatus);
  return (modemStatus & TIOCM_CTS) != 0 ? 0 : 1;
}

std::int32_t fw_upload_SleepMs_Linux(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

std::uint64_t fw_upload_NowMs_Linux() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec)) / 1000000;
}

#include "serial/serial_linux.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "serial/driver_calls.h"
#include "serial/held_output.h"
#include "serial/port_io.h"
#include "serial/port_record.h"
#include "serial/report_failure.h"
#include "state/upload_state.h"
#include "trace/trace.h"

namespace {

constexpr std::uint32_t READ_CHAR_TIMEOUT_MS = 2000;   // fresh on every ComReadChar call
constexpr std::uint32_t READ_CHARS_BUDGET_MS = 1000;   // for a whole ComReadChars call

// What a read took from the port beyond what its caller asked for. A chip's request arrives
// whole, and one read takes it: the protocol's reads of a byte or a few are then served from
// here, without a wait and a read each. One port at a time; its open, its close and an input
// flush empty it.
struct ReadAhead {
  std::int32_t fd = -1;
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint8_t bytes[4096];
};

ReadAhead ahead;

std::size_t Buffered(std::int32_t portFd) { return ahead.fd == portFd ? ahead.end - ahead.start : 0; }

// Hands over up to `count` read-ahead bytes and records them in the trace as they are taken.
std::size_t Take(std::int32_t portFd, std::uint8_t* dest, std::size_t count) {
  const std::size_t buffered = Buffered(portFd);
  const std::size_t taken = count < buffered ? count : buffered;
  std::memcpy(dest, ahead.bytes + ahead.start, taken);
  ahead.start += taken;
  fw_upload_TraceReceived(dest, taken);
  return taken;
}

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
    std::int64_t leftNs = deadlineNs - fw_upload_MonotonicNs();
    if (leftNs <= 0) return Wait::TimedOut;
    const std::int64_t heldLeftNs = fw_upload_CheckHeldOutput(portFd, -1);
    if (heldLeftNs >= 0 && heldLeftNs < leftNs) leftNs = heldLeftNs;
    pollfd entry{portFd, POLLIN, 0};
    const int ready = SerialDriverCalls.Poll(&entry, 1, fw_upload_CeilMs(leftNs));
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

// Reads what the port has into the read-ahead buffer, after the wait said it was readable. A
// read that is interrupted before any byte arrived is tried again. A read that gets nothing is no
// data (another program reading the port, a getty or a modem manager, may have taken the byte)
// unless the device confirms that it has gone: EIO, ENXIO or ENODEV from the read, or from a
// harmless request after an empty read. Returns the number of bytes now buffered.
std::size_t Fill(std::int32_t portFd) {
  ahead.fd = portFd;
  ahead.start = 0;
  ahead.end = 0;
  for (;;) {
    const ssize_t got = read(portFd, ahead.bytes, sizeof ahead.bytes);
    if (got > 0) {
      ahead.end = static_cast<std::size_t>(got);
      return ahead.end;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
    if (got == 0) {
      int waiting = 0;
      if (ioctl(portFd, FIONREAD, &waiting) != 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
    }
    return 0;
  }
}

// With a trace, the bytes a flush throws away are read first, so the trace holds every byte the
// chip sent; the flush then discards whatever is left, as without a trace.
void TraceDiscardedInput(std::int32_t portFd) {
  std::size_t discarded = Buffered(portFd);
  fw_upload_TraceReceived(ahead.bytes + ahead.start, discarded);
  std::uint8_t chunk[256];
  for (ssize_t got; (got = read(portFd, chunk, sizeof chunk)) > 0;) {
    fw_upload_TraceReceived(chunk, static_cast<std::size_t>(got));
    discarded += static_cast<std::size_t>(got);
  }
  trace::InputFlushed(discarded);
}

}  // namespace

void fw_upload_ForgetReadAhead(std::int32_t fd) {
  if (ahead.fd == fd) ahead = ReadAhead{};
}

std::int32_t fw_upload_ComReadChar_Linux(std::int32_t portFd) {
  fw_upload_SendPendingOutput();
  if (!fw_upload_PortIsOpen(portFd)) {
    // Behaves like a silent line, so every wait of the protocol still ends at its limit.
    if (fw_upload_Tracing()) trace::NoPortWait(READ_CHAR_TIMEOUT_MS);
    fw_upload_SleepMs_Linux(READ_CHAR_TIMEOUT_MS);
    return 0;
  }
  if (Buffered(portFd) > 0) {
    fw_upload_CheckHeldOutput(portFd, -1);  // the limit holds as when the port is asked
  } else {
    fw_upload_EndIfPortLost(portFd);  // only once what was read from it is taken
    const Wait wait = WaitReadable(portFd, fw_upload_MonotonicNs() + std::int64_t{READ_CHAR_TIMEOUT_MS} * 1000000);
    if (wait == Wait::Failed) {
      fw_upload_ReportSystemError("select error in fw_upload_ComReadChar_Linux!\n");
      return 0;
    }
    if (wait == Wait::TimedOut || Fill(portFd) == 0) {
      if (fw_upload_Tracing()) {
        if (wait == Wait::TimedOut) trace::Silence(READ_CHAR_TIMEOUT_MS);
        else trace::NoByte(READ_CHAR_TIMEOUT_MS);
      }
      return 0;  // a time-out, a failed read and a received 0x00 look the same
    }
  }
  std::uint8_t byte = 0;
  Take(portFd, &byte, 1);
  return byte;
}

std::int32_t fw_upload_ComReadChars_Linux(std::int32_t portFd, std::uint8_t* dest, std::int32_t count) {
  fw_upload_SendPendingOutput();
  if (count <= 0) return 0;  // nothing to read; a negative count must never reach read()
  if (!fw_upload_PortIsOpen(portFd)) {
    fw_upload_SleepMs_Linux(READ_CHARS_BUDGET_MS);
    return 0;
  }
  const std::int64_t deadlineNs = fw_upload_MonotonicNs() + std::int64_t{READ_CHARS_BUDGET_MS} * 1000000;
  if (Buffered(portFd) > 0) fw_upload_CheckHeldOutput(portFd, -1);
  std::uint8_t* next = dest;
  auto remaining = static_cast<std::size_t>(count);
  for (;;) {
    if (Buffered(portFd) == 0) {
      fw_upload_EndIfPortLost(portFd);  // only once what was read from it is taken
      const Wait wait = WaitReadable(portFd, deadlineNs);  // the budget is not renewed per byte
      if (wait == Wait::Failed) {
        fw_upload_ReportSystemError("select error in fw_upload_ComReadChars_Linux!\n");
        return 0;
      }
      if (wait == Wait::TimedOut || Fill(portFd) == 0) {
        if (fw_upload_Tracing()) {
          const std::size_t got = static_cast<std::size_t>(count) - remaining;
          if (wait == Wait::TimedOut) trace::SilencePart(got, count, READ_CHARS_BUDGET_MS);
          else trace::NoMoreBytes(got, count, READ_CHARS_BUDGET_MS);
        }
        return 0;
      }
    }
    const std::size_t taken = Take(portFd, next, remaining);
    if (taken == remaining) return count;
    next += taken;
    remaining -= taken;
  }
}

std::int32_t fw_upload_ComPendingBytes_Linux(std::int32_t portFd) {
  fw_upload_SendPendingOutput();
  if (!fw_upload_PortIsOpen(portFd)) return 0;
  const auto buffered = static_cast<std::int32_t>(Buffered(portFd));
  // A port found gone still hands over what was read from it; the run ends once that is taken.
  if (fw_upload_PortLostNoted(portFd) && buffered > 0) return buffered;
  fw_upload_EndIfPortLost(portFd);
  int waiting = 0;
  if (ioctl(portFd, FIONREAD, &waiting) != 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
  // After another failure the count stays 0; what was read ahead is waiting all the same.
  return waiting + buffered;
}

std::int32_t fw_upload_ComFlushInput_Linux(std::int32_t portFd) {
  fw_upload_SendPendingOutput();
  if (!fw_upload_PortIsOpen(portFd)) return -1;
  fw_upload_EndIfPortLost(portFd);
  if (fw_upload_Tracing()) TraceDiscardedInput(portFd);
  fw_upload_ForgetReadAhead(portFd);
  const int result = SerialDriverCalls.Flush(portFd, TCIFLUSH);
  if (result != 0 && fw_upload_IsLossError(errno)) fw_upload_EndOnLostPort(errno);
  return result;
}

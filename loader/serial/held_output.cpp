#include "serial/held_output.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "serial/driver_calls.h"
#include "serial/low_latency.h"
#include "serial/port_record.h"
#include "trace/trace.h"

namespace {

constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t HELD_LIMIT_NS = std::int64_t{OUTPUT_HELD_LIMIT_MS} * NS_PER_MS;
// A close gives output this long to move before it counts as held: far more than a USB adapter
// needs for one packet at 9600 baud (62 bytes, 65 ms).
constexpr std::int64_t CLOSE_STALL_NS = 500 * NS_PER_MS;

struct OutputWatch {
  int fd = -1;
  // What the driver counts that tarnstep did not write: its count before the first write (a
  // driver may report a constant that never falls to 0), or less once the count falls below it.
  int foreign = 0;
  std::uint64_t written = 0;   // bytes the writes on fd have put in the driver's hands
  std::uint64_t sent = 0;      // of those, the ones known to have left
  bool waiting = false;        // the driver held output when last asked
  std::int64_t movedAtNs = 0;  // when that output was last seen to move, or arrived in an empty queue
};

OutputWatch watch;
bool onTheWayOut = false;
int exitStatus = 0;  // the status the process ends with, on the way out

// How long output may stand still: during the run the held limit; on the way out, as at a close.
std::int64_t LimitNs() { return onTheWayOut ? CLOSE_STALL_NS : HELD_LIMIT_NS; }

// The driver's count of what it holds.
int Counted(int fd) {
  int queued = 0;
  if (SerialDriverCalls.OutputQueued(fd, &queued) != 0 || queued < 0) return 0;  // no count: nothing known
  return queued;
}

// Of what the driver holds, the bytes tarnstep wrote: held output is judged on those alone.
int Queued(int fd) {
  const int counted = Counted(fd);
  if (fd != watch.fd) return counted;
  if (counted < watch.foreign) watch.foreign = counted;
  return counted - watch.foreign;
}

// Asks the driver how much of tarnstep's output it still holds. Returns whether any is waiting.
bool Look(int fd, std::int64_t nowNs) {
  const auto queued = static_cast<std::uint64_t>(Queued(fd));
  if (queued == 0) {
    watch.waiting = false;
    watch.sent = watch.written;
    return false;
  }
  const std::uint64_t sent = watch.written > queued ? watch.written - queued : 0;
  if (!watch.waiting || sent > watch.sent) watch.movedAtNs = nowNs;
  watch.waiting = true;
  watch.sent = sent;
  return true;
}

// Forgets what was written; the count that is not tarnstep's stays known for the same port.
void Forget(int fd) { watch = OutputWatch{.fd = fd, .foreign = fd == watch.fd ? watch.foreign : 0}; }

}  // namespace

void fw_upload_WatchOutputOf(int fd) {
  watch = OutputWatch{.fd = fd};
  watch.foreign = Counted(fd);  // the open has just flushed the port: nothing of tarnstep's is there
}

void fw_upload_NoteOutputWritten(int fd, std::size_t count) {
  if (fd != watch.fd || count == 0) return;
  watch.written += count;
  // The driver is asked later, by the waits: a write costs no system call more.
  if (!watch.waiting) {
    watch.waiting = true;
    watch.movedAtNs = SerialDriverCalls.NowNs();
  }
}

std::int64_t fw_upload_CheckHeldOutput(int fd, std::int64_t stuckSinceNs) {
  if (fd != watch.fd) return -1;
  if (stuckSinceNs < 0 && !watch.waiting) return -1;  // the common case costs no system call
  const std::int64_t nowNs = SerialDriverCalls.NowNs();
  // Output seen moving less than half the limit ago is not asked about yet: whatever it does
  // meanwhile, a look then still finds whether it moved since, in time for the limit. So the
  // waits of a download that goes well ask the driver only now and then.
  if (stuckSinceNs < 0 && nowNs - watch.movedAtNs < LimitNs() / 2) return watch.movedAtNs + LimitNs() - nowNs;
  // A driver that counts what it holds tells whether output moves, also while a write waits for
  // room (a tty's writes wait until fewer than 256 bytes remain, longer than the limit on a
  // slow line); the time the write has waited counts only for a driver that keeps no count.
  std::int64_t sinceNs = stuckSinceNs;
  if (Look(fd, nowNs)) sinceNs = watch.movedAtNs;
  if (sinceNs < 0) return -1;
  const std::int64_t leftNs = sinceNs + LimitNs() - nowNs;
  if (leftNs <= 0) fw_upload_EndOnHeldOutput(fd);
  return leftNs;
}

void fw_upload_HoldOutputOnTheWayOut(int status) {
  onTheWayOut = true;
  exitStatus = status;
}

void fw_upload_EndOnHeldOutput(int fd) {
  if (onTheWayOut) {  // the run has ended and said how: what the line holds is let go
    SerialDriverCalls.Flush(fd, TCOFLUSH);
    fw_upload_RestoreLatency(fw_upload_LatencyChangedFd());
    std::fflush(stdout);
    _exit(exitStatus);
  }
  int modemLines = 0;
  const bool ctsKnown = SerialDriverCalls.ModemLines(fd, &modemLines) == 0;
  const bool ctsAsserted = ctsKnown && (modemLines & TIOCM_CTS) != 0;
  if (fw_upload_Tracing()) {
    trace::OutputHeld(Queued(fd), OUTPUT_HELD_LIMIT_MS,
                        !ctsKnown ? "not known" : ctsAsserted ? "asserted" : "not asserted", RESULT_LINE_HELD);
  }
  SerialDriverCalls.Flush(fd, TCOFLUSH);  // or the exit's close would wait for it
  Forget(fd);
  std::fflush(stdout);
  const char* const port = fw_upload_PortName();
  // The advice follows what is known of CTS: only a CTS seen not asserted sends the user to its
  // wiring, and only flow control on makes CTS matter at all.
  if (!fw_upload_PortFlowControl()) {
    std::fprintf(stderr, "Serial port %s: output held for %u ms: the line takes nothing that tarnstep writes\n",
                 port, OUTPUT_HELD_LIMIT_MS);
  } else if (ctsAsserted) {
    std::fprintf(stderr,
                 "Serial port %s: output held for %u ms with CTS asserted: the line takes nothing that tarnstep "
                 "writes\n",
                 port, OUTPUT_HELD_LIMIT_MS);
  } else if (!ctsKnown && fw_upload_PortReopened()) {
    std::fprintf(stderr,
                 "Serial port %s: output held for %u ms at the second rate, which always runs with flow control, "
                 "and CTS unknown (the driver does not report it): check that CTS is wired, or leave out the "
                 "second rate\n",
                 port, OUTPUT_HELD_LIMIT_MS);
  } else if (!ctsKnown) {
    std::fprintf(stderr,
                 "Serial port %s: output held for %u ms with flow control on and CTS unknown (the driver does not "
                 "report it): check that CTS is wired, or run with FlowControl 0\n",
                 port, OUTPUT_HELD_LIMIT_MS);
  } else if (fw_upload_PortReopened()) {
    std::fprintf(stderr,
                 "Serial port %s: output held by flow control for %u ms, CTS not asserted at the second rate, "
                 "which always runs with flow control: wire CTS, or leave out the second rate\n",
                 port, OUTPUT_HELD_LIMIT_MS);
  } else {
    std::fprintf(stderr,
                 "Serial port %s: output held by flow control for %u ms, CTS not asserted: wire CTS, or run "
                 "with FlowControl 0\n",
                 port, OUTPUT_HELD_LIMIT_MS);
  }
  fw_upload_EndRunForPort(RESULT_LINE_HELD);
}

int fw_upload_DrainOrDiscardOutput(int fd) {
  int discarded = 0;
  int last = Queued(fd);
  std::int64_t movedAtNs = SerialDriverCalls.NowNs();
  while (last > 0) {
    SerialDriverCalls.Poll(nullptr, 0, 1);  // a pause of 1 ms
    const int queued = Queued(fd);
    const std::int64_t nowNs = SerialDriverCalls.NowNs();
    if (queued < last) {
      last = queued;
      movedAtNs = nowNs;
    } else if (nowNs - movedAtNs >= CLOSE_STALL_NS) {
      SerialDriverCalls.Flush(fd, TCOFLUSH);
      discarded = queued;
      break;
    }
  }
  if (fd == watch.fd) Forget(fd);
  return discarded;
}

// Output that the line holds back. With RTS/CTS on and CTS not asserted (a board whose CTS is not
// wired, an adapter whose CTS input floats), a UART sends nothing: a short answer sits in the
// driver's buffer while the loader waits for a chip that never got it, and a long one fills the
// buffer and stops the write. Either would wait without end, so the services keep an eye on what
// they have written: output that has not moved for OUTPUT_HELD_LIMIT_MS ends the run with
// RESULT_LINE_HELD and one line on standard error that names the cause. Held output is judged on
// the bytes tarnstep wrote: what the driver counts before the first write (a count that stands
// still and never falls to 0) is left out, so it neither turns a silent chip into a held line nor
// makes a close wait.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t OUTPUT_HELD_LIMIT_MS = 20000;

// `fd` has just been opened: nothing of it is waiting to go out.
void fw_upload_WatchOutputOf(int fd);

// A write on `fd` has just put `count` more bytes in the driver's hands.
void fw_upload_NoteOutputWritten(int fd, std::size_t count);

// Ends the run when output of `fd` has not moved for the limit. Otherwise returns the nanoseconds
// until it would, or -1 when nothing is known to be waiting. `stuckSinceNs`: when a write found
// the port full and has put nothing in since, for drivers that keep no count of what they hold
// (a pseudo-terminal); -1 outside a write.
std::int64_t fw_upload_CheckHeldOutput(int fd, std::int64_t stuckSinceNs);

// Discards what `fd` still holds, prints why the run ends and ends it with RESULT_LINE_HELD; on
// the way out, see below.
[[noreturn]] void fw_upload_EndOnHeldOutput(int fd);

// The process is on its way out with `status`, in an exit handler, which must not call exit:
// from now on output that stops moving for as long as a close allows is discarded, and the
// process then ends with `status` through _exit, after the low-latency setting is given back.
void fw_upload_HoldOutputOnTheWayOut(int status);

// Before a close: lets the output drain while it moves, and discards what stops moving, so that
// close() does not sit out the driver's closing wait (30 s on a UART) behind a held line.
// Returns the number of bytes discarded.
int fw_upload_DrainOrDiscardOutput(int fd);

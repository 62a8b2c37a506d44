// The trace's lines on their way to the file: a ring of bytes that the run appends to and a
// thread of the trace's own writes out, so that no write to the file, however slow its reader or
// its disk, makes the download wait. What does not fit in the ring is left out by the caller.
//
// One producer (the run's thread, and a signal handler on it that ends the run) and one consumer
// (the writer thread). Append and Drain are safe in a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace_ring {

// Empties the ring and sets its size (at most kMaxBytes). Not while the writer runs.
constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
void Reset(std::size_t bytes);

// Adds `count` bytes whole, or nothing when there is no room for them: false then.
bool Append(const char* bytes, std::size_t count);

// Starts the writer on `fd` (the ring's bytes from the first on), which first cuts the file back
// to nothing when `cut`: a trace that does not start leaves an earlier one as it was. `failed`
// is called once, on the writer's thread, with the errno of a cut or a write that failed; the
// writer stops there. False (with errno) when the writer cannot be started.
bool Start(int fd, bool cut, void (*failed)(int err));

// Waits until everything appended so far is written, at most *budgetNs, which it lowers by the
// time it waited. True when nothing is left to write (or nothing was started).
bool Drain(std::int64_t* budgetNs);

// Whether the writer is still at work: not before Start, after a failed write or after Stop.
bool Running();

// Lines appended and not written yet.
std::size_t LinesLeft();

// Stops the writer once it has written what it can without waiting, and closes the file (for
// tests; a run's writer ends with the process, wherever it is).
void Stop();

}  // namespace trace_ring

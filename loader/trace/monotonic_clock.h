// The monotonic clock, read in one place: the trace's time stamps and its writer's limits, and
// the clock the serial services run on (which tests replace through the driver seam). Here, in
// the lowest room, so that every room can read it.
#pragma once

#include <cstdint>
#include <time.h>

// CLOCK_MONOTONIC in nanoseconds; only differences mean anything.
inline std::int64_t fw_upload_MonotonicClockNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Nanoseconds as whole milliseconds for a wait, rounded up: a wait for what is left of a limit
// then ends at the limit or after it, never a moment before, which would take one more wait.
inline int fw_upload_CeilMs(std::int64_t ns) { return static_cast<int>((ns + 999999) / 1000000); }

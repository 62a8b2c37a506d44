// The wire trace: with TARNSTEP_TRACE=FILE in the environment, every event of the run goes to
// FILE, one a line, as it happens:
//
//   <milliseconds since the start, with microseconds> <direction> <event>
//
// The direction is '<' for what the chip sent, '>' for what the loader sent and '=' for the
// loader's own steps. Bytes on the wire are traced where they cross the port: "< rx" lines carry
// every byte read, "> tx N:" lines the count written and its first 16 bytes. The steps decode
// them in the loader's own terms (requests, replies, blocks, image offsets, the switch, waits
// that ended without data). Each line is written at once with one system call, so the file is
// complete up to the moment the run ended, however it ended, and nothing is buffered that a
// signal could lose. With no trace asked for, every trace point costs one test of a flag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace/trace_events.h"

// The file descriptor of the trace, -1 when none is written.
extern int traceFd;

inline bool fw_upload_Tracing() { return traceFd >= 0; }

// Opens `path` (created or truncated) and writes the first line with `commandLine`. Returns false,
// after one line on standard error, when the file cannot be opened: the run goes on untraced.
bool fw_upload_TraceStart(const char* path, int argc, char** argv);

// One event of `kind`, whose form `format` is (trace_events.h), formatted as printf does. Called
// through the functions below, which hold each kind's format, so the compiler checks every call's
// arguments against it.
void fw_upload_TraceEvent(TraceKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// trace::Kind(fields...) for every kind of trace_events.h: trace::Range(chipOffset, offset, ...).
namespace trace {
#define TARNSTEP_TRACE_WRITER(Kind, direction, format, fields)             \
  template <typename... Fields>                                            \
  inline void Kind(Fields... values) {                                     \
    if (fw_upload_Tracing()) fw_upload_TraceEvent(TraceKind::k##Kind, format, values...); \
  }
TARNSTEP_TRACE_EVENTS(TARNSTEP_TRACE_WRITER)
#undef TARNSTEP_TRACE_WRITER
}  // namespace trace

// Bytes the chip sent, all of them.
void fw_upload_TraceReceived(const std::uint8_t* bytes, std::size_t count);

// Bytes the loader sent: the count and the first 16.
void fw_upload_TraceSent(const std::uint8_t* bytes, std::size_t count);

// Up to `limit` bytes as hex pairs separated by spaces, "..." after them when `count` is larger;
// writes into `out` (room for 3 * limit + 4 characters) and returns it.
const char* fw_upload_TraceHex(char* out, const std::uint8_t* bytes, std::size_t count, std::size_t limit);

// The signal that ends the run; safe in a signal handler.
void fw_upload_TraceSignal(int sig);

// Stops tracing and closes the file (for tests).
void fw_upload_TraceStop();

// The wire trace: with TARNSTEP_TRACE=FILE in the environment, every event of the run goes to
// FILE, one a line, in the order it happened:
//
//   <milliseconds since the start, with microseconds> <direction> <event>
//
// The direction is '<' for what the chip sent, '>' for what the loader sent and '=' for the
// loader's own steps; the events and their words are those of trace_events.h. Bytes on the wire
// are traced where they cross the port: "< rx" lines carry every byte read, "> tx N:" lines the
// count written and its first 16 bytes. The steps decode them in the loader's own terms.
//
// The trace never holds the download up. Its lines go into a ring in memory and a thread of the
// trace's own writes them out, a few milliseconds' worth at a time, so a slow disk or a slow pipe
// reader costs the run nothing while it runs; what does not fit in the ring is left out, and the
// next line that fits says how many events were. On the way out the run waits for the rest to be written, at most 1000 ms in all,
// and says on standard error when the trace stays cut short. The file is opened only once the
// command line is checked and the image and the port are open, and it is refused (said once on
// standard error) when it is one of those, or standard output or error: until then the events
// wait in the ring. With no trace asked for, every trace point costs one test of a flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "trace/trace_events.h"
#include "trace/trace_file.h"

// True while a trace is asked for and has not been given up.
extern std::atomic<bool> traceOn;

inline bool fw_upload_Tracing() { return traceOn.load(std::memory_order_relaxed); }

// A trace into `path` is asked for: its clock starts, and its first line names the command. The
// events wait in memory until fw_upload_TraceOpen.
void fw_upload_TraceBegin(const char* path, int argc, char** argv);

// Opens the trace's file now that the run's own files are open, and writes what waited; from
// then on events are written as they come. A file that cannot be opened, or that is one of
// `run`'s files, is said once on standard error; the run then goes on untraced.
void fw_upload_TraceOpen(const RunFiles& run);

// Waits until the trace is written, for what is left of the 1000 ms the trace may cost the run;
// says on standard error when part of it could not be written by then. Called on the way out.
void fw_upload_TraceFinish();

// One event of `kind`, whose form `format` is (trace_events.h), formatted as printf does. Called
// through the functions below, which hold each kind's format, so the compiler checks every call's
// arguments against it.
void fw_upload_TraceEvent(TraceKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// trace::Kind(fields...) for every kind of trace_events.h: trace::Range(chipOffset, offset, ...).
namespace trace {
#define TARNSTEP_TRACE_WRITER(Kind, direction, format, fields)                          \
  template <typename... Fields>                                                         \
  inline void Kind(Fields... values) {                                                  \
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

// The signal that ends the run, then what is left of the trace written as on the way out; safe in
// a signal handler.
void fw_upload_TraceSignal(int sig);

// For tests: the ring's size (the next fw_upload_TraceBegin takes it), and the end of a trace,
// with its file closed once the writer has written what it could.
void fw_upload_TraceRingBytes(std::size_t bytes);
void fw_upload_TraceStop();
